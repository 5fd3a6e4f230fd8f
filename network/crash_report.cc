#include "network/crash_report.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "network/logger.h"

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr int kMaxFrames = 64;

void WriteAll(int fd, const char* data, std::size_t size) {
  while (fd >= 0 && size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void OnFatalSignal(int signal) {
  // Only the first thread to fault reports; a fault inside the report itself
  // finds the default action already back in place (SA_RESETHAND).
  static std::atomic<bool> reporting{false};
  if (!reporting.exchange(true)) {
    const int saved_errno = errno;
    char line[48] = "ERROR: Fatal signal ";
    std::size_t length = std::strlen(line);
    char digits[12];
    int count = 0;
    for (unsigned value = static_cast<unsigned>(signal); count == 0 || value != 0; value /= 10) {
      digits[count++] = static_cast<char>('0' + value % 10);
    }
    while (count > 0) line[length++] = digits[--count];
    line[length++] = '\n';

    void* frames[kMaxFrames];
    const int depth = ::backtrace(frames, kMaxFrames);
    for (const int fd : {Logger::FileDescriptor(), Logger::ConsoleDescriptor()}) {
      if (fd < 0) continue;
      WriteAll(fd, line, length);
      ::backtrace_symbols_fd(frames, depth, fd);
    }
    errno = saved_errno;
  }
  // Blocked until the handler returns, then delivered with the default action.
  ::raise(signal);
}

}  // namespace

void InstallCrashReport() {
  // backtrace() loads the unwinder on its first call, which allocates: do
  // that now rather than inside the handler.
  void* warm_up[1];
  ::backtrace(warm_up, 1);

  // Room for the report when the thread's own stack is used up.
  static char alternate_stack[64 * 1024];
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  ::sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_handler = OnFatalSignal;
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (const int signal : kFatalSignals) ::sigaction(signal, &action, nullptr);
}
