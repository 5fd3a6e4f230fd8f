// Feeds one input to the image decoder as a model texture and as a 2D
// image, with a budget that the input's first byte makes small or large.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kit/image_decoder.h"
#include "kit/model_limits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kit::DecodedImage image;
  std::string error;
  std::size_t budget = size > 0 && data[0] & 1 ? 4096 : kit::ModelLimits::kDecodedTextureBytes;
  const std::size_t before = budget;
  if (kit::DecodeImage(data, size, image, error, &budget)) {
    if (image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4 ||
        before - budget != image.rgba.size())
      __builtin_trap();
  }
  kit::DecodeImage(data, size, image, error);
  return 0;
}
