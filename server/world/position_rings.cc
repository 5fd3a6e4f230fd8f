/*
 * Thins out position updates by distance: RingOf divides the radius into rings of equal width, and
 * Due gives each ring half the rate of the one inside it.
 */
#include "server/world/position_rings.h"

#include <algorithm>
#include <cmath>

PositionRings::PositionRings(int radius, int rings, int rate)
    : radius_(std::max(0, radius)),
      rings_(radius > 0 && rings > 0 && rate > 0 ? std::min(rings, 30) : 0),
      interval_(rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(1.0 / rate))
                         : Clock::duration::zero()) {}

int PositionRings::RingOf(std::int64_t distance_squared) const {
  if (rings_ == 0) return 0;
  const double distance = std::sqrt(static_cast<double>(std::max<std::int64_t>(0, distance_squared)));
  // With radius 100 and 4 rings, distance 60 gives 2.4, so ring 2; anything beyond the radius
  // stays in ring 3.
  return std::min(rings_ - 1, static_cast<int>(distance * rings_ / radius_));
}

bool PositionRings::Due(int ring, Clock::time_point previous, Clock::time_point now) const {
  if (rings_ == 0) return true;
  // At rate 20 the base interval is 50 ms, so ring 2 ticks every 200 ms.
  const auto interval = (interval_ * (std::int64_t{1} << std::clamp(ring, 0, rings_ - 1))).count();
  if (interval <= 0) return true;
  // A tick of the ring's clock lies between the two positions.
  return now.time_since_epoch().count() / interval !=
         previous.time_since_epoch().count() / interval;
}
