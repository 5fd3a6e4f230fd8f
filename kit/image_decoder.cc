/*
 * Turns an encoded image in memory into RGBA pixels, checking size limits against the header
 * before the full decode allocates anything. The optional budget is shared by successive calls and
 * is charged only when an image succeeds.
 */
#include "kit/image_decoder.h"

#include <stb_image.h>

#include <climits>
#include <cstdint>

#include "kit/model_limits.h"

namespace kit {

bool DecodeImage(const void* data, std::size_t size, DecodedImage& out, std::string& error,
                 std::size_t* budget) {
  // Cleared first, so a failure leaves an empty image and the reason in `error`.
  out = DecodedImage{};
  // stb_image takes the length as an int, hence the upper limit.
  if (!data || size == 0 || size > static_cast<std::size_t>(INT_MAX)) {
    error = "empty or over 2 GiB";
    return false;
  }
  const auto* raw = static_cast<const stbi_uc*>(data);
  const int length = static_cast<int>(size);
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(raw, length, &w, &h, &channels)) {
    error = "not in a known image format";
    return false;
  }
  if (w <= 0 || h <= 0 || w > ModelLimits::kTextureSide || h > ModelLimits::kTextureSide) {
    error = "too large (" + std::to_string(w) + "x" + std::to_string(h) + ")";
    return false;
  }
  // Four bytes per pixel whatever the file holds, as the decoder is asked for 4 channels: 1024 x
  // 512 costs 2 MiB.
  const std::size_t bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
  if (budget && bytes > *budget) {
    error = "past the model's " + std::to_string(ModelLimits::kDecodedTextureBytes >> 20) +
            " MiB of decoded textures";
    return false;
  }
  unsigned char* rgba = stbi_load_from_memory(raw, length, &w, &h, &channels, 4);
  if (!rgba) {
    error = "not decodable";
    return false;
  }
  // The header was checked; the decoder must not have found another size.
  if (static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4 != bytes) {
    stbi_image_free(rgba);
    error = "not the size its header says";
    return false;
  }
  out.width = w;
  out.height = h;
  out.rgba.assign(rgba, rgba + bytes);
  stbi_image_free(rgba);
  if (budget) *budget -= bytes;
  return true;
}

}  // namespace kit
