/*
 * Keeps a table of armed time limits and a detached thread that sleeps until the nearest deadline
 * in it. Arm adds an entry and wakes the thread, Disarm removes it, and Run moves an expired one
 * to fired_ after its function has run. One mutex guards both tables and the token counter.
 */
#include "client/script/execution_watchdog.h"

#include <pthread.h>

#include <algorithm>

ExecutionWatchdog& ExecutionWatchdog::Instance() {
  // Never destroyed: environments may still disarm while statics go away.
  static ExecutionWatchdog* watchdog = new ExecutionWatchdog;
  return *watchdog;
}

ExecutionWatchdog::ExecutionWatchdog() : thread_([this] { Run(); }) { thread_.detach(); }

namespace {
std::chrono::nanoseconds CpuTime(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}
}  // namespace

uint64_t ExecutionWatchdog::Arm(std::chrono::nanoseconds cpu_limit, std::function<void()> expire) {
  clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
  pthread_getcpuclockid(pthread_self(), &clock);
  const Clock::time_point now = Clock::now();
  Entry entry{now + cpu_limit, now + cpu_limit * kWallFactor, clock, CpuTime(clock) + cpu_limit,
              std::move(expire)};
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t token = next_token_++;
  armed_.emplace(token, std::move(entry));
  changed_.notify_one();
  return token;
}

bool ExecutionWatchdog::Disarm(uint64_t token) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Run calls expire under the same mutex, so a call in progress is over before this looks.
  if (armed_.erase(token)) return false;
  return fired_.erase(token) > 0;
}

void ExecutionWatchdog::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (armed_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto next = armed_.begin();
    for (auto it = armed_.begin(); it != armed_.end(); ++it) {
      if (it->second.deadline < next->second.deadline) next = it;
    }
    const Clock::time_point deadline = next->second.deadline;  // the entry may go while we wait
    const Clock::time_point now = Clock::now();
    if (now < deadline) {
      changed_.wait_until(lock, deadline);
      continue;
    }
    // The armed thread is alive: it disarms before it goes.
    const std::chrono::nanoseconds owed = next->second.cpu_stop - CpuTime(next->second.cpu_clock);
    if (owed > std::chrono::nanoseconds(0) && now < next->second.wall_stop) {
      // With a limit of 100 ms and 30 ms used at the first look, 70 ms are owed and the next look
      // comes 70 ms later; one thread cannot use them up sooner.
      next->second.deadline = std::min(now + owed, next->second.wall_stop);
      continue;
    }
    next->second.expire();
    fired_.insert(next->first);
    armed_.erase(next);
  }
}
