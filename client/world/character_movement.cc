#include "client/world/character_movement.h"

#include <cmath>

#include "kit/model.h"

namespace {

const float kSin45 = std::sin(3.14159265358979f / 4.0f);

}  // namespace

std::optional<glm::vec3> FollowSlope(const Stage& stage, const glm::vec3& from,
                                     const glm::vec3& to, float length, float floor_y) {
  // A line as long as the move, at 45 degrees up and down through its end:
  // a floor it meets at floor_y is walkable ground, not a wall or a drop.
  const StageHit slope = stage.TestLine(glm::vec3(to.x, to.y + length * kSin45, to.z),
                                        glm::vec3(to.x, to.y - length * kSin45, to.z));
  if (slope.hit && std::fabs(slope.position.y - floor_y) <= 0.001f * std::fabs(floor_y) &&
      slope.position != from) {
    return from + glm::normalize(slope.position - from) * length;
  }
  return std::nullopt;
}

std::optional<glm::vec3> StopAtCeiling(const Stage& stage, const glm::vec3& from,
                                       const glm::vec3& to, float head_height) {
  const glm::vec3 head(0.0f, head_height, 0.0f);
  const StageHit ceiling = stage.TestLine(from + head, to + head);
  if (!ceiling.hit) return std::nullopt;
  return ceiling.position - head;
}

MotionSet MotionSet::Find(int model_handle) {
  return {kit::FindAnimation(model_handle, L"stand"), kit::FindAnimation(model_handle, L"walk"),
          kit::FindAnimation(model_handle, L"run")};
}
