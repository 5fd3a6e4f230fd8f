// Writes the client's GUI images below <run folder>/resources/images, the
// kit's icon at the desktop's sizes into resources/images/icons, and the
// shared toon ramps into resources/textures.
// Usage: image_gen <run folder>
//        image_gen --texture-seeds <folder>   (the texture fuzzer's seeds)
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "kit/icon.h"
#include "tools/image_gen/gui_images.h"
#include "tools/image_gen/toon_ramps.h"

#include <stb_image_write.h>

namespace {

// One small gradient with alpha in each format the decoder reads.
int WriteTextureSeeds(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const int w = 8, h = 6;
  std::vector<unsigned char> rgba(w * h * 4);
  // The 48 pixels keep every channel within a byte: red ends at 47 * 5 = 235, green at 255 - 141 =
  // 114, and blue peaks at 7 * 30 = 210. The width is even, so the alternating alpha forms
  // vertical stripes of 128 and 255.
  for (int i = 0; i < w * h; ++i) {
    rgba[i * 4 + 0] = static_cast<unsigned char>(i * 5);
    rgba[i * 4 + 1] = static_cast<unsigned char>(255 - i * 3);
    rgba[i * 4 + 2] = static_cast<unsigned char>((i % w) * 30);
    rgba[i * 4 + 3] = static_cast<unsigned char>(i % 2 ? 255 : 128);
  }
  const auto at = [&](const char* name) { return (folder / name).string(); };
  // The chain stops at the first writer that fails, so later seeds are then not written.
  const bool ok = stbi_write_png(at("seed.png").c_str(), w, h, 4, rgba.data(), w * 4) &&
                  stbi_write_bmp(at("seed.bmp").c_str(), w, h, 3, rgba.data()) &&
                  stbi_write_tga(at("seed.tga").c_str(), w, h, 4, rgba.data()) &&
                  stbi_write_jpg(at("seed.jpg").c_str(), w, h, 3, rgba.data(), 80);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the count check, which would reject these three arguments as wrong usage.
  if (argc == 3 && std::strcmp(argv[1], "--texture-seeds") == 0) return WriteTextureSeeds(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: image_gen <run folder>\n");
    return 2;
  }
  namespace fs = std::filesystem;
  fs::path root = fs::path(argv[1]) / "resources" / "images";
  int failures = 0;
  for (const auto& image : image_gen::MakeGuiImages()) {
    fs::path path = root / image.path;
    std::error_code ec;
    // The error code only keeps this call from throwing. A folder that could not be made shows up
    // as a failed WritePng below, and the remaining images still get their turn.
    fs::create_directories(path.parent_path(), ec);
    if (!image.canvas.WritePng(path.string())) {
      std::fprintf(stderr, "image_gen: cannot write %s\n", path.string().c_str());
      ++failures;
    }
  }
  fs::create_directories(root / "icons");
  for (int size : {48, 128, 256}) {
    const std::string path = (root / "icons" / ("quillane_" + std::to_string(size) + ".png")).string();
    // Handed to the PNG writer as tightly packed RGBA, so it has to hold size * size * 4 bytes.
    const std::vector<unsigned char> icon = kit::DrawIcon(size);
    if (!stbi_write_png(path.c_str(), size, size, 4, icon.data(), size * 4)) {
      std::fprintf(stderr, "image_gen: cannot write %s\n", path.c_str());
      ++failures;
    }
  }
  const fs::path textures = fs::path(argv[1]) / "resources" / "textures";
  fs::create_directories(textures);
  for (const auto& ramp : image_gen::MakeToonRamps()) {
    // Toon files are 24-bit BMPs by custom.
    const std::vector<unsigned char> rgba = ramp.canvas.Rgba8();
    std::vector<unsigned char> rgb;
    // Copies three bytes of every four: a 32 × 32 ramp shrinks from 4096 to 3072 bytes. Dropping
    // alpha loses nothing, as the ramps are painted with full coverage.
    for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
    const std::string path = (textures / ramp.file).string();
    if (!stbi_write_bmp(path.c_str(), ramp.canvas.width(), ramp.canvas.height(), 3, rgb.data())) {
      std::fprintf(stderr, "image_gen: cannot write %s\n", path.c_str());
      ++failures;
    }
  }
  // The count is folded to 1 because a large one could wrap to 0 as an exit status.
  return failures ? 1 : 0;
}
