/*
 * Turns each message into one time-stamped line and writes it to the console and to a file, as the
 * switches allow. Info and Error lead to Write, whose first call constructs the single Logger;
 * that moves the old files up and opens a new one. Write then holds the mutex while it prints,
 * rotates when the size limit would be passed, and appends. The switches and the descriptor are
 * atomics outside the object, so they can be set or read without creating it. LogText and
 * LogThrottle help callers keep outside text and repeated lines in bounds.
 */
#include "network/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "network/text.h"

namespace {
std::atomic<bool> use_standard_error{false};
std::atomic<std::uint64_t> max_bytes{Logger::kDefaultMaxBytes};
std::atomic<bool> use_console{true};
std::atomic<bool> use_file{true};
std::string& FileName() {
  static std::string name = "qln_log.txt";
  return name;
}

// Read without the lock by the crash report.
std::atomic<int> file_fd{-1};

// qln_log.txt -> qln_log.2.txt: the number goes before the extension, so an
// old log still opens as text.
std::string OldFile(int n) {
  const std::string& name = FileName();
  const std::size_t dot = name.rfind('.');
  // A name without a dot, or with just a leading one, gets the number at its end: ".log" becomes
  // ".log.1".
  if (dot == std::string::npos || dot == 0) return name + "." + std::to_string(n);
  return name.substr(0, dot) + "." + std::to_string(n) + name.substr(dot);
}

// Best effort: a log that cannot be moved is overwritten as before.
void ShiftOldFiles() {
  std::remove(OldFile(Logger::kOldFiles).c_str());
  // Runs from the highest number down, so each target name has been vacated before a file moves
  // into it: 2 to 3, then 1 to 2.
  for (int n = Logger::kOldFiles - 1; n >= 1; --n) {
    std::rename(OldFile(n).c_str(), OldFile(n + 1).c_str());
  }
  std::rename(FileName().c_str(), OldFile(1).c_str());
}

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    // An interrupted call wrote nothing and is repeated; a short write continues with the
    // remaining bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}
}  // namespace

Logger::Logger() {
  if (!use_file) return;
  if (::access(FileName().c_str(), F_OK) == 0) ShiftOldFiles();
  Open();
}

Logger::~Logger() {
  const int fd = file_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void Logger::Open() {
  // A log that cannot be opened drops file writes; the console still gets them.
  file_fd = ::open(FileName().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
  // O_TRUNC leaves the file empty, so the count restarts with it.
  written_ = 0;
}

int Logger::FileDescriptor() { return file_fd; }

int Logger::ConsoleDescriptor() {
  if (!use_console) return -1;
  return use_standard_error ? STDERR_FILENO : STDOUT_FILENO;
}

Logger& Logger::Instance() {
  static Logger instance;  // thread-safe first creation
  return instance;
}

void Logger::UseStandardError() { use_standard_error = true; }
void Logger::SetMaxBytes(std::uint64_t bytes) { max_bytes = bytes; }

void Logger::Rotate() {
  // Renamed while still open, so the crash report always has a file to write to.
  ShiftOldFiles();
  // Closed after Open() has published the new descriptor, so file_fd does not name a closed one in
  // between.
  const int old = file_fd;
  Open();
  if (old >= 0) ::close(old);
}

void Logger::UseFileOnly(const std::string& filename) {
  use_console = false;
  FileName() = filename;
}

// Read once, in the constructor, so a later call would not stop a file already open.
void Logger::UseConsoleOnly() { use_file = false; }

void Logger::Info(const std::wstring& message) { Info(WideToUtf8(message)); }
void Logger::Error(const std::wstring& message) { Error(WideToUtf8(message)); }

std::string LogTime(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  const std::time_t seconds =
      static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  const long millis = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

void Logger::Write(const char* prefix, const std::string& message) {
  const std::string line = LogTime(std::chrono::system_clock::now()) + " " + prefix + message + "\n";
  Logger& logger = Instance();
  std::lock_guard<std::mutex> lock(logger.mutex_);
  if (use_console) {
    std::FILE* console = use_standard_error ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), console);
    std::fflush(console);
  }
  const std::uint64_t limit = max_bytes;
  // With a limit of 100, 80 bytes written and a line of 30, 110 exceeds 100 and the file rotates
  // first. A line longer than the limit still goes whole into an empty file, instead of rotating
  // for nothing.
  if (limit != 0 && logger.written_ + line.size() > limit && logger.written_ > 0) logger.Rotate();
  const int fd = file_fd;
  // After a failed open written_ stays 0, so no rotation, and thus no new attempt to open,
  // follows.
  if (fd >= 0) {
    WriteAll(fd, line.data(), line.size());
    logger.written_ += line.size();
  }
}

std::string LogText(std::string_view text, std::size_t max_bytes) {
  static const char kHex[] = "0123456789abcdef";
  const std::size_t kept = std::min(text.size(), max_bytes);
  std::string out;
  out.reserve(kept + 16);
  auto escape = [&out](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  };
  const std::string_view shown = text.substr(0, kept);
  for (std::size_t i = 0; i < kept; ++i) {
    const std::size_t control = ControlLength(shown, i);
    if (control == 0) {
      out += shown[i];
      continue;
    }
    for (std::size_t j = 0; j < control; ++j) escape(static_cast<unsigned char>(shown[i + j]));
    // The loop's own ++i steps over the last byte of the sequence.
    i += control - 1;
  }
  if (kept < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

bool LogThrottle::Allow(const std::string& source) {
  const Clock::time_point now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - refilled_).count();
  // Tokens refill with time up to the burst: at 5 a second, an empty bucket allows a line again
  // after 0.2 seconds. Refused calls keep the fraction they gained.
  tokens_ = std::min(burst_, tokens_ + seconds * per_second_);
  refilled_ = now;
  if (tokens_ < 1) {
    ++suppressed_;
    return false;
  }
  tokens_ -= 1;
  if (suppressed_ > 0) {
    Logger::Info("suppressed %d lines from %s", suppressed_, source);
    suppressed_ = 0;
  }
  return true;
}
