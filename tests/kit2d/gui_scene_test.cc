// Draws the generated GUI images the way the client cuts and stretches them,
// over the loading-screen colour and over a stand-in for the 3D scene, and
// checks the picture. QLN_KIT2D_KEEP_SHOT=<file> keeps the screenshot.
#include <stb_image.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/font.h"
#include "kit/graphics2d.h"
#include "kit/image.h"
#include "kit/screenshot.h"
#include "kit/window.h"

namespace fs = std::filesystem;

namespace {

// Both the display mode and the saved picture are 800 by 600. The layout below is written in fixed
// pixels for that size and splits at x = 400, title screen on the left and scene on the right.
constexpr int kW = 800, kH = 600;

// The handles of one square-tiled image in row order. A 2 by 2 cut gives 0 top left, 1 top right,
// 2 bottom left and 3 bottom right; t is a tile's edge in pixels.
struct Tiles {
  std::vector<int> h;
  int t = 0;
};

// A skip or fatal failure in SetUp keeps the test body from running, but GoogleTest still calls
// TearDown. TearDown therefore also has to cope with a fixture that never reached Init or never
// got a folder.
class GuiSceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (xvfb-run)";
    const char* run = std::getenv("QLN_RUN_DIR");
    if (!run) GTEST_SKIP() << "needs QLN_RUN_DIR";
    run_ = run;
    ASSERT_TRUE(fs::exists(run_ / "resources/images/loading.png"));
    // The process id keeps two runs at the same time from writing to, or deleting, each other's
    // folder.
    dir_ = fs::temp_directory_path() / ("kit2d_gui_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    kit::SetWindowTitle(L"Quillane GUI scene");
    kit::SetWindowed(true);
    kit::SetGraphMode(kW, kH, 32, 60);
    ASSERT_EQ(kit::Init(), 0);
  }
  void TearDown() override {
    kit::End();
    // dir_ is still empty when SetUp skipped before naming it, so there is nothing to delete then.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Widens the path one byte at a time, which gives the right name for ASCII paths only.
  std::wstring Image(const std::string& name) {
    std::string p = (run_ / "resources/images" / name).string();
    return std::wstring(p.begin(), p.end());
  }
  // Loads an image as across * down tiles of t by t pixels. A failed load is reported with EXPECT
  // because ASSERT needs a function returning void, so the caller gets the tiles back even then.
  Tiles Cut(const std::string& name, int across, int down, int t) {
    Tiles tiles;
    tiles.t = t;
    // The loader writes through a plain pointer, so the vector must have its full size first.
    tiles.h.assign(across * down, -1);
    EXPECT_EQ(kit::LoadDividedImage(Image(name), across * down, across, down, t, t, tiles.h.data()), 0)
        << name;
    return tiles;
  }

  fs::path run_, dir_;
};

// The shared frame drawing of boards, buttons and fields.
void DrawFrame(const Tiles& f, float x0, float y0, float x1, float y1) {
  // The corners keep their size and the rest is stretched from strips one pixel thick, so x1 and
  // y1 are exclusive and a box needs at least 2 * t each way. The title's field, 100..300 by
  // 230..264 with t = 12, has its top edge at x 112..288 and its centre at y 242..252.
  const int t = f.t;
  kit::DrawImage(x0, y0, f.h[0], true);
  kit::DrawImage(x1 - t, y0, f.h[1], true);
  kit::DrawImage(x0, y1 - t, f.h[2], true);
  kit::DrawImage(x1 - t, y1 - t, f.h[3], true);
  kit::DrawImageRectStretched(x0 + t, y0, x1 - t, y0 + t, 0, 0, 1, t, f.h[1], true);
  kit::DrawImageRectStretched(x0 + t, y1 - t, x1 - t, y1, 0, 0, 1, t, f.h[3], true);
  kit::DrawImageRectStretched(x0, y0 + t, x0 + t, y1 - t, 0, 0, t, 1, f.h[2], true);
  kit::DrawImageRectStretched(x1 - t, y0 + t, x1, y1 - t, 0, 0, t, 1, f.h[3], true);
  // The centre is a single pixel, the top left one of the bottom right tile, so the whole inside
  // has one flat colour.
  kit::DrawImageRectStretched(x0 + t, y0 + t, x1 - t, y1 - t, 0, 0, 1, 1, f.h[3], true);
}

// The speech balloon around a content rectangle, its tail tip over ax.
void DrawBalloon(const Tiles& b, int ax, int bx, int by, int bw, int bh) {
  // Here the second row of the 3 by 3 cut holds the bottom corners (3 and 5) and the tail's root
  // (4), and the third row gives just the tail's tip (7). The size 24 is written out and b.t is
  // not read, so the tiles must have been cut at 24.
  kit::DrawImage(bx, by, b.h[0], true);
  kit::DrawImage(bx + bw - 24, by, b.h[2], true);
  kit::DrawImage(bx, by + bh - 24, b.h[3], true);
  kit::DrawImage(bx + bw - 24, by + bh - 24, b.h[5], true);
  kit::DrawImage(ax - 12, by + bh - 24, b.h[4], true);
  kit::DrawImage(ax - 12, by + bh, b.h[7], true);
  kit::DrawImageRectStretched(bx + 24, by, bx + bw - 24, by + 24, 0, 0, 1, 24, b.h[2], true);
  // The bottom edge is drawn in two parts that leave 24 pixels free for the tail's root, so
  // nothing is blended twice there. With ax = 560, bx = 498 and bw = 174 they cover x 522..548 and
  // 572..648, so ax must stay at least 36 pixels inside both ends.
  kit::DrawImageRectStretched(bx + 24, by + bh - 24, ax - 12, by + bh, 0, 0, 1, 24, b.h[5], true);
  kit::DrawImageRectStretched(ax + 12, by + bh - 24, bx + bw - 24, by + bh, 0, 0, 1, 24, b.h[5], true);
  kit::DrawImageRectStretched(bx, by + 24, bx + 24, by + bh - 24, 0, 0, 24, 1, b.h[3], true);
  kit::DrawImageRectStretched(bx + bw - 24, by + 24, bx + bw, by + bh - 24, 0, 0, 24, 1, b.h[5], true);
  kit::DrawImageRectStretched(bx + 24, by + 24, bx + bw - 24, by + bh - 24, 0, 0, 1, 1, b.h[5], true);
}

struct Rgb {
  int r, g, b;
};

// Backgrounds go down first, then the panels, then the screen is saved and read back as pixels.
// The checks at the end sample fixed points, so moving a panel or its text means moving its
// samples too.
TEST_F(GuiSceneTest, GeneratedFramesCutAndStretchIntoCleanPanels) {
  std::string font_path = (run_ / "resources/fonts/umeplus-p-gothic.ttf").string();
  if (!fs::exists(font_path)) font_path = "/usr/share/fonts/truetype/umeplus/umeplus-p-gothic.ttf";
  ASSERT_EQ(kit::RegisterFontFile(font_path), 0);
  int font = kit::CreateFont(L"UmePlus P Gothic", 15, 1, kit::kFontAntialiased);
  ASSERT_GE(font, 0);

  int loading[5];
  ASSERT_EQ(kit::LoadDividedImage(Image("loading.png"), 5, 1, 5, 145, 23, loading), 0);
  Tiles board = Cut("gui/gui_board_bg.png", 2, 2, 24);
  Tiles button = Cut("gui/gui_button_base.png", 2, 2, 12);
  Tiles field = Cut("gui/gui_inputbox_input_bg.png", 2, 2, 12);
  Tiles ime = Cut("gui/gui_inputbox_ime_bg.png", 2, 2, 12);
  Tiles chat = Cut("gui/gui_inputbox_bg.png", 2, 2, 24);
  Tiles tab = Cut("gui/gui_inputbox_tab_bg.png", 2, 2, 12);
  Tiles tab_off = Cut("gui/gui_inputbox_tab_inactive_bg.png", 2, 2, 12);
  Tiles tip = Cut("gui/gui_name_tip_base.png", 2, 2, 12);
  Tiles balloon = Cut("gui/gui_balloon_base.png", 3, 3, 24);
  int icon = kit::LoadImage(Image("gui/gui_inputbox_tab_script_icon.png"));
  ASSERT_GE(icon, 0);
  int iw = 0, ih = 0;
  kit::GetImageSize(icon, &iw, &ih);
  EXPECT_EQ(iw, 16);
  EXPECT_EQ(ih, 16);

  kit::ProcessMessages();
  kit::ClearScreen();
  const unsigned black = kit::MakeColor(0, 0, 0), white = kit::MakeColor(255, 255, 255);

  // Left: the loading and title screens' colour.
  kit::DrawBox(0, 0, 400, kH, kit::MakeColor(157, 212, 187), true);
  for (int i = 0; i < 5; ++i) kit::DrawImage((400 - 145) / 2, 40 + i * 30, loading[i], true);
  // The title's input field, button and label.
  DrawFrame(field, 100, 230, 300, 264);
  kit::DrawText(108, 233, L"ホストアドレスを入力：", black, font);
  kit::DrawText(108, 248, L"127.0.0.1", black, font);
  // The caret is a box two pixels wide, placed by the measured width of the text before it.
  kit::DrawBox(108 + kit::GetTextWidth(L"127.0.0.1", font), 248, 110 + kit::GetTextWidth(L"127.0.0.1", font), 263, black, true);
  DrawFrame(button, 150, 284, 250, 316);
  kit::DrawText(187, 293, L"接続", black, font);
  // The candidate list.
  DrawFrame(ime, 100, 340, 244, 406);
  kit::SetBlendMode(kit::kBlendAlpha, 100);
  // The highlight starts at 366, the row of candidate 1: 350 + 1 * 16. It is drawn before the text
  // so that it tints the panel and not the letters.
  kit::DrawBox(110, 366, 234, 382, kit::MakeColor(255, 0, 255), true);
  kit::SetBlendMode(kit::kBlendNone, 0);
  for (int i = 0; i < 3; ++i) kit::DrawText(112, 350 + i * 16, i == 1 ? L"変換候補" : L"候補", black, font);

  // Right: a stand-in for the 3D scene, sky over grass.
  for (int y = 0; y < kH; ++y) {
    // The colour depends on the row alone, so two samples on the same row have the same background
    // behind them. Row 80 gives t = 0.133 and a red of about 130.
    float t = y / static_cast<float>(kH);
    unsigned c = y < 330 ? kit::MakeColor(120 + 80 * t, 170 + 60 * t, 230)
                         : kit::MakeColor(70 - 30 * t, 120 - 40 * t, 60);
    kit::DrawBox(400, y, kW, y + 1, c, true);
  }
  // A card's board with a label, drawn additively.
  kit::SetBlendMode(kit::kBlendAdd, 255);
  DrawFrame(board, 420, 20, 620, 140);
  kit::SetBlendMode(kit::kBlendNone, 0);
  kit::DrawText(432, 32, L"カードのボード", white, font);
  DrawFrame(button, 432, 96, 532, 128);
  kit::DrawText(466, 104, L"OK", black, font);
  // The mini map.
  kit::SetBlendMode(kit::kBlendAdd, 255);
  DrawFrame(board, 660, 12, 788, 140);
  kit::SetBlendMode(kit::kBlendNone, 0);
  unsigned outline = kit::MakeColor(133, 211, 192);
  kit::DrawBox(672, 24, 776, 26, outline, true);
  kit::DrawBox(672, 24, 674, 128, outline, true);
  kit::DrawBox(774, 24, 776, 128, outline, true);
  kit::DrawBox(672, 126, 776, 128, outline, true);
  kit::DrawCircle(724, 76, 2, kit::MakeColor(206, 52, 95), true);
  kit::DrawCircle(740, 50, 2, kit::MakeColor(60, 120, 220), true);
  // A balloon with a line of text, and the name tip on its upper left.
  int ax = 560, content_w = 150, content_h = 17;
  // With these numbers bw = 174 and bh = 41, and the balloon's top left is (498, 219). Its body
  // ends at row 260 and the tail hangs below that.
  int bw = std::max(80, content_w) + 24, bh = content_h + 24;
  int bx = ax - 62, by = 260 - content_h - 24;
  DrawBalloon(balloon, ax, bx, by, bw, bh);
  kit::DrawText(bx + 12, by + 12, L"こんにちは、みなさん", black, font);
  int name_w = kit::GetTextWidth(L"Velloa", font);
  // ny comes to 188, so the 27 pixel high tip ends at 215, four pixels above the balloon.
  int nx = ax - name_w / 2 - 50, ny = 244 - content_h - 27 - 12;
  DrawFrame(tip, nx, ny, nx + name_w + 12, ny + 27);
  kit::DrawText(nx + 6, ny + 6, L"Velloa", white, font);
  // A lone name tip.
  int lone_w = kit::GetTextWidth(L"Tavrine", font);
  DrawFrame(tip, 700 - lone_w / 2 - 6, 300, 700 + lone_w / 2 + 6, 327);
  kit::DrawText(700 - lone_w / 2, 306, L"Tavrine", white, font);
  // The chat box with two tabs and the script tab.
  int cx = 420, cy = 440, cw = 360, ch = 19 + 52;
  kit::SetBlendMode(kit::kBlendAdd, 255);
  DrawFrame(chat, cx, cy, cx + cw, cy + ch);
  kit::SetBlendMode(kit::kBlendNone, 0);
  int tx = cx + 21;
  for (const wchar_t* label : {L"chat", L"memo"}) {
    int w = kit::GetTextWidth(label, font) + 18;
    DrawFrame(label[0] == L'c' ? tab : tab_off, tx, cy - 3, tx + w, cy - 3 + 35);
    kit::SetBlendMode(kit::kBlendAlpha, 100);
    // A faint white copy one pixel lower goes first and the black label over it, which makes the
    // letters look engraved.
    kit::DrawText(tx + 9, cy + 8, label, white, font);
    kit::SetBlendMode(kit::kBlendNone, 0);
    kit::DrawText(tx + 9, cy + 7, label, black, font);
    // Neighbouring tabs overlap by three pixels.
    tx += w - 3;
  }
  // Brightness tints every image drawn after it, here turning the tab red. It has to return to 255
  // before the icon and the field are drawn.
  kit::SetBrightness(210, 47, 47);
  DrawFrame(tab_off, cx + cw - 55, cy - 3, cx + cw - 21, cy + 32);
  kit::SetBrightness(255, 255, 255);
  kit::DrawImage(cx + cw - 46, cy + 7, icon, true);
  kit::SetBlendMode(kit::kBlendAlpha, 255);
  DrawFrame(field, cx + 8, cy + 36, cx + cw - 8, cy + 36 + 31);
  kit::SetBlendMode(kit::kBlendNone, 0);
  kit::DrawText(cx + 16, cy + 42 - 3, L"", black, font);
  kit::DrawText(cx + 16, cy + 42, L"日本語の文とEnglish text", black, font);
  // The script tab's field, inverted.
  kit::SetBlendMode(kit::kBlendInvert, 255);
  DrawFrame(field, cx + 8, cy + 120, cx + cw - 8, cy + 151);
  kit::SetBlendMode(kit::kBlendNone, 0);
  kit::DrawText(cx + 16, cy + 128, L"=> 2", white, font);

  std::string shot_path = (dir_ / "gui.png").string();
  ASSERT_EQ(kit::SaveScreenPng(0, 0, kW, kH, std::wstring(shot_path.begin(), shot_path.end())), 0);
  if (const char* keep = std::getenv("QLN_KIT2D_KEEP_SHOT")) fs::copy_file(shot_path, keep, fs::copy_options::overwrite_existing);

  int w = 0, h = 0, n = 0;
  // Asking for 3 channels fixes the pixel size whatever the PNG holds, which the offset (y * w +
  // x) * 3 relies on. The checks below use EXPECT so that a failure still reaches stbi_image_free.
  unsigned char* px = stbi_load(shot_path.c_str(), &w, &h, &n, 3);
  ASSERT_NE(px, nullptr);
  auto at = [&](int x, int y) {
    const unsigned char* p = px + (y * w + x) * 3;
    return Rgb{p[0], p[1], p[2]};
  };
  // Weighted brightness from 0 to 255 in whole numbers: green counts 6 tenths, red 3 and blue 1.
  auto luma = [&](int x, int y) {
    Rgb c = at(x, y);
    return (c.r * 3 + c.g * 6 + c.b) / 10;
  };
  // Panel centres are flat and lighter or darker than what lies below as
  // designed: the field and the button light, the name tip dark, the additive
  // board lighter than the sky behind it.
  EXPECT_GT(luma(200, 258), 235);
  // Both points lie in the stretched bottom edge (x 112..288, y 252..264), filled from one source
  // column, so they must match exactly.
  EXPECT_EQ(luma(200, 258), luma(280, 258));
  EXPECT_GT(luma(200, 300), 200);
  // Row 322 is just below the tip's 15 pixel text, which starts at 306.
  EXPECT_LT(luma(700, 322), 90);
  // x = 640 is the gap between the board, ending at 620, and the mini map's board, starting at
  // 660. Adding light can only raise a channel, so the board must be the brighter one.
  Rgb sky = at(640, 80), board_mid = at(520, 80);
  EXPECT_GT(board_mid.r, sky.r);
  // x = 600 is four pixels into the right edge tile, so this checks that the edge has already
  // reached the centre's shade there.
  EXPECT_EQ(luma(520, 80), luma(600, 80));
  // Corners are rounded: the outermost corner pixel keeps the background.
  EXPECT_EQ(luma(100, 230), luma(96, 226));
  // The sky differs by about half a step between rows 16 and 20, little enough to vanish in luma's
  // division by 10.
  EXPECT_EQ(luma(420, 20), luma(416, 16));
  // The balloon is white inside and its tail reaches below the frame.
  EXPECT_GT(luma(bx + bw / 2, by + bh / 2), 235);
  // The tail covers x 548..572, so the second point, at 580, is bare sky. Its luma on row 264 is
  // about 187, which the tail has to beat by more than 40.
  EXPECT_GT(luma(ax, by + bh + 4), luma(ax + 20, by + bh + 4) + 40);
  // The inverted field is dark.
  EXPECT_LT(luma(700, cy + 140), 40);
  stbi_image_free(px);
}

}  // namespace
