// The soft round shadow under a far model (or one drawn as a card): a disc
// on the ground, darkest in the middle, fading out to its rim. Discs that
// overlap darken each other (a stencil would cut one's middle with the
// other's faint rim). Main thread only. Depends on: libepoxy.
#pragma once

#include <glm/glm.hpp>

namespace kit {

struct ShadowDisc {
  glm::vec3 centre{0.0f};  // on the ground
  float radius = 1.0f;
  float alpha = 0.35f;     // in the middle
};

// False when there is no GL context or the shader failed.
bool DrawShadowDisc(const ShadowDisc& disc, const glm::mat4& view_projection, int viewport_width,
                    int viewport_height);

}  // namespace kit
