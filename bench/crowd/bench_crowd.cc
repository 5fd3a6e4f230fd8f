// Frame time of the town seen from behind the local player with a crowd of
// remote players walking in front of him, at 800 x 600, through the world
// view as the client draws it. Needs a display:
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/crowd/bench_crowd
// The counters give the median and the 99th percentile of the frame times
// (the machine is shared: read medians, not means).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "client/base/resource_manager.h"
#include "client/world/character_manager.h"
#include "client/world/field_player.h"
#include "client/world/player_character.h"
#include "client/world/stage.h"
#include "client/world/world_view.h"
#include "kit/clock.h"
#include "kit/graphics2d.h"
#include "kit/input.h"
#include "kit/model.h"
#include "kit/screenshot.h"
#include "kit/window.h"
#include "network/text.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWarmUpFrames = 90;

struct Walker {
  glm::vec3 home;
  float radius;
  float phase;
};

// Homes spread over the view ahead of the player (he faces -z and the camera
// stands behind him), denser far away as in a square seen from one side.
std::vector<Walker> Crowd(int count) {
  std::vector<Walker> crowd;
  unsigned seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<float>((seed >> 8) & 0xFFFF) / 65535.0f;
  };
  for (int i = 0; i < count; ++i) {
    const float distance = 60.0f + 540.0f * std::sqrt(next());
    const float angle = (next() - 0.5f) * 0.9f;  // within the view's width
    crowd.push_back({glm::vec3(distance * std::sin(angle), 0.0f, -distance * std::cos(angle)),
                     10.0f + 20.0f * next(), next() * 6.28f});
  }
  return crowd;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  return values[at];
}

void BM_CrowdFrame(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const char* run = std::getenv("QLN_RUN_DIR");
  fs::current_path(run ? run : QLN_RUN_DIR);
  ResourceManager::RebuildModelTable();
  // QLN_BENCH_SHOT=PREFIX saves the 60th measured frame as PREFIX_N.png;
  // QLN_BENCH_SIZE=WxH draws at another size; QLN_BENCH_SHADOWS=off|ground|full
// (ground when unset).
  const char* shot = std::getenv("QLN_BENCH_SHOT");
  int width = 800, height = 600;
  if (const char* size = std::getenv("QLN_BENCH_SIZE")) std::sscanf(size, "%dx%d", &width, &height);
  kit::SetGraphMode(width, height, 32, 60);
  kit::SetWindowed(true);
  kit::SetAllowSecondInstance(true);
  if (kit::Init() != 0) {
    state.SkipWithError("no display");
    return;
  }
  {
    auto stage = std::make_shared<Stage>(L"stage:ケロリン町");
    auto timer = std::make_shared<Timer>();
    auto characters = std::make_shared<CharacterManager>();
    CharacterState own;
    own.id = 0;
    auto player = std::make_shared<FieldPlayer>(&own, stage, timer);
    player->SetModel(L"char:Velloa");
    characters->Add(0, player);
    characters->set_local_id(0);
    const std::vector<Walker> crowd = Crowd(count);
    std::vector<CharacterState> states(count);
    for (int i = 0; i < count; ++i) {
      states[i].id = i + 1;
      states[i].model = ResourceManager::LoadModel(i % 2 ? L"char:Velloa" : L"char", false);
      states[i].target = crowd[i].home;
      characters->Add(i + 1, std::make_shared<PlayerCharacter>(&states[i], stage, timer));
    }
    WorldView view(stage);
    view.SetCharacterManager(characters);
    const char* shadows = std::getenv("QLN_BENCH_SHADOWS");
    view.set_shadows(ParseShadows(shadows ? shadows : "ground"));
    InputSnapshot input;
    int frame_count = 0;
    int now = kit::GetNowCount();
    std::vector<double> frames;
    auto frame = [&] {
      const auto start = std::chrono::steady_clock::now();
      const int before = now;
      now = kit::GetNowCount();
      timer->Set(before, now);
      const float t = now / 1000.0f;
      for (int i = 0; i < count; ++i) {
        const Walker& w = crowd[i];
        const float a = w.phase + t * 0.6f;
        states[i].target = w.home + glm::vec3(w.radius * std::cos(a), 0.0f, w.radius * std::sin(a));
      }
      // The local player jumps now and then, its shadow staying on the ground.
      input.keys[kit::kKeySpace] = ++frame_count % 90 == 30 ? 1 : 0;
      kit::ProcessMessages();
      kit::ClearScreen();
      view.Update(input);
      view.Draw();
      if (frames.size() == 60 && shot) {
        kit::SaveScreenPng(0, 0, width, height,
                           Utf8ToWide(std::string(shot) + "_" + std::to_string(count) + ".png"));
      }
      kit::Flip();
      frames.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    };
    // Uploads, the first cards and the pacing settle first.
    for (int i = 0; i < kWarmUpFrames; ++i) frame();
    frames.clear();
    for (auto _ : state) frame();
    state.counters["characters"] = count;
    state.counters["median_ms"] = Percentile(frames, 0.5);
    state.counters["p99_ms"] = Percentile(frames, 0.99);
  }
  kit::End();
}
BENCHMARK(BM_CrowdFrame)->Arg(1)->Arg(49)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
