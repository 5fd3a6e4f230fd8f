/*
 * Checks how the log is rotated and written, and how text is escaped before it goes into a log
 * line. The first test plants numbered old logs in a directory of its own and moves there before
 * it logs anything, as the order decides which files the logger finds. It then reads the files
 * back, checking the time stamp by pattern and the rest with the times removed. The second test is
 * a plain table and touches no file.
 */
#include "network/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/test_support.h"

namespace {
// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

// One test only: the logger opens qln_log.txt once per process, in the
// working directory of its first call.
TEST(Logger, KeepsThePreviousLogsAndWritesPrefixedLinesToAFreshOne) {
  // The process id keeps test runs at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("qln_logger_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "qln_log.txt") << "last run\n"; }
  { std::ofstream(dir / "qln_log.1.txt") << "one before\n"; }
  { std::ofstream(dir / "qln_log.2.txt") << "two before\n"; }
  { std::ofstream(dir / "qln_log.3.txt") << "three before\n"; }
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);

  Logger::Info(std::string());
  Logger::Error(std::string());
  // 20 is 0x14, padded with zeros to eight digits in the expected log.
  Logger::Info("Receive: 0x%08x %dbyte", 20, 7);
  Logger::Info(std::string("Logout User: %d"), 12);
  Logger::Error(std::wstring(L"Cannot load font: %s"), std::wstring(L"ふぉんと"));
  // Two placeholders with one argument throw, and the expected log below has no line for this
  // call.
  EXPECT_THROW(Logger::Info(std::string("%d %d"), 1), boost::io::too_few_args);

  // Each line starts with the UTC time it was logged.
  const std::string log = ReadFile(dir / "qln_log.txt");
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO: \n)")))
      << log;
  EXPECT_EQ(qln::test::WithoutLogTimes(log),
            "INFO: \nERROR: \nINFO: Receive: 0x00000014 7byte\nINFO: Logout User: 12\n"
            "ERROR: Cannot load font: ふぉんと\n");
  // The previous logs move up one; the oldest is dropped.
  EXPECT_EQ(ReadFile(dir / "qln_log.1.txt"), "last run\n");
  EXPECT_EQ(ReadFile(dir / "qln_log.2.txt"), "one before\n");
  EXPECT_EQ(ReadFile(dir / "qln_log.3.txt"), "two before\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "qln_log.4.txt"));
  // The process leaves the directory before it is removed.
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
}

TEST(LogText, EscapesControlsKeepsOtherTextAndCutsLongBodies) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  // The limit counts bytes and is inclusive: "abcdef" at 4 keeps "abcd" and adds the full length,
  // while "abc" at 3 stays whole.
  const Case cases[] = {
      {"plain text", 200, "plain text"},
      {"a\nb\x7f", 200, "a\\x0ab\\x7f"},
      {"\xc2\x85 and \xc2\x9f", 200, "\\xc2\\x85 and \\xc2\\x9f"},  // C1 as UTF-8
      {"ふぉんと \xc2\xa0", 200, "ふぉんと \xc2\xa0"},               // not controls
      {"abcdef", 4, "abcd... (6 bytes)"},
      {"abc", 3, "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(LogText(c.in, c.max), c.out) << c.in;
}
