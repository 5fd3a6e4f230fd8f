// Load time of the default models and frame time of many animated
// characters at 800 x 600. The frame benchmarks need a display (run them
// under xvfb-run -a -s "-screen 0 1280x1024x24").
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kit/camera.h"
#include "kit/model.h"
#include "kit/window.h"
#include "network/text.h"
#include "tools/model_gen/gen_model.h"

namespace {

namespace fs = std::filesystem;

const fs::path kResources = fs::path(QLN_RUN_DIR) / "resources";

// A file that cannot be opened gives an empty string, not an error; Read below turns that into a
// failure.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The client's way in: the model from memory, its motions and texture
// through the read callback.
struct Files {
  std::vector<fs::path> motions;
  // Index of the next motion to hand out. It only grows, so each load needs a fresh Files.
  size_t next = 0;
  fs::path folder;
};

int Read(const wchar_t* name, void** buffer, std::size_t* size, void* data) {
  auto* files = static_cast<Files*>(data);
  fs::path path = files->folder / WideToUtf8(name);
  if (files->next < files->motions.size()) path = files->motions[files->next++];
  // Shared textures (the toon ramps) as the client finds them.
  if (!fs::exists(path)) path = kResources / "textures" / WideToUtf8(name);
  std::string bytes = ReadAll(path);
  if (bytes.empty()) return -1;
  char* copy = new char[bytes.size()];
  std::copy(bytes.begin(), bytes.end(), copy);
  *buffer = copy;
  *size = bytes.size();
  return 0;
}

int Release(void* buffer, void*) {
  delete[] static_cast<char*>(buffer);
  return 0;
}

int LoadCharacter() {
  // Read from disk once and kept for later loads. The motions and texture go through Read each
  // time, so BM_LoadCharacter includes their file access but, after the first load, not the
  // model's own.
  static const std::string image = ReadAll(kResources / model_gen::kHumanoidFile);
  Files files;
  files.folder = kResources / "models/velloa";
  for (const char* m : {"basic_stand.vmd", "basic_walk.vmd", "basic_run.vmd", "basic_wave.vmd"})
    files.motions.push_back(kResources / "motions" / m);
  return kit::LoadModelFromMemory(image.data(), image.size(), Read, Release, &files);
}

void BM_LoadCharacter(benchmark::State& state) {
  for (auto _ : state) {
    const int model = LoadCharacter();
    if (model < 0) state.SkipWithError("load failed");
    // Deleting inside the loop keeps models from piling up, and makes the measured time that of a
    // load plus a delete.
    kit::DeleteModel(model);
  }
}
BENCHMARK(BM_LoadCharacter)->Unit(benchmark::kMillisecond);

void BM_LoadStage(benchmark::State& state) {
  const std::wstring path = (kResources / model_gen::kStageFile).wstring();
  for (auto _ : state) {
    const int model = kit::LoadModel(path);
    if (model < 0) state.SkipWithError("load failed");
    kit::DeleteModel(model);
  }
}
BENCHMARK(BM_LoadStage)->Unit(benchmark::kMillisecond);

// The pose alone: N characters advanced and evaluated (through a frame
// position query) without drawing.
void BM_AnimateOnly(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const int base = LoadCharacter();
  std::vector<int> models, attachments;
  for (int i = 0; i < count; ++i) {
    models.push_back(kit::DuplicateModel(base));
    // Neighbouring copies get different animations, cycling through indexes 0, 1 and 2; the fourth
    // motion is loaded but not attached.
    attachments.push_back(kit::AttachAnimation(models.back(), i % 3));
  }
  float t = 0.0f;
  for (auto _ : state) {
    t += 1.0f;
    for (int i = 0; i < count; ++i) {
      // Each copy runs 3 frames ahead of the one before, wrapped at 16: with t = 1, copy 4 is at
      // 13 and copy 5 is back at 0.
      kit::SetAnimationTime(models[i], attachments[i], std::fmod(t + i * 3.0f, 16.0f));
      benchmark::DoNotOptimize(kit::GetFramePosition(models[i], 0));
    }
  }
  for (int m : models) kit::DeleteModel(m);
  kit::DeleteModel(base);
}
BENCHMARK(BM_AnimateOnly)->Arg(1)->Arg(49)->Unit(benchmark::kMillisecond);

// N duplicates of the default character walking in a grid, each with its own
// phase, drawn and shown every frame. With a second argument of 1 every one
// of them also talks and blinks all the time (a vowel and the blink morph
// change every frame): the worst case of morphs against none at all.
void BM_FrameTime(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool morphs = state.range(1) != 0;
  static const wchar_t* const kFace[] = {L"あ", L"い", L"う", L"え", L"お"};
  kit::SetGraphMode(800, 600, 32, 60);
  kit::SetWindowed(true);
  kit::SetAllowSecondInstance(true);
  if (kit::Init() != 0) {
    state.SkipWithError("no display");
    return;
  }
  const int base = LoadCharacter();
  std::vector<int> models;
  std::vector<int> attachments;
  const int side = static_cast<int>(std::ceil(std::sqrt(count)));
  for (int i = 0; i < count; ++i) {
    const int m = kit::DuplicateModel(base);
    kit::SetModelPosition(m, {(i % side - side / 2.0f) * 14.0f, 0.0f, (i / side) * 14.0f});
    kit::SetModelRotation(m, {0.0f, 3.14159265f, 0.0f});
    models.push_back(m);
    attachments.push_back(kit::AttachAnimation(m, i % 3));
  }
  kit::Camera& camera = kit::MainCamera();
  camera.SetScreenSize(800, 600);
  camera.SetPerspective(1.0471976f);
  camera.SetNearFar(20.0f, 14000.0f);
  const float depth = side * 14.0f;
  camera.SetPositionAndTarget({0.0f, 60.0f + depth * 0.5f, -40.0f - depth * 0.6f}, {0.0f, 15.0f, depth * 0.4f});
  float t = 0.0f;
  for (auto _ : state) {
    kit::ProcessMessages();
    kit::ClearScreen();
    t += 1.0f;  // one animation frame per drawn frame
    for (int i = 0; i < count; ++i) {
      const float total = kit::GetAnimationTotalTime(models[i], attachments[i]);
      kit::SetAnimationTime(models[i], attachments[i], std::fmod(t + i * 3.0f, total));
      if (morphs) {
        const int frame = static_cast<int>(t) + i;
        kit::SetMorphWeight(models[i], kFace[(frame / 6) % 5], 0.0f);
        kit::SetMorphWeight(models[i], kFace[(frame / 6 + 1) % 5], (frame % 6) / 5.0f);
        kit::SetMorphWeight(models[i], L"まばたき", (frame % 9) / 8.0f);
      }
      kit::DrawModel(models[i]);
    }
    kit::Flip();
  }
  state.counters["characters"] = count;
  for (int m : models) kit::DeleteModel(m);
  kit::DeleteModel(base);
  kit::End();
}
BENCHMARK(BM_FrameTime)
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({49, 0})
    ->Args({49, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
