#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kit/worker_pool.h"

namespace {

TEST(WorkerPool, RunsEveryItemOnceForAnyPoolAndCount) {
  for (int threads : {0, 1, 3}) {
    kit::WorkerPool pool(threads);
    EXPECT_EQ(pool.Threads(), threads);
    for (size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{1000}}) {
      // Several rounds on one pool: a worker must not miss or repeat a round.
      for (int round = 0; round < 20; ++round) {
        std::vector<std::atomic<int>> runs(count);
        pool.ForEach(count, [&](size_t i) { runs[i].fetch_add(1); });
        for (size_t i = 0; i < count; ++i)
          ASSERT_EQ(runs[i].load(), 1) << threads << " threads, item " << i << " of " << count;
      }
    }
  }
}

TEST(WorkerPool, ItemsRunAtTheSameTimeOnWorkersAndCaller) {
  // Three items that each wait for the other two: only three threads at
  // once get them all through. The wait is bounded so a fault fails, not hangs.
  kit::WorkerPool pool(2);
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::set<std::thread::id> ids;
  bool all_met = true;
  pool.ForEach(3, [&](size_t) {
    std::unique_lock<std::mutex> lock(m);
    ids.insert(std::this_thread::get_id());
    ++arrived;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 3; })) all_met = false;
  });
  EXPECT_TRUE(all_met);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 1u);
}

TEST(WorkerPool, FirstErrorIsRethrownAfterEveryItemRan) {
  kit::WorkerPool pool(2);
  std::atomic<int> ran{0};
  EXPECT_THROW(pool.ForEach(50,
                            [&](size_t i) {
                              ran.fetch_add(1);
                              if (i % 10 == 3) throw std::runtime_error("item failed");
                            }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 50);
  // The pool is still usable.
  ran = 0;
  pool.ForEach(5, [&](size_t) { ran.fetch_add(1); });
  EXPECT_EQ(ran.load(), 5);
}

TEST(WorkerPool, CallsFromTwoThreadsTakeTurns) {
  kit::WorkerPool pool(2);
  std::atomic<long> sum{0};
  auto caller = [&] {
    for (int round = 0; round < 200; ++round) pool.ForEach(10, [&](size_t i) { sum.fetch_add(long(i)); });
  };
  std::thread other(caller);
  caller();
  other.join();
  EXPECT_EQ(sum.load(), 2L * 200 * 45);
}

}  // namespace
