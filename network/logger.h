// Process-wide log writer: "INFO: " / "ERROR: " lines to the console and to
// qln_log.txt in the working directory (truncated at the first log call).
// The server's console is standard output, the client's standard error
// (UseStandardError). Lines are flushed one by one so nothing is lost on a crash.
#pragma once

#include <boost/format.hpp>
#include <fstream>
#include <mutex>
#include <string>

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

  std::mutex mutex_;
  std::ofstream file_;
};
