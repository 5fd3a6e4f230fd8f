// One process-wide thread that calls a function when a deadline passes,
// unless the deadline was disarmed first. TimedExecute uses it to terminate
// scripts that run too long, so a time-limited call costs no thread start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

class ExecutionWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  static ExecutionWatchdog& Instance();

  // `expire` runs on the watchdog thread, under its lock: keep it short and
  // never call back into the watchdog from it.
  uint64_t Arm(Clock::time_point deadline, std::function<void()> expire);
  // True when `expire` has run. Once Disarm returns it never will.
  bool Disarm(uint64_t token);

 private:
  ExecutionWatchdog();
  void Run();

  struct Entry {
    Clock::time_point deadline;
    std::function<void()> expire;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint64_t, Entry> armed_;
  std::set<uint64_t> fired_;
  uint64_t next_token_ = 1;
  std::thread thread_;
};
