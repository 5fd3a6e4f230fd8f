// Decoding of image files (PNG, BMP, TGA, JPEG through stb_image) for 2D
// images and model textures. Image files come from strangers like model
// files: the size a header claims is checked before anything is decoded, so
// a small file claiming a huge picture costs nothing.
// Depends on: stb_image.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kit {

struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;  // top row first
};

// Decodes to RGBA. Refused: an unknown format, a side longer than
// ModelLimits::kTextureSide, and when budget is given, RGBA bytes beyond
// *budget, which is lowered by what the image takes. False with a one-line
// reason in error, worded to follow "is" ("too large (9000x20)").
bool DecodeImage(const void* data, std::size_t size, DecodedImage& out, std::string& error,
                 std::size_t* budget = nullptr);

}  // namespace kit
