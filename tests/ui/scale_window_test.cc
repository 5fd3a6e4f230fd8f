// A card's panel in a real 1920 × 1080 window: the interface scale of that
// height makes it as large on the screen as at 800 × 600, its text rendered
// at the scaled size, and a real click lands on the widget drawn there.
// QLN_UI_KEEP_SHOTS=<dir> keeps the screenshot.
#include <stb_image.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "client/base/input_state.h"
#include "client/ui/interface_scale.h"
#include "kit/graphics2d.h"
#include "kit/input.h"
#include "kit/screenshot.h"
#include "tests/support/xvfb_display.h"
#include "tests/ui/ui_test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// A rectangle of pixels, x1 and y1 past the end; empty: x1 <= x0.
struct Span {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

class ScaleWindowTest : public ui_test::WidgetTest {
 protected:
  void SetUp() override {
    if (std::system("command -v Xvfb >/dev/null 2>&1 && command -v xdotool >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs Xvfb and xdotool";
    WidgetTest::SetUp();
    display_ = std::make_unique<qln::test::XvfbDisplay>(scratch_.path(), kWidth, kHeight);
    ASSERT_FALSE(display_->name().empty());
    if (const char* old = std::getenv("DISPLAY")) old_display_ = old;
    setenv("DISPLAY", display_->name().c_str(), 1);
    kit::SetWindowTitle(L"Quillane scale");
    kit::SetWindowed(true);
    kit::SetGraphMode(kWidth, kHeight, 32, 60);
    ASSERT_EQ(kit::Init(), 0);
  }
  void TearDown() override {
    free(pixels_);
    WidgetTest::TearDown();
    kit::Set2DScale(1.0);
    kit::End();
    if (!old_display_.empty()) setenv("DISPLAY", old_display_.c_str(), 1);
    display_.reset();
  }
  // Draws `root` on a black screen and reads the frame back.
  void Shoot(UIBase& root, const std::string& name) {
    kit::ClearScreen();
    env_->Execute([&](v8::Local<v8::Context>) { root.Draw(); });
    const std::string path = (scratch_.path() / (name + ".png")).string();
    ASSERT_EQ(kit::SaveScreenPng(0, 0, kWidth, kHeight, std::wstring(path.begin(), path.end())), 0);
    if (const char* keep = std::getenv("QLN_UI_KEEP_SHOTS")) {
      fs::copy_file(path, fs::path(keep) / (name + ".png"), fs::copy_options::overwrite_existing);
    }
    free(pixels_);
    int n = 0, w = 0, h = 0;
    pixels_ = stbi_load(path.c_str(), &w, &h, &n, 3);
    ASSERT_NE(pixels_, nullptr);
    ASSERT_EQ(w, kWidth);
  }
  // The smallest rectangle holding every pixel that passes `test`.
  Span Bounds(const std::function<bool(const unsigned char*)>& test) const {
    Span span{kWidth, kHeight, 0, 0};
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        if (!test(pixels_ + (y * kWidth + x) * 3)) continue;
        span = {std::min(span.x0, x), std::min(span.y0, y), std::max(span.x1, x + 1),
                std::max(span.y1, y + 1)};
      }
    }
    return span;
  }
  // Pumps the window and the input state until `done`; false on the guard.
  static bool PumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 400; ++i) {
      kit::ProcessMessages();
      InputState::Update();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<qln::test::XvfbDisplay> display_;
  std::string old_display_;
  unsigned char* pixels_ = nullptr;
};

TEST_F(ScaleWindowTest, ACardPanelFillsTheScreenAsAt800x600AndTakesClicksWhereItIs) {
  ApplyInterfaceScale(0);
  ASSERT_DOUBLE_EQ(kit::Get2DScale(), 1.8);
  int width = 0, height = 0;
  kit::Get2DSize(&width, &height);
  EXPECT_EQ(width, 1066);
  EXPECT_EQ(height, 600);

  // As a card written for 800 × 600 lays out its panel.
  Eval(R"(
    var clicks = 0;
    var board = new UI._Board();
    board.left = 20; board.top = 30; board.width = 300; board.height = 200;
    var label = new UI._Label();
    label.text = 'Hello'; label.width = 100; label.bgcolor = '#0000ff';
    label.onclick = function () { clicks++; };
    board.addChild(label);
  )");
  auto board = Get<UIBoard>("board");
  auto label = Get<UILabel>("label");
  ASSERT_TRUE(board && label);
  Frame(*board);
  EXPECT_EQ(board->abs_width, 300) << "cards keep their units";
  Shoot(*board, "scaled_board");
  auto blue = [](const unsigned char* p) { return p[2] > 200 && p[0] < 60 && p[1] < 60; };
  auto lit = [](const unsigned char* p) { return p[0] + p[1] + p[2] > 30; };
  auto white = [](const unsigned char* p) { return p[0] > 128 && p[1] > 128 && p[2] > 128; };
  // The board from 20 to 320 units across and 30 to 230 down, in pixels.
  const Span frame = Bounds(lit);
  EXPECT_NEAR(frame.x0, 36, 1);
  EXPECT_NEAR(frame.x1, 576, 1);
  EXPECT_NEAR(frame.y0, 54, 1);
  EXPECT_NEAR(frame.y1, 414, 1);
  // The label 12 units inside it: 100 × 17 units.
  const Span back = Bounds(blue);
  EXPECT_NEAR(back.x0, 58, 1);
  EXPECT_NEAR(back.x1 - back.x0, 180, 1);
  EXPECT_NEAR(back.y0, 76, 1);
  EXPECT_NEAR(back.y1 - back.y0, 31, 1);
  // Its text, rendered at 27 pixels: 1.8 times as tall as at 15.
  const Span text = Bounds(white);
  const int scaled_text = text.y1 - text.y0;

  // A real click on the label where it is drawn reaches its handler.
  const int x = (back.x0 + back.x1) / 2, y = (back.y0 + back.y1) / 2;
  display_->XdoTool("mousemove " + std::to_string(x) + " " + std::to_string(y));
  ASSERT_TRUE(PumpUntil([&] {
    return InputState::Global().mouse_x() == static_cast<int>(x / 1.8) &&
           InputState::Global().mouse_y() == static_cast<int>(y / 1.8);
  })) << InputState::Global().mouse_x() << ", " << InputState::Global().mouse_y();
  display_->XdoTool("mousedown 1");
  EXPECT_TRUE(PumpUntil([&] {
    Frame(*board);
    return Eval("clicks") == "1";
  }));
  display_->XdoTool("mouseup 1");

  // The same panel unscaled: its text a little over half as tall.
  kit::Set2DScale(1.0);
  Frame(*board);
  Shoot(*board, "unscaled_board");
  const Span plain = Bounds(white);
  EXPECT_NEAR(scaled_text, (plain.y1 - plain.y0) * 1.8, 2.5);
  EXPECT_NEAR(Bounds(blue).x1 - Bounds(blue).x0, 100, 1);
}

}  // namespace
