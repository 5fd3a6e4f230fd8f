// Crash reports for both programs. On SIGSEGV, SIGABRT, SIGBUS, SIGFPE or
// SIGILL one "ERROR: Fatal signal N" line and a backtrace (one line per
// frame: program or library, function+offset, address) go to qln_log.txt and
// the console, then the process dies of the same signal as it would have
// without the report.
//
// The handler runs in a state where almost nothing is allowed: it only calls
// write(2), backtrace() and backtrace_symbols_fd(), on descriptors the Logger
// opened beforehand, and on an alternate stack so a stack overflow of the
// main thread is reported too (other threads overflow without a report).
#pragma once

// Call once from main, after the first log line (so the log is open).
void InstallCrashReport();
