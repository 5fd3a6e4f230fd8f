/*
 * Decodes an image to 3 bytes per pixel whatever channels it has, the step that Picture::At counts
 * on.
 */
#include "tests/support/picture.h"

#include <stb_image.h>

namespace qln::test {

Picture ReadPng(const std::filesystem::path& path) {
  Picture p;
  int channels = 0;
  unsigned char* data = stbi_load(path.c_str(), &p.width, &p.height, &channels, 3);
  if (!data) return p;
  p.rgb.assign(data, data + static_cast<size_t>(p.width) * p.height * 3);
  stbi_image_free(data);
  return p;
}

}  // namespace qln::test
