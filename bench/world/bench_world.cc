// Model loading through the resource manager, the local player's movement
// step and the remote characters' update, on the generated default models
// (the run folder's resources). CPU only, nothing is drawn. Run after a build:
//   build/bench/world/bench_world
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "client/base/resource_manager.h"
#include "client/world/field_player.h"
#include "client/world/player_character.h"
#include "client/world/stage.h"
#include "kit/model.h"
#include "network/text.h"

namespace {

namespace fs = std::filesystem;

// BM_LoadModelFresh uses 50 folders a run, so eight runs fit in 400.
constexpr int kFreshModels = 400;

fs::path RunDir() {
  const char* env = std::getenv("QLN_RUN_DIR");
  return fs::absolute(env ? env : QLN_RUN_DIR);
}

// A working folder with the run folder's resources, plus kFreshModels model
// folders that share the character's files: each is loaded fresh once.
class Folder {
 public:
  Folder() {
    // The process id keeps two runs at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("qln_bench_world_" + std::to_string(::getpid()));
    const fs::path run = RunDir() / "resources";
    fs::create_directories(dir_ / "resources/models");
    fs::create_directory_symlink(run / "motions", dir_ / "resources/motions");
    for (const char* model : {"velloa", "tavrine_unknown", "kerorin_town", "skydome_cumulus"}) {
      fs::create_directory_symlink(run / "models" / model, dir_ / "resources/models" / model);
    }
    // Every folder links to the same model and texture but gets its own info.json, named "fresh:0"
    // to "fresh:399", the names BM_LoadModelFresh asks for.
    for (int i = 0; i < kFreshModels; ++i) {
      const fs::path folder = dir_ / "resources/models" / ("fresh_" + std::to_string(i));
      fs::create_directory(folder);
      fs::create_symlink(run / "models/velloa/velloa.pmx", folder / "velloa.pmx");
      fs::create_symlink(run / "models/velloa/velloa_body.bmp", folder / "velloa_body.bmp");
      std::ofstream(folder / "info.json")
          << "{\"name\": \"fresh:" << i << "\", \"character\": {\"motions\": {"
          << "\"stand\": \"basic_stand.vmd\", \"walk\": \"basic_walk.vmd\", "
          << "\"run\": \"basic_run.vmd\"}}}";
    }
    // The rebuild comes last, once the links and info files exist and the working directory has
    // moved here.
    fs::current_path(dir_);
    ResourceManager::RebuildModelTable();
  }
  // Leaves the folder before deleting it. The links are removed as links, so the run folder's
  // models stay, and the error codes keep a failed cleanup from throwing out of the destructor.
  ~Folder() {
    std::error_code ec;
    fs::current_path(RunDir(), ec);
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
};

// Built on first use, shared by the benchmarks, and destroyed at normal process exit, which
// removes the folder.
Folder& Resources() {
  static Folder folder;
  return folder;
}

void BM_LoadModelCached(benchmark::State& state) {
  Resources();
  // One load ahead of the loop keeps first-time costs out of the timings.
  kit::DeleteModel(ResourceManager::LoadModel(L"char:Velloa", false).handle);
  for (auto _ : state) {
    const ModelHandle model = ResourceManager::LoadModel(L"char:Velloa", false);
    benchmark::DoNotOptimize(model.handle);
    state.PauseTiming();
    kit::DeleteModel(model.handle);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoadModelCached);

void BM_LoadModelFresh(benchmark::State& state) {
  Resources();
  // Static because the function may run more than once: the index carries on, so no folder is
  // loaded twice.
  static int next = 0;
  for (auto _ : state) {
    if (next >= kFreshModels) {
      state.SkipWithError("out of fresh model folders");
      break;
    }
    const ModelHandle model =
        ResourceManager::LoadModel(Utf8ToWide("fresh:" + std::to_string(next++)), false);
    benchmark::DoNotOptimize(model.handle);
  }
}
// The count is fixed because the library would otherwise choose it by elapsed time and could use
// up the folders.
BENCHMARK(BM_LoadModelFresh)->Iterations(50)->Unit(benchmark::kMillisecond);

// A player running on open ground; every step starts from the same state.
void BM_MovementStep(benchmark::State& state) {
  Resources();
  auto stage = std::make_shared<Stage>(L"stage:ケロリン町");
  auto timer = std::make_shared<Timer>();
  CharacterState character;
  FieldPlayer player(&character, stage, timer);
  player.SetModel(L"char:Velloa");
  InputSnapshot input;
  input.keys[0x11] = 1;  // W
  player.set_input(input);
  // Three frames run untimed, at 0-16, 16-32 and 32-48 ms. The timer then stays at the last one,
  // so each timed Move sees the same frame interval.
  for (int i = 0; i < 3; ++i) {
    timer->Set(i * 16, i * 16 + 16);
    player.Update();
  }
  for (auto _ : state) {
    player.Move();
    benchmark::DoNotOptimize(player.position());
  }
}
BENCHMARK(BM_MovementStep);

// 48 remote players walking circles of different sizes round the square.
void BM_RemoteCharacters48(benchmark::State& state) {
  Resources();
  auto stage = std::make_shared<Stage>(L"stage:ケロリン町");
  auto timer = std::make_shared<Timer>();
  // Sized once, since the characters are given pointers to the elements and growing the vector
  // would invalidate them.
  std::vector<CharacterState> states(48);
  std::vector<std::unique_ptr<PlayerCharacter>> characters;
  for (int i = 0; i < 48; ++i) {
    states[i].id = i + 1;
    states[i].model = ResourceManager::LoadModel(i % 2 ? L"char:Velloa" : L"char", false);
    characters.push_back(std::make_unique<PlayerCharacter>(&states[i], stage, timer));
  }
  int now = 0;
  for (auto _ : state) {
    timer->Set(now, now + 16);
    now += 16;
    const float t = now / 1000.0f;
    for (int i = 0; i < 48; ++i) {
      // Radii run from 40 to 510 at half a radian per second, so the targets move at 20 to 255
      // units per second; adding i to the angle spreads them round the circles.
      const float radius = 40.0f + 10.0f * i;
      states[i].target = glm::vec3(radius * std::cos(t * 0.5f + i), 0.0f, radius * std::sin(t * 0.5f + i));
      characters[i]->Update();
    }
  }
}
BENCHMARK(BM_RemoteCharacters48)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
