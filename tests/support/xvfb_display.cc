/*
 * Runs a private X server as a child process and reads its screen straight from the framebuffer
 * file that server keeps. The constructor forks Xvfb and learns the display number over a pipe,
 * and the destructor ends the child and reaps it. Grab copies the file and decodes its header; the
 * pixel methods then work on that copy alone, so later drawing does not change a Screen already
 * taken.
 */
#include "tests/support/xvfb_display.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "tests/support/test_support.h"

namespace qln::test {

XvfbDisplay::XvfbDisplay(const std::filesystem::path& dir, int width, int height) : dir_(dir) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    // -noreset: by default the server resets each time its last client
    // leaves (every xdotool call), and a client connecting in that moment
    // is refused.
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-fbdir",
             dir.c_str(), "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // Blocks until Xvfb reports its number and a line feed. If the exec fails, the child's exit
  // closes the last write end and the loop ends with no digits, which is why the parent closes its
  // own copy first.
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (!number.empty()) name_ = ":" + number;
}

XvfbDisplay::~XvfbDisplay() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

Rgb XvfbDisplay::Screen::Pixel(int x, int y) const {
  const std::size_t at = offset + y * bytes_per_line + x * (bits_per_pixel / 8);
  if (bits_per_pixel != 32 || at + 4 > file.size()) return {-1, -1, -1};
  const auto* p = reinterpret_cast<const unsigned char*>(file.data()) + at;
  const std::uint32_t v =
      byte_order == 0 ? p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24)
                      : (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  return {int(v >> 16) & 255, int(v >> 8) & 255, int(v) & 255};
}

// An unreadable pixel counts as different, since (-1, -1, -1) equals no real colour.
int XvfbDisplay::Screen::CountOther(int x1, int y1, int x2, int y2, Rgb colour) const {
  int count = 0;
  for (int y = y1; y < y2; ++y) {
    for (int x = x1; x < x2; ++x) count += !(Pixel(x, y) == colour);
  }
  return count;
}

int XvfbDisplay::Screen::CountDark(int x1, int y1, int x2, int y2) const {
  int count = 0;
  for (int y = y1; y < y2; ++y) {
    for (int x = x1; x < x2; ++x) {
      const Rgb p = Pixel(x, y);
      // Without the test on r an unreadable pixel, summing to -3, would count as dark.
      count += p.r >= 0 && p.r + p.g + p.b < 300;
    }
  }
  return count;
}

XvfbDisplay::Screen XvfbDisplay::Grab() const {
  Screen screen;
  screen.file = ReadFile(dir_ / "Xvfb_screen0");
  if (screen.file.size() < 100) return screen;
  // The header's fields are big-endian whatever byte_order says about the pixels.
  auto field = [&](int index) {
    const auto* p = reinterpret_cast<const unsigned char*>(screen.file.data()) + index * 4;
    return (std::uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  };
  screen.offset = field(0) + field(19) * 12;  // header, then the colour map
  screen.byte_order = field(7);
  screen.bits_per_pixel = field(11);
  screen.bytes_per_line = field(12);
  return screen;
}

std::string XvfbDisplay::XdoTool(const std::string& arguments) const {
  const std::string command = "DISPLAY=" + name_ + " xdotool " + arguments + " 2>/dev/null";
  std::string output;
  // pclose waits for xdotool, so it has exited when this returns.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 256> buffer;
    while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
    ::pclose(pipe);
  }
  return output;
}

}  // namespace qln::test
