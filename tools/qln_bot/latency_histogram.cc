/*
 * Counts latencies in a fixed set of buckets whose width grows with the value, so memory does not
 * depend on the number of samples. Add finds a bucket by bit arithmetic, and Percentile walks the
 * counts upwards and turns the bucket it stops in back into a value. Bucket and BucketTop must
 * stay inverse to each other.
 */
#include "tools/qln_bot/latency_histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {
// Exact below 64; above, 32 buckets per power of two.
constexpr int kExact = 64;
constexpr int kSubBits = 5;
// Exponents 6 to 62 cover the rest of the positive 64-bit range: 64 + 57 * 32 = 1888 buckets.
constexpr int kBuckets = kExact + (63 - 6) * (1 << kSubBits);
}  // namespace

LatencyHistogram::LatencyHistogram() : counts_(kBuckets, 0) {}

int LatencyHistogram::Bucket(std::int64_t value) {
  if (value < kExact) return static_cast<int>(value);
  // For 1000 the exponent is 9; 1000 >> 4 is 62, whose low five bits are 30, so the bucket is 64 +
  // 3 * 32 + 30 = 190.
  const int exponent = 63 - std::countl_zero(static_cast<std::uint64_t>(value));
  const int sub = static_cast<int>((value >> (exponent - kSubBits)) & ((1 << kSubBits) - 1));
  return kExact + (exponent - 6) * (1 << kSubBits) + sub;
}

std::int64_t LatencyHistogram::BucketTop(int bucket) {
  if (bucket < kExact) return bucket;
  const int exponent = (bucket - kExact) / (1 << kSubBits) + 6;
  const int sub = (bucket - kExact) % (1 << kSubBits);
  // Bucket 190 gives back exponent 9 and sub 30, so it spans 992 to 1007.
  const std::int64_t low = static_cast<std::int64_t>((1 << kSubBits) + sub)
                           << (exponent - kSubBits);
  return low + (std::int64_t{1} << (exponent - kSubBits)) - 1;
}

void LatencyHistogram::Add(std::int64_t microseconds) {
  const std::int64_t value = std::max<std::int64_t>(0, microseconds);
  ++counts_[Bucket(value)];
  ++count_;
  max_ = std::max(max_, value);
}

void LatencyHistogram::Merge(const LatencyHistogram& other) {
  for (int i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
  count_ += other.count_;
  max_ = std::max(max_, other.max_);
}

std::int64_t LatencyHistogram::Percentile(double fraction) const {
  if (count_ == 0) return 0;
  // The rank is at least 1; a rank of 0 would be met by bucket 0 even when that is empty.
  const auto target = std::max<std::int64_t>(
      1, static_cast<std::int64_t>(std::ceil(std::clamp(fraction, 0.0, 1.0) * count_)));
  std::int64_t seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += counts_[i];
    // A lone sample of 1000 is reported as 1000, not as its bucket's top of 1007.
    if (seen >= target) return std::min(BucketTop(i), max_);
  }
  return max_;
}
