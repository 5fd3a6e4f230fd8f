// The avatar picker with 500 installed characters at 800 x 600: the time
// from opening until every visible model shows its picture (from the
// thumbnail cache, drawn before the runs), and the time of a search over all
// of them. Needs a display: xvfb-run -a -s "-screen 0 1280x1024x24".
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "client/base/input_state.h"
#include "client/base/resource_manager.h"
#include "client/scene/model_picker.h"
#include "kit/font.h"
#include "kit/graphics2d.h"
#include "kit/window.h"

namespace {

namespace fs = std::filesystem;

constexpr int kModels = 500;

// A folder of 500 characters, links to the default model's files with
// names of their own, and a window; made once.
bool Prepare() {
  static int ready = -1;
  if (ready != -1) return ready == 1;
  ready = 0;
  const fs::path run(QLN_RUN_DIR);
  const fs::path dir = fs::temp_directory_path() / ("qln_picker_bench_" + std::to_string(getpid()));
  fs::create_directories(dir / "resources/models");
  // Removed when the benchmarks end.
  static const struct Remove {
    fs::path dir;
    ~Remove() {
      std::error_code ec;
      fs::current_path(dir.parent_path(), ec);
      fs::remove_all(dir, ec);
    }
  } remove{dir};
  fs::current_path(dir);
  fs::create_directory_symlink(run / "resources/fonts", "resources/fonts");
  for (int i = 0; i < kModels; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "m%03d", i);
    const fs::path folder = fs::path("resources/models") / name;
    fs::create_directories(folder);
    std::ofstream(folder / "info.json") << R"({"name": "char:Model )" << name << R"(:Bench式"})";
    for (const char* file : {"velloa.pmx", "velloa_body.bmp"})
      fs::create_symlink(run / "resources/models/velloa" / file, folder / file);
  }
  ResourceManager::RebuildModelTable();
  kit::SetWindowed(true);
  kit::SetGraphMode(800, 600, 32, 60);
  if (kit::Init() != 0) return false;
  kit::RegisterFontFile("resources/fonts/umeplus-p-gothic.ttf");
  // One picture drawn from the model, the same for every entry.
  const ModelCatalog catalog = ModelCatalog::FromModelTable();
  ThumbnailCache cache("cache/thumbnails");
  cache.Get(catalog.entries()[0]);
  while (cache.pending() > 0) cache.Step(50.0);
  for (const CatalogEntry& e : catalog.entries())
    if (!fs::exists(cache.FileOf(e))) fs::copy_file(cache.FileOf(catalog.entries()[0]), cache.FileOf(e));
  ready = 1;
  return true;
}

void Frame(scene::ModelPicker& picker) {
  kit::ProcessMessages();
  InputSnapshot input;
  picker.Update(&input);
  kit::ClearScreen();
  picker.Draw();
  kit::Flip();
}

bool AllVisibleShown(scene::ModelPicker& picker) {
  if (!picker.ready() || picker.shown().empty()) return false;
  for (std::size_t i = 0; i < picker.shown().size(); ++i) {
    if (picker.CellOf(i).width == 0) continue;
    if (picker.thumbnails().Get(picker.catalog().entries()[picker.shown()[i]]) == -1) return false;
  }
  return true;
}

void BM_OpenWithCachedPictures(benchmark::State& state) {
  if (!Prepare()) {
    state.SkipWithError("no window (run under xvfb-run)");
    return;
  }
  int frames = 0;
  for (auto _ : state) {
    scene::ModelPicker picker(nullptr, "cache/thumbnails");
    picker.Open();
    frames = 0;
    do {
      Frame(picker);
      ++frames;
    } while (!AllVisibleShown(picker) && frames < 1000);
  }
  state.counters["frames"] = frames;
}
BENCHMARK(BM_OpenWithCachedPictures)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Search(benchmark::State& state) {
  if (!Prepare()) {
    state.SkipWithError("no window (run under xvfb-run)");
    return;
  }
  scene::ModelPicker picker(nullptr, "cache/thumbnails");
  picker.Open();
  while (!picker.ready()) Frame(picker);
  const std::wstring queries[] = {L"model m4", L"bench", L"m499", L"nothing like it", L""};
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    picker.SetQuery(queries[i++ % 5]);
    found += picker.shown().size();
  }
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_Search)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
