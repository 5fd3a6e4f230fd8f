// The chat box drawn in a real window over a grey stand-in for the world,
// after a fade has left the brightness at 0, followed by a white stand-in for
// the mini map. QLN_INPUT_BOX_KEEP_SHOT=<prefix> keeps the screenshots.
#include <stb_image.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "client/ui/input_box.h"
#include "kit/font.h"
#include "kit/graphics2d.h"
#include "kit/screenshot.h"
#include "kit/window.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int kW = 800, kH = 600;

class TwoTabs : public InputBox::Cards {
 public:
  std::vector<InputBox::TabCard> TabCards() override {
    return {{L"chat", nullptr}, {L"memo", nullptr}};
  }
  std::wstring RunConsole(const std::string&) override { return L"=> 2"; }
};

struct Shot {
  int w = 0, h = 0;
  unsigned char* px = nullptr;
  ~Shot() { stbi_image_free(px); }
  int R(int x, int y) const { return px[(y * w + x) * 3]; }
  int G(int x, int y) const { return px[(y * w + x) * 3 + 1]; }
  int B(int x, int y) const { return px[(y * w + x) * 3 + 2]; }
  bool Grey(int x, int y) const { return R(x, y) == 90 && G(x, y) == 90 && B(x, y) == 90; }
  int CountNotGrey(int x0, int y0, int x1, int y1) const {
    int count = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) count += !Grey(x, y);
    return count;
  }
};

TEST(InputBoxWindowTest, DrawsTheBoxWhereItIsAndRestoresBrightnessAndClip) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (xvfb-run)";
  const char* run = std::getenv("QLN_RUN_DIR");
  if (!run) GTEST_SKIP() << "needs QLN_RUN_DIR";
  qln::test::TempDir dir(true);
  fs::create_directory_symlink(fs::path(run) / "resources", dir.path() / "resources");

  kit::SetWindowTitle(L"Quillane chat box");
  kit::SetWindowed(true);
  kit::SetGraphMode(kW, kH, 32, 60);
  ASSERT_EQ(kit::Init(), 0);
  ASSERT_EQ(kit::RegisterFontFile("resources/fonts/umeplus-p-gothic.ttf"), 0);

  InputBox box(std::make_shared<TwoTabs>(), kW, kH);
  box.Init();
  box.SelectTab(InputBox::kScriptTab);
  InputSnapshot input;
  box.ProcessInput(&input);
  const InputBox::Rect r = box.rect();

  // Two frames: the first after a fade, the second at the brightness the
  // box left.
  auto frame = [&](const std::string& name, Shot* shot) {
    kit::ProcessMessages();
    kit::ClearScreen();
    kit::DrawBox(0, 0, kW, kH, kit::MakeColor(90, 90, 90), true);
    box.Draw();
    kit::DrawBox(kW - 140, 12, kW - 12, 140, kit::MakeColor(255, 255, 255), true);
    kit::DrawBox(kW - 10, kH - 10, kW, kH, kit::MakeColor(255, 255, 255), true);
    const std::string path = (dir.path() / name).string();
    ASSERT_EQ(kit::SaveScreenPng(0, 0, kW, kH, std::wstring(path.begin(), path.end())), 0);
    if (const char* keep = std::getenv("QLN_INPUT_BOX_KEEP_SHOT")) {
      fs::copy_file(path, keep + name, fs::copy_options::overwrite_existing);
    }
    int channels = 0;
    shot->px = stbi_load(path.c_str(), &shot->w, &shot->h, &channels, 3);
    ASSERT_NE(shot->px, nullptr);
  };
  Shot faded, shot;
  kit::SetBrightness(0, 0, 0);  // as the title's fade leaves it
  frame("faded.png", &faded);
  frame("box.png", &shot);
  kit::End();
  if (HasFatalFailure()) return;
  EXPECT_EQ(faded.R(kW - 76, 76), 255);

  // After the box: full brightness, no clip left behind.
  EXPECT_EQ(shot.R(kW - 76, 76), 255);
  EXPECT_EQ(shot.G(kW - 76, 76), 255);
  EXPECT_EQ(shot.R(kW - 5, kH - 5), 255);

  // Nothing outside the box and its tabs, which stand 3 pixels above it.
  EXPECT_EQ(shot.CountNotGrey(0, 0, kW - 140, r.y - 3), 0);
  EXPECT_EQ(shot.CountNotGrey(0, r.y - 3, r.x, kH), 0);
  EXPECT_EQ(shot.CountNotGrey(r.x + r.width, r.y - 3, kW - 10, kH - 10), 0);
  // The background is drawn additively over the world.
  const int mx = r.x + r.width / 2;
  EXPECT_GT(shot.R(mx, r.y + 28), 90);

  // The labels in black on the tabs; the script tab tinted red and current.
  int dark = 0;
  for (int x = r.x + 30; x < r.x + 90; ++x)
    for (int y = r.y + 7; y < r.y + 22; ++y) dark += shot.R(x, y) < 40;
  EXPECT_GT(dark, 20);
  const int sx = r.x + r.width - 55 + 4, sy = r.y + 14;
  EXPECT_GT(shot.R(sx, sy), shot.G(sx, sy) + 30);

  // The script tab's field is drawn inverted: dark.
  const int fy = box.field().y() + box.field().height() / 2;
  EXPECT_LT(shot.R(r.x + r.width - 30, fy), 60);
}

}  // namespace
