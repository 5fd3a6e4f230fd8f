// Writes the client's GUI images below <run folder>/resources/images, and the
// kit's icon at the desktop's sizes into resources/images/icons.
// Usage: image_gen <run folder>
#include <cstdio>
#include <filesystem>

#include "kit/icon.h"
#include "tools/image_gen/gui_images.h"

#include <stb_image_write.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: image_gen <run folder>\n");
    return 2;
  }
  namespace fs = std::filesystem;
  fs::path root = fs::path(argv[1]) / "resources" / "images";
  // Failed writes are counted instead of ending the run, so one bad path still lets the other
  // images be written, and the exit code reports it at the end.
  int failures = 0;
  for (const auto& image : image_gen::MakeGuiImages()) {
    fs::path path = root / image.path;
    // The error code keeps this call from throwing. Its value is not read, because a folder that
    // could not be made shows up as a failed WritePng just below.
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (!image.canvas.WritePng(path.string())) {
      std::fprintf(stderr, "image_gen: cannot write %s\n", path.string().c_str());
      ++failures;
    }
  }
  fs::create_directories(root / "icons");
  for (int size : {48, 128, 256}) {
    const std::string path = (root / "icons" / ("quillane_" + std::to_string(size) + ".png")).string();
    const std::vector<unsigned char> icon = kit::DrawIcon(size);
    // The last argument is the row stride in bytes: four channels per pixel with no padding, so
    // size 48 gives 192.
    if (!stbi_write_png(path.c_str(), size, size, 4, icon.data(), size * 4)) {
      std::fprintf(stderr, "image_gen: cannot write %s\n", path.c_str());
      ++failures;
    }
  }
  return failures ? 1 : 0;
}
