/*
 * Keeps armed deadlines in a map; one detached thread sleeps until the earliest, runs its function
 * under the mutex and moves its token to the fired set. Disarm takes the same mutex, so it waits
 * for a function in progress and then learns from the two containers whether it ran.
 */
#include "client/script/execution_watchdog.h"

ExecutionWatchdog& ExecutionWatchdog::Instance() {
  // Never destroyed: environments may still disarm while statics go away.
  static ExecutionWatchdog* watchdog = new ExecutionWatchdog;
  return *watchdog;
}

ExecutionWatchdog::ExecutionWatchdog() : thread_([this] { Run(); }) { thread_.detach(); }

uint64_t ExecutionWatchdog::Arm(Clock::time_point deadline, std::function<void()> expire) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t token = next_token_++;
  armed_.emplace(token, Entry{deadline, std::move(expire)});
  changed_.notify_one();
  return token;
}

bool ExecutionWatchdog::Disarm(uint64_t token) {
  std::lock_guard<std::mutex> lock(mutex_);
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
    if (Clock::now() < deadline) {
      // Arm may have added an earlier deadline, so each wake-up scans the map again.
      changed_.wait_until(lock, deadline);
      continue;
    }
    next->second.expire();
    fired_.insert(next->first);
    armed_.erase(next);
  }
}
