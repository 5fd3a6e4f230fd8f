// Real window tests: run under Xvfb (DISPLAY set by the test script).
#include <stb_image.h>
#include <stb_image_write.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kit/font.h"
#include "kit/graphics2d.h"
#include "kit/image.h"
#include "kit/input.h"
#include "kit/screenshot.h"
#include "kit/text_input.h"
#include "kit/window.h"

namespace fs = std::filesystem;

namespace {

constexpr int kW = 320, kH = 240;

struct Rgb {
  int r, g, b;
};

// A decoded screenshot.
class Shot {
 public:
  explicit Shot(const std::string& path) {
    unsigned char* p = stbi_load(path.c_str(), &w_, &h_, &n_, 3);
    if (p) pixels_.assign(p, p + w_ * h_ * 3), stbi_image_free(p);
  }
  bool ok() const { return !pixels_.empty(); }
  int width() const { return w_; }
  int height() const { return h_; }
  Rgb at(int x, int y) const {
    const unsigned char* p = &pixels_[(y * w_ + x) * 3];
    return {p[0], p[1], p[2]};
  }

 private:
  int w_ = 0, h_ = 0, n_ = 0;
  std::vector<unsigned char> pixels_;
};

::testing::AssertionResult Near(Rgb got, Rgb want, int tolerance = 3) {
  if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
      std::abs(got.b - want.b) <= tolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got (" << got.r << ", " << got.g << ", " << got.b
                                       << "), want (" << want.r << ", " << want.g << ", "
                                       << want.b << ")";
}

// An 8 × 8 PNG in four 4 × 4 quadrants: red, green / blue, and a quadrant
// whose left half is white and right half fully transparent yellow.
std::vector<unsigned char> QuadrantPng() {
  std::vector<unsigned char> rgba(8 * 8 * 4);
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      unsigned char* p = &rgba[(y * 8 + x) * 4];
      int q = (y / 4) * 2 + x / 4;
      const unsigned char colours[4][4] = {
          {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
      for (int i = 0; i < 4; ++i) p[i] = colours[q][i];
      if (q == 3 && x >= 6) p[0] = 255, p[1] = 255, p[2] = 0, p[3] = 0;
    }
  }
  std::vector<unsigned char> png;
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        auto* out = static_cast<std::vector<unsigned char>*>(context);
        out->insert(out->end(), static_cast<unsigned char*>(data),
                    static_cast<unsigned char*>(data) + size);
      },
      &png, 8, 8, 4, rgba.data(), 8 * 4);
  return png;
}

// Runs an idempotent xdotool command, a few times if need be: a window of a
// test running in parallel may vanish while xdotool walks the window tree.
int Xdo(const std::string& args) {
  std::string command = "for i in 1 2 3 4 5 6 7 8; do timeout 10 xdotool " + args +
                        " >/dev/null 2>&1 && exit 0; sleep 0.25; done; exit 1";
  return std::system(command.c_str());
}

std::string FontPath() {
  for (std::string dir : {std::string(std::getenv("QLN_RUN_DIR") ? std::getenv("QLN_RUN_DIR") : ""),
                          std::string("/usr/share/fonts/truetype/umeplus")}) {
    for (std::string p : {dir + "/resources/fonts/umeplus-p-gothic.ttf", dir + "/umeplus-p-gothic.ttf"})
      if (!dir.empty() && fs::exists(p)) return p;
  }
  return "";
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (xvfb-run)";
    dir_ = fs::temp_directory_path() / ("kit2d_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    kit::End();
    if (!old_.empty()) fs::current_path(old_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void Open(const std::wstring& title, bool single_instance = false) {
    kit::SetWindowTitle(title);
    kit::SetWindowIcon(100);
    kit::SetWindowed(true);
    kit::SetAlwaysRun(true);
    kit::SetMultiThread(true);
    kit::SetAllowSecondInstance(!single_instance);
    kit::SetGraphMode(kW, kH, 32, 60);
    ASSERT_EQ(kit::Init(), 0);
    ASSERT_TRUE(kit::IsInitialized());
  }
  Shot Capture(const std::string& name = "shot.png") {
    EXPECT_EQ(kit::SaveScreenPng(0, 0, kW, kH, Wide(name)), 0);
    return Shot(name);
  }
  static std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

  fs::path dir_, old_;
};

TEST_F(WindowTest, DrawsPrimitivesImagesAndTextIntoTheScreenshot) {
  Open(L"Quillane kit2d scene");
  // The title reaches the X window.
  EXPECT_EQ(Xdo("search --name 'Quillane kit2d scene'"), 0);

  ASSERT_EQ(kit::ProcessMessages(), 0);
  ASSERT_EQ(kit::ClearScreen(), 0);
  int w = 0, h = 0;
  kit::GetDrawSize(&w, &h);
  EXPECT_EQ(w, kW);
  EXPECT_EQ(h, kH);

  const unsigned bg = kit::MakeColor(157, 212, 187);
  kit::DrawBox(0, 0, w, h, bg, true);
  // Filled and outlined boxes: right and bottom edges excluded.
  kit::DrawBox(10, 10, 30, 30, kit::MakeColor(255, 0, 0), true);
  kit::DrawBox(40, 10, 60, 30, kit::MakeColor(0, 0, 255), false);
  // Alpha, additive and inverted blending, then brightness.
  kit::DrawBox(70, 10, 90, 30, kit::MakeColor(0, 0, 0), true);
  kit::SetBlendMode(kit::kBlendAlpha, 128);
  kit::DrawBox(70, 10, 90, 30, kit::MakeColor(255, 255, 255), true);
  kit::SetBlendMode(kit::kBlendNone, 0);
  kit::DrawBox(100, 10, 120, 30, kit::MakeColor(100, 0, 0), true);
  kit::SetBlendMode(kit::kBlendAdd, 255);
  kit::DrawBox(100, 10, 120, 30, kit::MakeColor(0, 100, 0), true);
  kit::SetBlendMode(kit::kBlendInvert, 255);
  kit::DrawBox(130, 10, 150, 30, kit::MakeColor(255, 200, 0), true);
  kit::SetBlendMode(kit::kBlendNone, 0);
  kit::SetBrightness(128, 64, 300);
  kit::DrawBox(160, 10, 180, 30, kit::MakeColor(255, 255, 255), true);
  kit::SetBrightness(255, 255, 255);
  // Clip: a wide box shows only inside [200, 210) × [10, 20).
  kit::SetClipRect(200, 10, 210, 20);
  kit::DrawBox(190, 0, 230, 40, kit::MakeColor(0, 0, 0), true);
  kit::SetClipRect(0, 0, w, h);
  // Circle and line.
  kit::DrawCircle(250, 20, 5, kit::MakeColor(206, 52, 95), true);
  kit::DrawLine(270, 20, 290, 20, kit::MakeColor(0, 0, 0));

  // A whole image, one tile of a divided image, and a stretched pixel.
  auto png = QuadrantPng();
  int image = kit::LoadImageFromMemory(png.data(), png.size());
  ASSERT_GE(image, 0);
  int tiles[4] = {-1, -1, -1, -1};
  ASSERT_EQ(kit::LoadDividedImageFromMemory(png.data(), png.size(), 4, 2, 2, 4, 4, tiles), 0);
  int tw = 0, th = 0;
  kit::GetImageSize(tiles[3], &tw, &th);
  EXPECT_EQ(tw, 4);
  EXPECT_EQ(th, 4);
  kit::DrawImage(10, 50, image, true);
  kit::DrawImage(30, 50, tiles[3], true);   // transparent column shows the background
  kit::DrawImage(40, 50, tiles[3], false);  // opaque: the yellow shows
  kit::DrawImageRectStretched(60.0f, 50.0f, 80.0f, 60.0f, 0, 0, 1, 1, tiles[1], true);
  kit::SetBlendMode(kit::kBlendInvert, 255);
  kit::DrawImage(90, 50, tiles[0], true);  // red inverted: cyan
  kit::SetBlendMode(kit::kBlendNone, 0);

  // Text in the registered face.
  std::string font_path = FontPath();
  ASSERT_FALSE(font_path.empty()) << "umeplus-p-gothic.ttf not found";
  ASSERT_EQ(kit::RegisterFontFile(font_path), 0);
  int font = kit::CreateFont(L"UmePlus P Gothic", 15, 1, kit::kFontAntialiased);
  ASSERT_GE(font, 0);
  int width_a = kit::GetTextWidth(L"A", font), width_b = kit::GetTextWidth(L"B", font);
  EXPECT_GT(width_a, 3);
  EXPECT_EQ(kit::GetTextWidth(L"AB", font), width_a + width_b);
  EXPECT_EQ(kit::GetTextWidth(L"漢", font), 15);  // full-width glyphs fill the em
  kit::DrawBox(10, 80, 110, 100, kit::MakeColor(255, 255, 255), true);
  kit::DrawText(12, 82, L"■■", kit::MakeColor(0, 0, 0), font);

  Shot shot = Capture();
  ASSERT_TRUE(shot.ok());
  EXPECT_EQ(shot.width(), kW);
  EXPECT_EQ(shot.height(), kH);
  const Rgb mint{157, 212, 187};
  EXPECT_TRUE(Near(shot.at(5, 5), mint));
  EXPECT_TRUE(Near(shot.at(10, 10), {255, 0, 0}));
  EXPECT_TRUE(Near(shot.at(29, 29), {255, 0, 0}));
  EXPECT_TRUE(Near(shot.at(30, 30), mint));
  EXPECT_TRUE(Near(shot.at(40, 10), {0, 0, 255}));
  EXPECT_TRUE(Near(shot.at(59, 29), {0, 0, 255}));
  EXPECT_TRUE(Near(shot.at(50, 20), mint));
  EXPECT_TRUE(Near(shot.at(60, 20), mint));
  EXPECT_TRUE(Near(shot.at(80, 20), {128, 128, 128}));
  EXPECT_TRUE(Near(shot.at(110, 20), {100, 100, 0}));
  EXPECT_TRUE(Near(shot.at(140, 20), {0, 55, 255}));
  EXPECT_TRUE(Near(shot.at(170, 20), {128, 64, 255}));
  EXPECT_TRUE(Near(shot.at(200, 10), {0, 0, 0}));
  EXPECT_TRUE(Near(shot.at(209, 19), {0, 0, 0}));
  EXPECT_TRUE(Near(shot.at(199, 15), mint));
  EXPECT_TRUE(Near(shot.at(205, 20), mint));
  EXPECT_TRUE(Near(shot.at(250, 20), {206, 52, 95}));
  EXPECT_TRUE(Near(shot.at(255, 20), {206, 52, 95}));
  EXPECT_TRUE(Near(shot.at(257, 20), mint));
  EXPECT_TRUE(Near(shot.at(250, 14), mint));
  EXPECT_TRUE(Near(shot.at(270, 20), {0, 0, 0}));
  EXPECT_TRUE(Near(shot.at(289, 20), {0, 0, 0}));
  EXPECT_TRUE(Near(shot.at(290, 20), mint));
  EXPECT_TRUE(Near(shot.at(280, 21), mint));

  EXPECT_TRUE(Near(shot.at(10, 50), {255, 0, 0}));
  EXPECT_TRUE(Near(shot.at(14, 50), {0, 255, 0}));
  EXPECT_TRUE(Near(shot.at(10, 54), {0, 0, 255}));
  EXPECT_TRUE(Near(shot.at(14, 54), {255, 255, 255}));
  EXPECT_TRUE(Near(shot.at(17, 57), mint));
  EXPECT_TRUE(Near(shot.at(18, 50), mint));
  EXPECT_TRUE(Near(shot.at(30, 50), {255, 255, 255}));
  EXPECT_TRUE(Near(shot.at(33, 53), mint));
  EXPECT_TRUE(Near(shot.at(43, 53), {255, 255, 0}));
  EXPECT_TRUE(Near(shot.at(60, 50), {0, 255, 0}));
  EXPECT_TRUE(Near(shot.at(79, 59), {0, 255, 0}));
  EXPECT_TRUE(Near(shot.at(80, 55), mint));
  EXPECT_TRUE(Near(shot.at(91, 51), {0, 255, 255}));

  // The two squares are dark and stay inside their advance.
  int dark = 0, stray = 0;
  for (int y = 80; y < 100; ++y) {
    for (int x = 10; x < 110; ++x) {
      bool is_dark = shot.at(x, y).r < 100;
      if (is_dark && x < 12 + 2 * 15) ++dark;
      if (is_dark && x >= 12 + 2 * 15) ++stray;
    }
  }
  EXPECT_GT(dark, 2 * 60);
  EXPECT_EQ(stray, 0);

  // A part of the screen; a missing folder fails quietly.
  EXPECT_EQ(kit::SaveScreenPng(10, 10, 30, 20, L"part.png"), 0);
  Shot part("part.png");
  EXPECT_EQ(part.width(), 20);
  EXPECT_EQ(part.height(), 10);
  EXPECT_TRUE(Near(part.at(0, 0), {255, 0, 0}));
  EXPECT_EQ(kit::SaveScreenPng(0, 0, kW, kH, L"no_such_dir/ss000.png"), -1);
  EXPECT_EQ(kit::Flip(), 0);
}

TEST_F(WindowTest, InvalidHandlesAreQuietNoOps) {
  Open(L"Quillane kit2d handles");
  kit::ClearScreen();
  kit::DrawBox(0, 0, kW, kH, kit::MakeColor(10, 20, 30), true);
  for (int bad : {-1, 123456}) {
    EXPECT_EQ(kit::DrawImage(5, 5, bad, true), -1);
    EXPECT_EQ(kit::DrawImageRectStretched(0, 0, 50, 50, 0, 0, 1, 1, bad, true), -1);
    EXPECT_EQ(kit::DrawText(5, 5, L"x", kit::MakeColor(255, 255, 255), bad), -1);
    EXPECT_EQ(kit::GetTextWidth(L"xyz", bad), 0);
    int w = 7, h = 7;
    EXPECT_EQ(kit::GetImageSize(bad, &w, &h), -1);
    EXPECT_EQ(w, 7);
  }
  EXPECT_EQ(kit::LoadImage(L"does/not/exist.png"), -1);
  int tiles[4] = {-1, -1, -1, -1};
  EXPECT_EQ(kit::LoadDividedImage(L"does/not/exist.png", 4, 2, 2, 12, 12, tiles), -1);
  // Tiles larger than the image are refused, and so is garbage.
  auto png = QuadrantPng();
  EXPECT_EQ(kit::LoadDividedImageFromMemory(png.data(), png.size(), 4, 2, 2, 12, 12, tiles), -1);
  EXPECT_EQ(tiles[0], -1);
  const char junk[] = "not an image";
  EXPECT_EQ(kit::LoadImageFromMemory(junk, sizeof junk), -1);
  EXPECT_EQ(kit::SetBlendMode(7, 255), -1);
  Shot shot = Capture();
  ASSERT_TRUE(shot.ok());
  EXPECT_TRUE(Near(shot.at(5, 5), {10, 20, 30}));
  EXPECT_TRUE(Near(shot.at(30, 30), {10, 20, 30}));
}

TEST_F(WindowTest, ImagesLoadedOnAnotherThreadDrawOnTheMainThread) {
  Open(L"Quillane kit2d threads");
  auto png = QuadrantPng();
  int image = -1;
  std::thread loader([&] { image = kit::LoadImageFromMemory(png.data(), png.size()); });
  loader.join();
  ASSERT_GE(image, 0);
  // Drawing off the drawing thread is refused rather than touching GL.
  int off_thread = 0;
  std::thread drawer([&] { off_thread = kit::DrawImage(0, 0, image, true); });
  drawer.join();
  EXPECT_EQ(off_thread, -1);
  kit::ClearScreen();
  EXPECT_EQ(kit::DrawImage(0, 0, image, true), 0);
  Shot shot = Capture();
  EXPECT_TRUE(Near(shot.at(1, 1), {255, 0, 0}));
  EXPECT_TRUE(Near(shot.at(5, 5), {255, 255, 255}));
}

// A second process of this test binary tries Init in a folder: it runs
// before main (see kChildResult) and exits with 0 when Init succeeded.
int InitInChild(const fs::path& dir, bool with_display = true) {
  std::string variable = "QLN_KIT2D_INSTANCE_DIR=" + dir.string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool display = entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0;
    if (with_display || !display) env.push_back(*e);
  }
  env.push_back(variable.data());
  env.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, env.data()) != 0) return 98;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

const int kChildResult = [] {
  const char* dir = std::getenv("QLN_KIT2D_INSTANCE_DIR");
  if (!dir) return 0;
  fs::current_path(dir);
  kit::SetWindowed(true);
  kit::SetAllowSecondInstance(false);
  kit::SetGraphMode(64, 64, 32, 60);
  int result = kit::Init();
  kit::End();
  _exit(result == 0 ? 0 : 1);
}();

TEST(WindowWithoutDisplayTest, InitFailsInsteadOfRunningWithoutAWindow) {
  fs::path dir = fs::temp_directory_path() / ("kit2d_nodisplay_" + std::to_string(getpid()));
  fs::create_directories(dir);
  EXPECT_EQ(InitInChild(dir, false), 1);
  fs::remove_all(dir);
}

TEST_F(WindowTest, SecondInstanceFailsOnlyInTheSameWorkingDirectory) {
  Open(L"Quillane kit2d first", true);
  EXPECT_EQ(InitInChild(dir_), 1);
  fs::path other = dir_ / "other";
  fs::create_directories(other);
  EXPECT_EQ(InitInChild(other), 0);
  kit::End();
  // Once the first one has ended, the folder is free again.
  EXPECT_EQ(InitInChild(dir_), 0);
}

}  // namespace

namespace {

// Pumps messages until done() holds or about three seconds have passed.
template <class Done>
bool PumpUntil(Done done) {
  for (int i = 0; i < 180; ++i) {
    if (kit::ProcessMessages() != 0) return false;
    if (done()) return true;
    kit::Flip();
  }
  return false;
}

// An X server of this test's own, so that pointer and keyboard focus are not
// shared with tests running in parallel on the common display.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string fd = std::to_string(fds[1]);
    char xvfb[] = "Xvfb";
    std::string screen_arg = "640x480x24";
    std::vector<char*> argv = {xvfb, const_cast<char*>("-displayfd"), fd.data(),
                               const_cast<char*>("-screen"), const_cast<char*>("0"),
                               screen_arg.data(), const_cast<char*>("-nolisten"),
                               const_cast<char*>("tcp"), const_cast<char*>("-noreset"),
                               nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (pid_ > 0) {
      // Xvfb writes its display number once it accepts connections, and the
      // line feed on its own: the pipe stays open until that has come, or
      // Xvfb dies of the broken pipe.
      std::string number;
      char c = 0;
      while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
      if (!number.empty()) display_ = ":" + number;
    }
    close(fds[0]);
    if (!display_.empty()) {
      if (const char* old = std::getenv("DISPLAY")) old_ = old;
      setenv("DISPLAY", display_.c_str(), 1);
      // The number can come before the server takes connections on a busy
      // machine: wait until a client gets through.
      if (Xdo("getmouselocation") != 0) display_.clear();
    }
  }
  ~PrivateDisplay() {
    if (!old_.empty()) setenv("DISPLAY", old_.c_str(), 1);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return !display_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string display_, old_;
};

TEST_F(WindowTest, RealXInputReachesKeysMouseAndTheFocusedTextInput) {
  if (std::system("command -v xdotool >/dev/null 2>&1 && command -v Xvfb >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs xdotool and Xvfb";
  PrivateDisplay display;
  ASSERT_TRUE(display.ok());
  Open(L"Quillane kit2d input");
  int field = kit::CreateTextInput(400);
  kit::SetActiveTextInput(field);
  kit::SetTextInputText(field, L"x");
  kit::ProcessMessages();
  ASSERT_EQ(Xdo("search --name 'Quillane kit2d input' windowfocus --sync %1 mousemove --window %1 30 40"), 0);
  EXPECT_TRUE(PumpUntil([] { return kit::IsWindowActive(); }));
  int x = 0, y = 0;
  EXPECT_TRUE(PumpUntil([&] { return kit::GetMousePosition(&x, &y) == 0 && x == 30 && y == 40; }))
      << x << ", " << y;

  // Typing reaches the focused handle; Enter ends it and later typing is held back.
  ASSERT_EQ(std::system("xdotool type --delay 20 'ab c' && xdotool key BackSpace Left Return && xdotool type z"), 0);
  EXPECT_TRUE(PumpUntil([&] { return kit::CheckTextInputEnded(field) == 1; }));
  for (int i = 0; i < 15; ++i) kit::ProcessMessages(), kit::Flip();  // the late "z" arrives
  EXPECT_EQ(kit::GetTextInputText(field), L"xab ");
  EXPECT_EQ(kit::GetTextInputCursor(field), 3);

  // Key state by DirectInput code, mouse buttons and the wheel.
  char keys[256];
  ASSERT_EQ(std::system("xdotool keydown w mousedown 1 click 4 click 4"), 0);
  EXPECT_TRUE(PumpUntil([&] {
    kit::GetAllKeyStates(keys);
    return keys[kit::kKeyW] == 1 && (kit::GetMouseButtons() & kit::kMouseLeft);
  }));
  EXPECT_EQ(kit::GetMouseWheel(true), 2);
  EXPECT_EQ(kit::GetMouseWheel(true), 0);
  ASSERT_EQ(std::system("xdotool keyup w mouseup 1"), 0);
  EXPECT_TRUE(PumpUntil([&] {
    kit::GetAllKeyStates(keys);
    return keys[kit::kKeyW] == 0 && !(kit::GetMouseButtons() & kit::kMouseLeft);
  }));

  // A tap shorter than a frame: press and release come in one batch of
  // events, and the next read still counts them as down, once.
  ASSERT_EQ(std::system("xdotool key s click 3"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both reach us unread
  bool key_seen = false, button_seen = false;
  EXPECT_TRUE(PumpUntil([&] {
    kit::GetAllKeyStates(keys);
    key_seen = key_seen || keys[kit::kKeyS] == 1;
    button_seen = button_seen || (kit::GetMouseButtons() & kit::kMouseRight);
    return key_seen && button_seen;
  })) << key_seen << button_seen;
  kit::ProcessMessages();
  kit::GetAllKeyStates(keys);
  EXPECT_EQ(keys[kit::kKeyS], 0);
  EXPECT_EQ(kit::GetMouseButtons() & kit::kMouseRight, 0);

  // Warping the pointer lands where asked.
  kit::SetMousePosition(100, 120);
  EXPECT_TRUE(PumpUntil([&] { return kit::GetMousePosition(&x, &y) == 0 && x == 100 && y == 120; }));
  kit::End();  // before the private display goes away
}

}  // namespace
