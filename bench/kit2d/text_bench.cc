// 2D drawing costs as the client pays them every frame: text drawn character
// by character, and nine-piece frames. Needs an X display (xvfb-run).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kit/font.h"
#include "kit/gl.h"
#include "kit/graphics2d.h"
#include "kit/image.h"
#include "kit/window.h"

namespace {

// The handles every benchmark here draws with. `ok` turns true only when the font and the first
// tile both loaded; until then the handles keep -1 and the benchmarks skip themselves.
struct Scene {
  bool ok = false;
  int font = -1;
  int tiles[4] = {-1, -1, -1, -1};
};

// The scene is a function-local static, so the first benchmark to ask opens the hidden window and
// loads everything, and later ones reuse it. A failed setup is kept too: it is not tried again.
const Scene& Setup() {
  static Scene scene = [] {
    Scene s;
    if (!std::getenv("DISPLAY")) return s;
    kit::SetWindowed(true);
    kit::SetWindowVisible(false);
    kit::SetGraphMode(800, 600, 32, 60);
    if (kit::Init() != 0) return s;
    std::string run = QLN_RUN_DIR;
    std::string font = run + "/resources/fonts/umeplus-p-gothic.ttf";
    if (!std::filesystem::exists(font)) font = "/usr/share/fonts/truetype/umeplus/umeplus-p-gothic.ttf";
    kit::RegisterFontFile(font);
    s.font = kit::CreateFont(L"UmePlus P Gothic", 15, 1, kit::kFontAntialiased);
    std::string board = run + "/resources/images/gui/gui_board_bg.png";
    // Cuts the board image into 2 x 2 tiles of 24 x 24 pixels. BM_DrawFrames uses them as corners:
    // 0 top left, 1 top right, 2 bottom left, 3 bottom right.
    kit::LoadDividedImage(std::wstring(board.begin(), board.end()), 4, 2, 2, 24, 24, s.tiles);
    s.ok = s.font >= 0 && s.tiles[0] >= 0;
    return s;
  }();
  return scene;
}

const std::wstring kLine = L"こんにちは、みなさん。Quillane chat line 0123456789";

// 30 lines of chat text, drawn and rendered to completion.
void BM_DrawTextLines(benchmark::State& state) {
  const Scene& s = Setup();
  if (!s.ok) return state.SkipWithError("no display or resources");
  for (auto _ : state) {
    kit::ClearScreen();
    for (int line = 0; line < 30; ++line)
      kit::DrawText(10, 10 + line * 17, kLine, kit::MakeColor(255, 255, 255), s.font);
    kit::Flush2D();
    // Waits until GL has finished the commands, so an iteration covers the rendering and not just
    // queuing it.
    glFinish();
  }
  // Items are characters, 30 lines times the line's length, so the reported rate is characters per
  // second.
  state.SetItemsProcessed(state.iterations() * 30 * static_cast<long>(kLine.size()));
}
BENCHMARK(BM_DrawTextLines)->Unit(benchmark::kMicrosecond);

// Measuring a line with cached glyphs, as layout does per character.
void BM_TextWidth(benchmark::State& state) {
  const Scene& s = Setup();
  if (!s.ok) return state.SkipWithError("no display or resources");
  for (auto _ : state) benchmark::DoNotOptimize(kit::GetTextWidth(kLine, s.font));
}
BENCHMARK(BM_TextWidth);

// 50 additive nine-piece board frames.
void BM_DrawFrames(benchmark::State& state) {
  const Scene& s = Setup();
  if (!s.ok) return state.SkipWithError("no display or resources");
  for (auto _ : state) {
    kit::ClearScreen();
    kit::SetBlendMode(kit::kBlendAdd, 255);
    for (int i = 0; i < 50; ++i) {
      // Ten frames of 74 x 100 to a row, five rows: frame 49 spans x 702 to 776 and y 440 to 540,
      // inside the 800 x 600 screen.
      float x0 = (i % 10) * 78.0f, y0 = (i / 10) * 110.0f, x1 = x0 + 74, y1 = y0 + 100;
      const int* t = s.tiles;
      kit::DrawImage(x0, y0, t[0], true);
      kit::DrawImage(x1 - 24, y0, t[1], true);
      kit::DrawImage(x0, y1 - 24, t[2], true);
      kit::DrawImage(x1 - 24, y1 - 24, t[3], true);
      // Edges stretch a one-pixel strip of a corner tile over the gap between corners, here 74 -
      // 48 = 26 pixels wide; the centre below stretches a single pixel.
      kit::DrawImageRectStretched(x0 + 24, y0, x1 - 24, y0 + 24, 0, 0, 1, 24, t[1], true);
      kit::DrawImageRectStretched(x0 + 24, y1 - 24, x1 - 24, y1, 0, 0, 1, 24, t[3], true);
      kit::DrawImageRectStretched(x0, y0 + 24, x0 + 24, y1 - 24, 0, 0, 24, 1, t[2], true);
      kit::DrawImageRectStretched(x1 - 24, y0 + 24, x1, y1 - 24, 0, 0, 24, 1, t[3], true);
      kit::DrawImageRectStretched(x0 + 24, y0 + 24, x1 - 24, y1 - 24, 0, 0, 1, 1, t[3], true);
    }
    kit::SetBlendMode(kit::kBlendNone, 0);
    kit::Flush2D();
    glFinish();
  }
}
BENCHMARK(BM_DrawFrames)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
