// Process-wide log writer: "INFO: " / "ERROR: " lines, each after the UTC
// time it was logged ("2027-01-03T11:45:02.123Z INFO: ..."), to the console
// and to qln_log.txt in the working directory. The server's console is standard
// output, the client's standard error (UseStandardError). Each line goes to
// the file with one write(2), so nothing is lost on a crash or a kill.
// The previous run's log is kept: at the first log call, and again whenever
// the file reaches its size limit, qln_log.txt becomes qln_log.1.txt, the
// older ones move up to qln_log.3.txt and the oldest is dropped.
#pragma once

#include <boost/format.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

// "2027-01-03T11:45:02.123Z": ISO 8601 in UTC, to the millisecond.
std::string LogTime(std::chrono::system_clock::time_point when);

class Logger {
 public:
  virtual ~Logger();

  static void Info(const std::string& message) { Write("INFO: ", message); }
  static void Error(const std::string& message) { Write("ERROR: ", message); }
  static void Info(const std::wstring& message);
  static void Error(const std::wstring& message);

  // Boost.Format directives ("%d", "%s", "%08x"); a mismatched format throws.
  template <class... Args>
  static void Info(const std::string& format, const Args&... args) {
    Info(Format(format, args...));
  }
  template <class... Args>
  static void Error(const std::string& format, const Args&... args) {
    Error(Format(format, args...));
  }
  template <class... Args>
  static void Info(const std::wstring& format, const Args&... args) {
    Info(Format(format, args...));
  }
  template <class... Args>
  static void Error(const std::wstring& format, const Args&... args) {
    Error(Format(format, args...));
  }

  // Call before the first log line; the client logs to standard error.
  static void UseStandardError();
  // Size at which qln_log.txt is rotated; 0 never rotates.
  static void SetMaxBytes(std::uint64_t bytes);
  static constexpr std::uint64_t kDefaultMaxBytes = 10 << 20;
  static constexpr int kOldFiles = 3;
  // Call before the first log line: nothing on the console, and the file is
  // `filename` instead of qln_log.txt. For a tool whose console is its own
  // output and that may run in a program's folder (qln-bot).
  static void UseFileOnly(const std::string& filename);
  // Call before the first log line: the console only, no file, for a tool
  // run in any folder (qln-script).
  static void UseConsoleOnly();

  // For the crash report, which may not lock or allocate: the descriptors a
  // line goes to, -1 for none. The file's may change at a rotation.
  static int FileDescriptor();
  static int ConsoleDescriptor();

 private:
  Logger();
  static Logger& Instance();
  static void Write(const char* prefix, const std::string& message);

  template <class Char, class... Args>
  static std::basic_string<Char> Format(const std::basic_string<Char>& format,
                                        const Args&... args) {
    boost::basic_format<Char> f(format);
    (f % ... % args);
    return f.str();
  }

  void Rotate();
  void Open();

  std::mutex mutex_;
  std::uint64_t written_ = 0;
};

// Text from outside made safe for one log line: C0 controls, DEL and the C1
// controls (U+0080-U+009F, as UTF-8) become \xNN, and only the first
// `max_bytes` input bytes are kept, followed by "... (N bytes)" when cut.
std::string LogText(std::string_view text, std::size_t max_bytes = 200);

// At most `per_second` lines a second from one source, after a first burst
// of `burst` (a login logs a handful at once); the rest are counted, and the
// next line allowed is preceded by one "suppressed N lines" line. One thread
// only.
class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogThrottle(double per_second = 5, double burst = 20)
      : per_second_(per_second), burst_(burst), tokens_(burst) {}

  // Whether a line may be written now; writes the "suppressed" line first
  // when lines were dropped before. `source` names who the lines are about.
  bool Allow(const std::string& source);
  int suppressed() const { return suppressed_; }

 private:
  double per_second_;
  double burst_;
  double tokens_;
  Clock::time_point refilled_ = Clock::now();
  int suppressed_ = 0;
};
