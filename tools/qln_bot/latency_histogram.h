// Delivery latencies in microseconds, kept as counts in buckets about 1.6 %
// wide, so a long run with millions of deliveries needs a few kilobytes.
#pragma once

#include <cstdint>
#include <vector>

class LatencyHistogram {
 public:
  LatencyHistogram();

  void Add(std::int64_t microseconds);  // below 0 counts as 0
  void Merge(const LatencyHistogram& other);

  std::int64_t count() const { return count_; }
  std::int64_t max() const { return max_; }
  // The latency that `fraction` (0 to 1) of the samples do not exceed, to
  // within a bucket's width; 0 without samples.
  std::int64_t Percentile(double fraction) const;

 private:
  static int Bucket(std::int64_t value);
  static std::int64_t BucketTop(int bucket);

  std::vector<std::int64_t> counts_;
  std::int64_t count_ = 0;
  std::int64_t max_ = 0;
};
