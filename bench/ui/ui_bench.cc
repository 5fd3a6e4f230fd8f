// Per-frame costs of the widgets and name tips: a card's board with a long
// list, a label taking a long text, and the tips of a full server's players.
// Runs in the run folder (for its resources); needs an X display (xvfb-run).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/base/input_state.h"
#include "client/script/script_environment.h"
#include "client/ui/name_tip.h"
#include "client/ui/tip_stack.h"
#include "client/ui/ui_script.h"
#include "client/ui/ui_widgets.h"
#include "kit/camera.h"
#include "kit/font.h"
#include "kit/gl.h"
#include "kit/graphics2d.h"
#include "kit/window.h"

namespace {

bool Setup() {
  static const bool ok = [] {
    if (!std::getenv("DISPLAY")) return false;
    std::filesystem::current_path(QLN_RUN_DIR);
    kit::SetWindowed(true);
    kit::SetWindowVisible(false);
    kit::SetGraphMode(800, 600, 32, 60);
    if (kit::Init() != 0) return false;
    return kit::RegisterFontFile("resources/fonts/umeplus-p-gothic.ttf") == 0;
  }();
  return ok;
}

void Finish() {
  kit::Flush2D();
  glFinish();
}

// A board holding a list of 200 labels: one frame of input, update, draw,
// at the interface scale of the argument in tenths (18: a 1080-line window).
void BM_BoardWith200Labels(benchmark::State& state) {
  if (!Setup()) return state.SkipWithError("no display or resources");
  kit::Set2DScale(state.range(0) / 10.0);
  ScriptEnvironment environment;
  PublishWidgets(environment);
  std::shared_ptr<UIBase> board;
  environment.Execute([&](v8::Local<v8::Context> context) {
    environment.Evaluate(R"(
      var board = new UI._Board(), list = new UI._List();
      board.width = 400; board.height = 500;
      list.docking = UI.DOCKING_TOP | UI.DOCKING_LEFT | UI.DOCKING_RIGHT | UI.DOCKING_BOTTOM;
      board.addChild(list);
      for (var i = 0; i < 200; ++i) {
        var label = new UI._Label();
        label.text = 'line ' + i + ': こんにちは、みなさん';
        label.width = 300;
        list.addItem(label);
      }
      board
    )",
                         "bench", [&](v8::Local<v8::Value> value, const std::string&) {
                           board = UIBase::FromValue(value);
                         })(context);
  });
  if (!board) return state.SkipWithError("the script failed");
  for (auto _ : state) {
    kit::ClearScreen();
    InputSnapshot input = InputState::Global().Snapshot();
    environment.Execute([&](v8::Local<v8::Context>) {
      board->ProcessInput(&input);
      board->Update();
      board->Draw();
    });
    Finish();
  }
  kit::Set2DScale(1.0);
}
BENCHMARK(BM_BoardWith200Labels)->Arg(10)->Arg(18)->Unit(benchmark::kMicrosecond);

// Measuring a 2,000-character text one character at a time.
void BM_LabelSetText2000(benchmark::State& state) {
  if (!Setup()) return state.SkipWithError("no display or resources");
  std::wstring text;
  while (text.size() < 2000) text += L"日本語の文とEnglish text, ";
  text.resize(2000);
  UILabel label;
  for (auto _ : state) {
    label.SetText(text);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LabelSetText2000)->Unit(benchmark::kMicrosecond);

// The name tips of 48 players in front of the camera, drawn.
void BM_NameTips48(benchmark::State& state) {
  if (!Setup()) return state.SkipWithError("no display or resources");
  kit::SetCameraNearFar(1.0f, 5000.0f);
  kit::SetCameraPositionAndTarget(glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, 1.0f));
  std::vector<NameTip> tips(48);
  std::vector<glm::vec3> feet;
  for (int i = 0; i < 48; ++i) feet.emplace_back((i % 8 - 4) * 60.0f, (i / 8 - 3) * 40.0f, 500.0f);
  for (auto _ : state) {
    kit::ClearScreen();
    for (int i = 0; i < 48; ++i) {
      if (NameTip::Visible(feet[i] + glm::vec3(0.0f, 25.0f, 0.0f))) {
        tips[i].Draw(feet[i], 0.0f, L"player " + std::to_wstring(i), nullptr);
      }
    }
    Finish();
  }
}
BENCHMARK(BM_NameTips48)->Unit(benchmark::kMicrosecond);

// Stacking the tips of a crowd of the argument's size, all within a few
// tips of one another, as in a full square.
void BM_StackTips(benchmark::State& state) {
  std::vector<TipFootprint> tips;
  for (int i = 0; i < state.range(0); ++i) {
    tips.push_back({{380 + (i * 37) % 90, 300 + (i * 11) % 40, 60 + i % 30, 27},
                    100.0f + static_cast<float>((i * 53) % 400)});
  }
  for (auto _ : state) benchmark::DoNotOptimize(StackTips(tips, 2));
}
BENCHMARK(BM_StackTips)->Arg(10)->Arg(48)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
