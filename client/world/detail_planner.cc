#include "client/world/detail_planner.h"

#include <algorithm>
#include <cmath>

#include "kit/model.h"

namespace {

// A level boundary is crossed only this much beyond it, either way.
constexpr float kHysteresis = 0.1f;

}  // namespace

DetailPlanner::DetailPlanner(const DetailSettings& settings, float scale)
    : settings_(settings), scale_(scale) {}

int DetailPlanner::Level(float distance, int in_view, int previous, int rank) const {
  if (rank > settings_.max_rank) return kit::kDetailCard;
  const int crowd = std::max(1, settings_.crowd);
  // Drawn in full: those within `near`, a number that grows with its square.
  const float shrink = std::sqrt(static_cast<float>(crowd) / std::max(in_view, crowd));
  const float unit = scale_ * shrink * pace_;
  const float bounds[2] = {settings_.near * unit, settings_.far * unit};
  int level = kit::kDetailFull;
  for (float bound : bounds) {
    // Leaving the previous level takes a step past the boundary.
    const int finer = level, coarser = level + 1;
    float at = bound;
    if (previous <= finer) at *= 1.0f + kHysteresis;
    else if (previous >= coarser) at *= 1.0f - kHysteresis;
    if (distance > at) level = coarser;
    else break;
  }
  return level;
}

int DetailPlanner::PoseInterval(int level) {
  switch (level) {
    case kit::kDetailFull: return 0;
    case kit::kDetailSimple: return 33;
    default: return 100;
  }
}

void DetailPlanner::Pace(float frame_ms) {
  if (settings_.pinned) return;
  frames_.push_back(frame_ms);
  if (static_cast<int>(frames_.size()) < kPaceFrames) return;
  std::nth_element(frames_.begin(), frames_.begin() + frames_.size() / 2, frames_.end());
  const float median = frames_[frames_.size() / 2];
  frames_.clear();
  if (median > settings_.frame_target * 1.05f) pace_ *= 0.85f;
  else if (median < settings_.frame_target * 0.7f) pace_ *= 1.1f;
  pace_ = std::clamp(pace_, kMinPace, kMaxPace);
}
