#include "network/logger.h"

#include <atomic>
#include <cstdio>

#include "network/text.h"

namespace {
std::atomic<bool> use_standard_error{false};
}

Logger::Logger() : file_("qln_log.txt", std::ios::out | std::ios::trunc | std::ios::binary) {}

Logger::~Logger() = default;

Logger& Logger::Instance() {
  static Logger instance;  // thread-safe first creation
  return instance;
}

void Logger::UseStandardError() { use_standard_error = true; }

void Logger::Info(const std::wstring& message) { Info(WideToUtf8(message)); }
void Logger::Error(const std::wstring& message) { Error(WideToUtf8(message)); }

void Logger::Write(const char* prefix, const std::string& message) {
  const std::string line = prefix + message + "\n";
  Logger& logger = Instance();
  std::lock_guard<std::mutex> lock(logger.mutex_);
  std::FILE* console = use_standard_error ? stderr : stdout;
  std::fwrite(line.data(), 1, line.size(), console);
  std::fflush(console);
  if (logger.file_) {
    logger.file_.write(line.data(), static_cast<std::streamsize>(line.size()));
    logger.file_.flush();
  }
}
