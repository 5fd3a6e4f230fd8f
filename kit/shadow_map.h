// The self-shadow map: the depth of the casting faces of a few models, seen
// along the light of the ground shadows (kit/model_renderer.h ShadowLight)
// by an orthographic camera fitted round them. A point behind a caster along
// the light (the ground under it, the caster's own lower parts) is in its
// shadow wherever it is, so the map needs to cover the casters only.
// Main thread only. Depends on: libepoxy, kit/mesh_levels.h.
#pragma once

#include <epoxy/gl.h>

#include <vector>

#include <glm/glm.hpp>

#include "kit/mesh_levels.h"

namespace kit {

class ShadowMap {
 public:
  static constexpr int kSize = 1024;

  ShadowMap() = default;
  ShadowMap(const ShadowMap&) = delete;
  ShadowMap& operator=(const ShadowMap&) = delete;
  ~ShadowMap();

  // Fits the light's camera round the spheres (world space), makes the map
  // the framebuffer and clears it. False without a context or framebuffer.
  bool Begin(const std::vector<BoundingSphere>& casters);
  // Back to the window's framebuffer.
  void End();

  // A depth texture compared by the sampler (GL_LEQUAL, linear).
  GLuint texture() const { return texture_; }
  const glm::mat4& view() const { return view_; }
  const glm::mat4& projection() const { return projection_; }
  // World units across one texel of the map.
  float texel() const { return texel_; }

 private:
  bool Prepare();
  void Release();

  void* context_ = nullptr;
  GLuint texture_ = 0;
  GLuint framebuffer_ = 0;
  glm::mat4 view_{1.0f};
  glm::mat4 projection_{1.0f};
  float texel_ = 0.0f;
};

}  // namespace kit
