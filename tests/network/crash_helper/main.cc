// Installs the crash report as both programs do, then crashes the way its
// argument names: segv, abort, fpe, ill, bus or overflow (of the stack).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "network/crash_report.h"
#include "network/logger.h"

// Not static and not inlined, so the report can name them.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + pad[0];
}

__attribute__((noinline)) void CrashBy(const char* how) {
  if (std::strcmp(how, "segv") == 0) {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
  } else if (std::strcmp(how, "abort") == 0) {
    std::abort();
  } else if (std::strcmp(how, "fpe") == 0) {
    volatile int zero = 0, seven = 7;  // 1 / x is folded into a comparison
    volatile int quotient = seven / zero;
    (void)quotient;
  } else if (std::strcmp(how, "ill") == 0) {
    __builtin_trap();
  } else if (std::strcmp(how, "bus") == 0) {
    // A mapping beyond the end of its (empty) file.
    const int fd = ::open("empty", O_RDWR | O_CREAT | O_TRUNC, 0600);
    void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (page != MAP_FAILED) (void)*static_cast<volatile char*>(page);
  } else if (std::strcmp(how, "overflow") == 0) {
    Recurse(0);
  }
}

int main(int argc, char** argv) {
  Logger::UseStandardError();
  Logger::Info("crash helper");
  InstallCrashReport();
  if (argc > 1) CrashBy(argv[1]);
  return 0;
}
