// CPU time of the roster's and the world's per-frame work with 48 remote
// players walking (no drawing), of handling a burst of queued positions,
// and of the camera placement.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "client/base/input_state.h"
#include "client/scene/mini_map.h"
#include "kit/gl.h"
#include "kit/graphics2d.h"
#include "kit/window.h"
#include "network/header.h"
#include "tests/support/client_world.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRemote = 48;

// The main scene's managers with the local player and 48 logged-in others.
struct Scene : qln::test::ClientWorld {
  explicit Scene(int remote = kRemote) : remote(remote), map(std::make_unique<MiniMap>(accessor)) {
    world->GetFieldPlayer()->SetModel(L"char:Velloa");
    world->GetFieldPlayer()->PlaceAtRandomStart();
    for (std::uint32_t id = 1; id <= std::uint32_t(remote); ++id) {
      std::string body;
      network::AppendU32(body, id);
      network::AppendU32(body, 1);
      network::AppendU16(body, network::FieldLogin);
      network::AppendU8(body, 1);
      network::AppendU16(body, network::FieldName);
      network::AppendString(body, "user" + std::to_string(id));
      network::AppendU16(body, network::FieldModelName);
      network::AppendString(body, id % 2 ? "char:Velloa" : "char:アンノウン:Tavrine式");
      players->ApplyUpdate(body);
    }
  }

  // New targets 100 units ahead on each one's circle: they keep walking.
  void MoveTargets(int frame) {
    for (std::uint32_t id = 1; id <= std::uint32_t(remote); ++id) {
      const float a = frame * 0.01f + id;
      PlayerPosition p;
      p.x = static_cast<std::int16_t>(std::cos(a) * 300);
      p.z = static_cast<std::int16_t>(std::sin(a) * 300);
      players->UpdatePosition(id, p, 0);
    }
  }

  // A 16 ms frame whatever the bench loop takes.
  void NextFrame() {
    players->Update();
    players->timer()->Set(clock, clock + 16);
    clock += 16;
  }

  int remote;
  std::unique_ptr<MiniMap> map;
  std::int32_t clock = 0;
};

// Works in the run folder, as the client does.
bool Prepare() {
  const char* env = std::getenv("QLN_RUN_DIR");
  const fs::path run = env ? env : QLN_RUN_DIR;
  std::error_code error;
  fs::current_path(run, error);
  return !error && qln::test::UseRunFolderResources(run, run.string());
}

void BM_RosterAndCharactersUpdate(benchmark::State& state) {
  Scene scene;
  int frame = 0;
  for (auto _ : state) {
    if (frame % 30 == 0) scene.MoveTargets(frame);
    scene.NextFrame();
    for (const auto& [id, character] : scene.players->character_manager()->characters()) {
      character->Update();
    }
    ++frame;
  }
}
BENCHMARK(BM_RosterAndCharactersUpdate)->Unit(benchmark::kMicrosecond);

void BM_HandleBurstOfPositions(benchmark::State& state) {
  Scene scene;
  std::vector<network::Command> burst;
  for (int i = 0; i < 1000; ++i) {
    burst.push_back(network::BuildServerPlayerPosition(1 + i % kRemote, i % 600 - 300, -1,
                                                       300 - i % 600, 0, 0));
  }
  for (auto _ : state) {
    for (const auto& command : burst) scene.commands->Handle(command);
  }
  state.SetItemsProcessed(state.iterations() * burst.size());
}
BENCHMARK(BM_HandleBurstOfPositions)->Unit(benchmark::kMicrosecond);

void BM_PlaceCamera(benchmark::State& state) {
  Scene scene;
  WorldView& view = scene.world->world_view();
  for (auto _ : state) view.PlaceCamera();
}
BENCHMARK(BM_PlaceCamera)->Unit(benchmark::kMicrosecond);

// What the main scene's update does without chat box and cards: commands,
// roster, mini map and world (camera control and every character).
void BM_MainSceneUpdate(benchmark::State& state) {
  Scene scene;
  int frame = 0;
  for (auto _ : state) {
    if (frame % 30 == 0) scene.MoveTargets(frame);
    scene.commands->Update();
    InputSnapshot snapshot = InputState::Global().Snapshot();
    scene.NextFrame();
    scene.map->ProcessInput(snapshot);
    scene.map->UpdateLayout();
    scene.world->Update(snapshot);
    ++frame;
  }
}
BENCHMARK(BM_MainSceneUpdate)->Unit(benchmark::kMicrosecond);

// One whole frame in a hidden 800 × 600 window: the update above, then the
// world (sky, stage, characters) and the mini map drawn and finished.
void BM_FrameAt800x600(benchmark::State& state) {
  static const bool window = [] {
    if (!std::getenv("DISPLAY")) return false;
    kit::SetWindowed(true);
    kit::SetWindowVisible(false);
    kit::SetGraphMode(800, 600, 32, 60);
    return kit::Init() == 0;
  }();
  if (!window) return state.SkipWithError("no display");
  Scene scene(static_cast<int>(state.range(0)) - 1);
  scene.map->left = 800 - 140;
  scene.map->width = scene.map->height = 128;
  int frame = 0;
  for (auto _ : state) {
    if (frame % 30 == 0) scene.MoveTargets(frame);
    InputSnapshot snapshot = InputState::Global().Snapshot();
    scene.NextFrame();
    scene.map->UpdateLayout();
    scene.world->Update(snapshot);
    kit::ClearScreen();
    scene.world->Draw();
    scene.map->Draw();
    kit::Flush2D();
    glFinish();
    ++frame;
  }
}
// Characters on the stage, the local one included.
BENCHMARK(BM_FrameAt800x600)->Arg(1)->Arg(48)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!Prepare()) {
    std::fprintf(stderr, "no resources in the run folder %s\n", QLN_RUN_DIR);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
