// A small fixed pool of worker threads for per-frame work that splits into
// independent items (one character's physics, posing or skinning each).
// ForEach hands the items out one by one to the workers and to the calling
// thread, and returns when all of them are done, so the caller's frame keeps
// its order: what ForEach started is finished before the next line runs.
// Depends on: the standard library.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kit {

class WorkerPool {
 public:
  // threads: workers besides the caller; 0 runs everything on the caller.
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A worker count for a pool that shares the machine with the drawing
  // thread: one less than the cores, at most max_threads.
  static int DefaultThreads(int max_threads = 3);

  int Threads() const { return static_cast<int>(workers_.size()); }
  // Calls task(i) once for every i in 0 … count-1, spread over the workers
  // and the calling thread. The first exception a task throws is rethrown
  // here once every item has run. Calls from several threads take turns.
  void ForEach(size_t count, const std::function<void(size_t)>& task);

 private:
  void Work();
  // Takes items of the current round until none are left.
  void Drain();

  std::mutex run_mutex_;  // one ForEach at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(size_t)>* task_ = nullptr;
  size_t count_ = 0;
  size_t next_ = 0;
  size_t finished_ = 0;
  unsigned long round_ = 0;
  bool stop_ = false;
  std::exception_ptr error_;
  std::vector<std::thread> workers_;
};

}  // namespace kit
