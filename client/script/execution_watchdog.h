// One process-wide thread that calls a function once the thread that armed
// it has used a given CPU time, unless it was disarmed first. TimedExecute
// uses it to terminate scripts that run too long, so a time-limited call
// costs no thread start. CPU time, not the clock on the wall: on a busy
// machine a handler waiting for a core is not the handler's fault.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include <time.h>
#include <thread>

class ExecutionWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  static ExecutionWatchdog& Instance();

  // A script that sleeps in a call uses no CPU: past this many times its
  // limit on the wall clock it expires all the same.
  static constexpr int kWallFactor = 10;

  // Arms for the calling thread's CPU time from now. `expire` runs on the
  // watchdog thread, under its lock: keep it short and never call back into
  // the watchdog from it.
  uint64_t Arm(std::chrono::nanoseconds cpu_limit, std::function<void()> expire);
  // True when `expire` has run. Once Disarm returns it never will.
  bool Disarm(uint64_t token);

 private:
  ExecutionWatchdog();
  void Run();

  struct Entry {
    Clock::time_point deadline;  // the next look at the thread's CPU time
    Clock::time_point wall_stop;
    clockid_t cpu_clock;
    std::chrono::nanoseconds cpu_stop;
    std::function<void()> expire;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint64_t, Entry> armed_;
  std::set<uint64_t> fired_;
  uint64_t next_token_ = 1;
  std::thread thread_;
};
