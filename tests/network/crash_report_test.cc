// The crash report, in a helper program that crashes for real.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace qln::test {
namespace {

struct Crash {
  int signal = 0;  // 0: the helper exited instead
  std::string log;
  std::string standard_error;
};

// Runs the helper in `dir` with standard error to a file, no core dump.
Crash RunHelper(const TempDir& dir, const char* how) {
  const std::string errors = (dir.path() / "stderr.txt").string();
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    ::execl(QLN_CRASH_HELPER, QLN_CRASH_HELPER, how, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Crash crash;
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return crash;
  if (WIFSIGNALED(status)) crash.signal = WTERMSIG(status);
  crash.log = ReadFile(dir.path() / "qln_log.txt");
  crash.standard_error = ReadFile(errors);
  return crash;
}

// The frames that follow the "Fatal signal" line, one per line.
int FramesAfter(const std::string& text, const std::string& line) {
  const auto at = text.find(line);
  if (at == std::string::npos) return 0;
  int frames = 0;
  for (auto i = at + line.size(); i < text.size(); ++i) frames += text[i] == '\n';
  return frames;
}

TEST(CrashReport, EachFatalSignalIsReportedWithABacktraceAndStillKills) {
  struct Case {
    const char* how;
    int signal;
    const char* named;  // a function of the helper the backtrace must name
  };
  const Case cases[] = {
      {"segv", SIGSEGV, "CrashBy"},  {"abort", SIGABRT, "CrashBy"}, {"fpe", SIGFPE, "CrashBy"},
      {"ill", SIGILL, "CrashBy"},    {"bus", SIGBUS, "CrashBy"},
      {"overflow", SIGSEGV, "Recurse"},  // reported from the alternate stack
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    TempDir dir;
    const Crash crash = RunHelper(dir, c.how);
    EXPECT_EQ(crash.signal, c.signal);
    const std::string line = "ERROR: Fatal signal " + std::to_string(c.signal) + "\n";
    // The report follows what was logged before, in the log and on the console.
    EXPECT_EQ(qln::test::WithoutLogTimes(crash.log).rfind("INFO: crash helper\n" + line, 0), 0u) << crash.log;
    EXPECT_EQ(qln::test::WithoutLogTimes(crash.standard_error).rfind("INFO: crash helper\n" + line, 0), 0u)
        << crash.standard_error;
    EXPECT_GE(FramesAfter(crash.log, line), 3) << crash.log;
    EXPECT_NE(crash.log.find(c.named), std::string::npos) << crash.log;
    EXPECT_EQ(crash.log.find("Fatal signal", crash.log.find(line) + line.size()),
              std::string::npos)
        << "one report only:\n" << crash.log;
  }
}

TEST(CrashReport, ANormalRunReportsNothing) {
  TempDir dir;
  const Crash run = RunHelper(dir, "nothing");
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(qln::test::WithoutLogTimes(run.log), "INFO: crash helper\n");
}

}  // namespace
}  // namespace qln::test
