// Image files as strangers send them: the size in the header is checked
// before decoding, and a model's textures share one decoded budget.
#include <gtest/gtest.h>

#include <stb_image_write.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "kit/image_decoder.h"
#include "kit/model_limits.h"

namespace {

std::string Png(int w, int h) {
  std::string rgba(static_cast<size_t>(w) * h * 4, '\x80');
  std::string out;
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
      },
      &out, w, h, 4, rgba.data(), w * 4);
  return out;
}

// A BMP header claiming w x h pixels of 24 bits, and no pixels.
std::string BmpHeader(uint32_t w, uint32_t h) {
  std::string bmp = "BM";
  auto u32 = [&](uint32_t v) { bmp.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { bmp.append(reinterpret_cast<const char*>(&v), 2); };
  u32(54); u32(0); u32(54); u32(40); u32(w); u32(h); u16(1); u16(24);
  u32(0); u32(0); u32(2835); u32(2835); u32(0); u32(0);
  return bmp;
}

TEST(ImageDecoder, RefusesWhatItShouldBeforeDecoding) {
  const std::string png = Png(16, 8);
  std::string wide_png = png;
  // The IHDR width field, big-endian at byte 16: 9000 claimed, 16 present.
  const unsigned char width[4] = {0, 0, 0x23, 0x28};
  std::memcpy(&wide_png[16], width, 4);
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"empty", "", "empty or over 2 GiB"},
      {"text", "hello, this is no picture", "not in a known image format"},
      {"BMP claiming 20000 x 20000", BmpHeader(20000, 20000), "too large (20000x20000)"},
      {"BMP claiming 9000 x 1", BmpHeader(9000, 1), "too large (9000x1)"},
      {"PNG claiming 9000 wide", wide_png, "too large (9000x8)"},
      {"PNG cut short", png.substr(0, png.size() / 2), "not decodable"},
  };
  for (const Case& c : cases) {
    kit::DecodedImage image;
    std::string error;
    EXPECT_FALSE(kit::DecodeImage(c.bytes.data(), c.bytes.size(), image, error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_TRUE(image.rgba.empty()) << c.what;
  }
}

TEST(ImageDecoder, TexturesShareOneBudget) {
  const std::string png = Png(16, 8);
  kit::DecodedImage image;
  std::string error;
  ASSERT_TRUE(kit::DecodeImage(png.data(), png.size(), image, error)) << error;
  EXPECT_EQ(image.width, 16);
  EXPECT_EQ(image.height, 8);
  EXPECT_EQ(image.rgba.size(), 16u * 8 * 4);
  EXPECT_EQ(static_cast<unsigned char>(image.rgba[0]), 0x80);

  // Room for one and a half: the first fits, the second is refused whole and
  // leaves the budget as it was.
  std::size_t budget = 16 * 8 * 4 * 3 / 2;
  EXPECT_TRUE(kit::DecodeImage(png.data(), png.size(), image, error, &budget));
  EXPECT_EQ(budget, 16u * 8 * 4 / 2);
  EXPECT_FALSE(kit::DecodeImage(png.data(), png.size(), image, error, &budget));
  EXPECT_EQ(error, "past the model's 512 MiB of decoded textures");
  EXPECT_EQ(budget, 16u * 8 * 4 / 2);
}

}  // namespace
