#include "network/logger.h"

#include <atomic>
#include <algorithm>
#include <cstdio>

#include "network/text.h"

namespace {
std::atomic<bool> use_standard_error{false};
std::atomic<std::uint64_t> max_bytes{Logger::kDefaultMaxBytes};
std::atomic<bool> use_console{true};
std::string& FileName() {
  static std::string name = "qln_log.txt";
  return name;
}

std::string OldFile(int n) { return FileName() + "." + std::to_string(n); }
}  // namespace

Logger::Logger() : file_(FileName(), std::ios::out | std::ios::trunc | std::ios::binary) {}

Logger::~Logger() = default;

Logger& Logger::Instance() {
  static Logger instance;  // thread-safe first creation
  return instance;
}

void Logger::UseStandardError() { use_standard_error = true; }
void Logger::SetMaxBytes(std::uint64_t bytes) { max_bytes = bytes; }

void Logger::Rotate() {
  file_.close();
  std::remove(OldFile(kOldFiles).c_str());
  for (int n = kOldFiles - 1; n >= 1; --n) std::rename(OldFile(n).c_str(), OldFile(n + 1).c_str());
  std::rename(FileName().c_str(), OldFile(1).c_str());
  file_.clear();
  file_.open(FileName(), std::ios::out | std::ios::trunc | std::ios::binary);
  written_ = 0;
}

void Logger::UseFileOnly(const std::string& filename) {
  use_console = false;
  FileName() = filename;
}

void Logger::Info(const std::wstring& message) { Info(WideToUtf8(message)); }
void Logger::Error(const std::wstring& message) { Error(WideToUtf8(message)); }

void Logger::Write(const char* prefix, const std::string& message) {
  const std::string line = prefix + message + "\n";
  Logger& logger = Instance();
  std::lock_guard<std::mutex> lock(logger.mutex_);
  if (use_console) {
    std::FILE* console = use_standard_error ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), console);
    std::fflush(console);
  }
  const std::uint64_t limit = max_bytes;
  if (limit != 0 && logger.written_ + line.size() > limit && logger.written_ > 0) logger.Rotate();
  if (logger.file_) {
    logger.file_.write(line.data(), static_cast<std::streamsize>(line.size()));
    logger.file_.flush();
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
  for (std::size_t i = 0; i < kept; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      escape(c);
    } else if (c == 0xC2 && i + 1 < kept && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080-U+009F: terminals take these as controls as well.
      escape(c);
      escape(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  if (kept < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

bool LogThrottle::Allow(const std::string& source) {
  const Clock::time_point now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - refilled_).count();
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
