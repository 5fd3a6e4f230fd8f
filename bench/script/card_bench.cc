// Costs of cards: loading 20 cards (time and resident memory per card), one
// frame of input, update and drawing for 20 cards with boards, one JSON
// message delivered to 20 cards, the once-a-second storage check of 20
// cards whose storage of 100 entries has not changed, and reloading: one
// card of 20 (the frame it takes), and F12 when nothing changed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "client/base/input_state.h"
#include "client/cards/card_manager.h"
#include "client/managers/manager_accessor.h"
#include "kit/window.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCards = 20;
const std::string kRunDir = QLN_RUN_DIR;

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A working folder with the run folder's resources and 20 cards, each with
// a board holding a list of 20 labels and a JSON handler; entered once.
const fs::path& Folder() {
  static const fs::path folder = [] {
    char name[] = "/tmp/qln_card_bench_XXXXXX";
    const fs::path path = mkdtemp(name);
    fs::create_directory_symlink(kRunDir + "/resources", path / "resources");
    for (int i = 0; i < kCards; ++i) {
      const fs::path card = path / "cards" / ("card" + std::to_string(i));
      fs::create_directories(card);
      std::ofstream(card / "main.js")
          << "/***MetaData***\n{\"name\": \"card" << i << "\"}\n***MetaData***/\n"
          << "Card.board.left = " << 12 + 30 * i << ";\n"
          << "var list = new UI.List({docking: 15});\n"
             "for (var i = 0; i < 20; ++i) list.addItem(new UI.Label({text: 'line ' + i,"
             " bgcolor: '#00000000', docking: 6}));\n"
             "Card.board.addChild(list);\n"
             "var received = 0;\n"
             "Network.onReceiveJSON = function (info, data) { received += data.n; };\n";
    }
    fs::current_path(path);
    // A hidden window, so drawing reaches the renderer as in the client.
    kit::SetWindowVisible(false);
    kit::SetGraphMode(800, 600, 32, 60);
    kit::Init();
    return path;
  }();
  return folder;
}

std::shared_ptr<CardManager> LoadCards() {
  auto manager = std::make_shared<CardManager>(std::make_shared<ManagerAccessor>(), "cards",
                                               kRunDir + "/resources/js");
  manager->Load();
  return manager;
}

void BM_Load20Cards(benchmark::State& state) {
  Folder();
  size_t grown = 0;
  for (auto _ : state) {
    const size_t before = ResidentBytes();
    auto manager = LoadCards();
    grown += ResidentBytes() - before;
    state.PauseTiming();
    manager.reset();
    state.ResumeTiming();
  }
  state.counters["MB_per_card"] =
      static_cast<double>(grown) / state.iterations() / kCards / (1 << 20);
}
BENCHMARK(BM_Load20Cards)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_Frame20Cards(benchmark::State& state) {
  Folder();
  auto manager = LoadCards();
  InputState::Global().Apply(RawInput());
  for (auto _ : state) {
    InputSnapshot input = InputState::Global().Snapshot();
    manager->ProcessInput(&input);
    manager->Update();
    if (kit::IsInitialized()) kit::ClearScreen();
    manager->Draw();
  }
}
BENCHMARK(BM_Frame20Cards)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_JSONEventTo20Cards(benchmark::State& state) {
  Folder();
  auto manager = LoadCards();
  const std::string info = "{\"id\":\"12\",\"time\":\"2026-12-22T09:00:00\"}";
  for (auto _ : state) manager->OnReceiveJSON(info, "{\"type\":\"chat\",\"n\":1}");
}
BENCHMARK(BM_JSONEventTo20Cards)->Unit(benchmark::kMicrosecond)->Repetitions(5)
    ->ReportAggregatesOnly();

// The work of one storage check: a serialisation per card and a compare
// with what its file holds. Nothing is written, as nothing changed.
void BM_StorageCheck20Cards(benchmark::State& state) {
  Folder();
  auto manager = LoadCards();
  for (const CardPtr& card : manager->cards()) {
    card->environment().Execute(card->environment().Evaluate(
        "for (var i = 0; i < 100; ++i) Card.storage['key' + i] = 'value ' + i * 1.5;", "fill",
        nullptr));
    card->SaveStorage();
  }
  for (auto _ : state) {
    for (const CardPtr& card : manager->cards()) card->SaveStorage();
  }
}
BENCHMARK(BM_StorageCheck20Cards)->Unit(benchmark::kMicrosecond)->Repetitions(5)
    ->ReportAggregatesOnly();

// What the frame of a reload costs: onClose and the storage saved, a fresh
// environment, qln.js and main.js run again.
void BM_ReloadOneOf20Cards(benchmark::State& state) {
  Folder();
  auto manager = LoadCards();
  for (auto _ : state) manager->Reload("card7");
}
BENCHMARK(BM_ReloadOneOf20Cards)->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->ReportAggregatesOnly();

// F12 with nothing changed: every main.js's time is read, the folder listed.
void BM_ReloadChangedWithNothingChanged(benchmark::State& state) {
  Folder();
  auto manager = LoadCards();
  for (auto _ : state) manager->ReloadChanged();
}
BENCHMARK(BM_ReloadChangedWithNothingChanged)->Unit(benchmark::kMicrosecond)->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace
