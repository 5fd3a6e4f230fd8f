// The camera's view volume as six planes, for skipping what cannot be seen.
// Made from an OpenGL-style view-projection matrix (clip space -w … w).
// Depends on: GLM.
#pragma once

#include <array>

#include <glm/glm.hpp>

namespace kit {

class Frustum {
 public:
  explicit Frustum(const glm::mat4& view_projection);

  // False only when the sphere lies wholly outside one of the planes, so a
  // sphere near a corner may be reported inside: never the reverse.
  bool Touches(const glm::vec3& centre, float radius) const;

 private:
  std::array<glm::vec4, 6> planes_;  // xyz unit normal pointing in, w offset
};

}  // namespace kit
