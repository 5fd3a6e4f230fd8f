#include "kit/shadow_map.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include "kit/gl.h"
#include "kit/model_renderer.h"

namespace kit {

ShadowMap::~ShadowMap() { Release(); }

void ShadowMap::Release() {
  if (context_ && context_ == SDL_GL_GetCurrentContext()) {
    if (framebuffer_) glDeleteFramebuffers(1, &framebuffer_);
    if (texture_) glDeleteTextures(1, &texture_);
  }
  context_ = nullptr;
  texture_ = framebuffer_ = 0;
}

bool ShadowMap::Prepare() {
  void* context = SDL_GL_GetCurrentContext();
  if (!context) return false;
  if (context == context_) return framebuffer_ != 0;
  context_ = context;  // the names of an old context died with it
  texture_ = framebuffer_ = 0;
  glGenTextures(1, &texture_);
  glBindTexture(GL_TEXTURE_2D, texture_);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT24, kSize, kSize, 0, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT,
               nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
  glBindTexture(GL_TEXTURE_2D, 0);
  glGenFramebuffers(1, &framebuffer_);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, texture_, 0);
  glDrawBuffer(GL_NONE);
  glReadBuffer(GL_NONE);
  const bool ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (!ok || !gl::CheckError("shadow map set-up")) {
    glDeleteFramebuffers(1, &framebuffer_);
    framebuffer_ = 0;
  }
  return framebuffer_ != 0;
}

bool ShadowMap::Begin(const std::vector<BoundingSphere>& casters) {
  if (casters.empty() || !Prepare()) return false;
  // The light's axes are fixed in the world and the box moves by whole
  // texels: the shadows' edges do not crawl as the casters walk.
  view_ = glm::lookAt(ShadowLight(), glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, 1.0f));
  glm::vec3 lo(1e30f), hi(-1e30f);
  for (const BoundingSphere& s : casters) {
    const glm::vec3 c = glm::vec3(view_ * glm::vec4(s.centre, 1.0f));
    lo = glm::min(lo, c - glm::vec3(s.radius));
    hi = glm::max(hi, c + glm::vec3(s.radius));
  }
  // The side grows in steps of an eighth of a power of two.
  const float side = std::max({hi.x - lo.x, hi.y - lo.y, 1e-3f});
  const float step = std::exp2(std::ceil(std::log2(side))) / 8.0f;
  const float snapped = std::ceil(side / step) * step;
  texel_ = snapped / kSize;
  const glm::vec2 middle = (glm::vec2(lo) + glm::vec2(hi)) * 0.5f;
  const glm::vec2 from = glm::floor((middle - snapped * 0.5f) / texel_) * texel_;
  // View space looks down -z: near and far are distances along it.
  projection_ = glm::ortho(from.x, from.x + snapped, from.y, from.y + snapped, -hi.z, -lo.z);

  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glViewport(0, 0, kSize, kSize);
  glDisable(GL_SCISSOR_TEST);
  glDepthMask(GL_TRUE);
  glClearDepth(1.0);
  glClear(GL_DEPTH_BUFFER_BIT);
  return true;
}

void ShadowMap::End() { glBindFramebuffer(GL_FRAMEBUFFER, 0); }

}  // namespace kit
