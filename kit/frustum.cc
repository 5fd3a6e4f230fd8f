/*
 * Takes the six clip planes from a matrix's rows and tests spheres against them, with normals
 * pointing inwards.
 */
#include "kit/frustum.h"

namespace kit {

Frustum::Frustum(const glm::mat4& m) {
  // Rows of the matrix (GLM indexes columns first).
  auto row = [&m](int r) { return glm::vec4(m[0][r], m[1][r], m[2][r], m[3][r]); };
  const glm::vec4 x = row(0), y = row(1), z = row(2), w = row(3);
  planes_ = {w + x, w - x, w + y, w - y, w + z, w - z};
  for (glm::vec4& p : planes_) {
    // Unit normals make the plane equation a distance, comparable with radius.
    const float length = glm::length(glm::vec3(p));
    if (length > 0.0f) p /= length;
  }
}

// A sphere just outside a corner may still pass.
bool Frustum::Touches(const glm::vec3& centre, float radius) const {
  for (const glm::vec4& p : planes_)
    if (glm::dot(glm::vec3(p), centre) + p.w < -radius) return false;
  return true;
}

}  // namespace kit
