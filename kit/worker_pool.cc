// Worker pool (see worker_pool.h). Items are claimed under one mutex: the
// items are whole characters, so a lock per item costs nothing next to them.
#include "kit/worker_pool.h"

#include <algorithm>

namespace kit {

// Spreads the items of one ForEach call, a round, over the workers and the caller. ForEach
// publishes the task and counters under the mutex and wakes the workers; all of them then claim
// indexes in Drain until none are left. Whoever finishes the last item signals the caller.
WorkerPool::WorkerPool(int threads) {
  for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

int WorkerPool::DefaultThreads(int max_threads) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  // With 8 cores and a limit of 3 this gives 3; an unknown core count of 0 gives -1, clamped to 0.
  return std::clamp(cores - 1, 0, std::max(max_threads, 0));
}

void WorkerPool::ForEach(size_t count, const std::function<void(size_t)>& task) {
  if (count == 0) return;
  std::lock_guard<std::mutex> run(run_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = &task;
    count_ = count;
    next_ = 0;
    finished_ = 0;
    error_ = nullptr;
    ++round_;
  }
  if (count > 1) wake_.notify_all();
  Drain();
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits for finished items, not claimed ones, because workers may still be using the caller's
    // task.
    done_.wait(lock, [this] { return finished_ == count_; });
    task_ = nullptr;
    error = error_;
  }
  if (error) std::rethrow_exception(error);
}

void WorkerPool::Drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (task_ && next_ < count_) {
    const size_t item = next_++;
    const std::function<void(size_t)>& task = *task_;
    lock.unlock();
    std::exception_ptr error;
    try {
      task(item);
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    // Only the first exception is kept; the remaining items still run.
    if (error && !error_) error_ = error;
    if (++finished_ == count_) done_.notify_all();
  }
}

void WorkerPool::Work() {
  unsigned long seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || (round_ != seen && task_ && next_ < count_); });
      if (stop_) return;
      seen = round_;
    }
    Drain();
  }
}

}  // namespace kit
