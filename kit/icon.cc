/*
 * Computes a round icon from each pixel's distance to the centre, with measures given for 32
 * pixels and scaled to the requested size.
 */
#include "kit/icon.h"

#include <algorithm>
#include <cmath>

namespace kit {

std::vector<unsigned char> DrawIcon(int size) {
  // A size of zero or less gives an empty result.
  std::vector<unsigned char> pixels(static_cast<size_t>(std::max(size, 0)) * size * 4);
  const float scale = size / 32.0f;  // the shape was drawn for 32 pixels
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const float dx = x + 0.5f - size / 2.0f, dy = y + 0.5f - size / 2.0f;
      const float d = std::sqrt(dx * dx + dy * dy) / scale;
      unsigned char* p = &pixels[(static_cast<size_t>(y) * size + x) * 4];
      // The distance to the rim, in output pixels, becomes the alpha, fading the last pixel.
      const float a = std::clamp((15.5f - d) * scale, 0.0f, 1.0f);
      // Edges soft over one pixel at any size.
      const float ring = std::clamp((d - 7.0f) * scale + 0.5f, 0.0f, 1.0f) *
                         std::clamp((10.5f - d) * scale + 0.5f, 0.0f, 1.0f);
      // Ring 0 keeps the disc's colour, ring 1 gives white; 0.5 rounds.
      const auto mix = [ring](float mint) {
        return static_cast<unsigned char>(mint + (255 - mint) * ring + 0.5f);
      };
      p[0] = mix(90);
      p[1] = mix(170);
      p[2] = mix(140);
      p[3] = static_cast<unsigned char>(a * 255);
    }
  }
  return pixels;
}

}  // namespace kit
