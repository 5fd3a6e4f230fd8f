// An Xvfb server of a test's own with its screen mapped to a file (XWD
// format), so a test sees exactly what is on the screen, and xdotool on it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace qln::test {

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

class XvfbDisplay {
 public:
  // width × height × 24, the framebuffer file in `dir`. name() is empty when
  // the server did not start.
  explicit XvfbDisplay(const std::filesystem::path& dir, int width = 800, int height = 600);
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  const std::string& name() const { return name_; }

  // What is on the screen at one moment.
  struct Screen {
    std::string file;
    std::uint32_t offset = 0, byte_order = 0, bits_per_pixel = 0, bytes_per_line = 0;

    // (-1, -1, -1) outside the picture.
    Rgb Pixel(int x, int y) const;
    // Pixels in [x1, x2) × [y1, y2) that differ from `colour`.
    int CountOther(int x1, int y1, int x2, int y2, Rgb colour) const;
    // Pixels in the rectangle darker than mid grey.
    int CountDark(int x1, int y1, int x2, int y2) const;
  };
  Screen Grab() const;

  // Runs xdotool on this display; returns its standard output.
  std::string XdoTool(const std::string& arguments) const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace qln::test
