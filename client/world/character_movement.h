// What the local player and the remote characters decide the same way: a
// ground move that follows a slope, a rise stopped by a ceiling, and which
// of a model's three motions a move shows.
#pragma once

#include <optional>

#include <glm/glm.hpp>

#include "client/world/stage.h"

// Where a ground move of `length` from `from` to `to` ends when the floor
// under `to`, at height floor_y, is a slope: that far along the slope.
// Nothing when there is no such slope there.
std::optional<glm::vec3> FollowSlope(const Stage& stage, const glm::vec3& from,
                                     const glm::vec3& to, float length, float floor_y);

// Where a rise from `from` to `to` of a character `head_height` world units
// tall stops under a ceiling; nothing when its head meets none.
std::optional<glm::vec3> StopAtCeiling(const Stage& stage, const glm::vec3& from,
                                       const glm::vec3& to, float head_height);

// A model's stand, walk and run animations (-1 where it has none).
struct MotionSet {
  int stand = -1;
  int walk = -1;
  int run = -1;

  static MotionSet Find(int model_handle);
  bool IsMoving(int motion) const { return motion == walk || motion == run; }
  int Choose(bool moving, bool fast) const { return !moving ? stand : fast ? run : walk; }
};
