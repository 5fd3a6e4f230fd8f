/*
 * Refills a bucket by elapsed time before each charge; Take refunds a charge that overdraws.
 */
#include "server/net/read_budget.h"

#include <algorithm>

bool ReadBudget::Spend(std::int64_t bytes, double now, double rate, double depth) {
  if (!started_) {
    started_ = true;
    tokens_ = depth;
  } else if (now > refilled_) {
    tokens_ = std::min(depth, tokens_ + (now - refilled_) * rate);
  } else {
    tokens_ = std::min(depth, tokens_);
  }
  refilled_ = std::max(refilled_, now);
  // May leave a debt: 150 from a full 100 gives -50, five seconds' refill at rate 10.
  tokens_ -= static_cast<double>(bytes);
  return tokens_ >= 0;
}

bool ReadBudget::Take(std::int64_t bytes, double now, double rate, double depth) {
  if (Spend(bytes, now, rate, depth)) return true;
  tokens_ += static_cast<double>(bytes);
  return false;
}
