// Parsing, pose evaluation and collision against the generated default
// models (the run folder's resources). Run after a build:
//   build/bench/kit_model/bench_kit_model
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <glm/gtc/matrix_transform.hpp>

#include "kit/animation.h"
#include "kit/collision.h"
#include "kit/model_data.h"

namespace {

std::string RunDir() {
  const char* env = std::getenv("QLN_RUN_DIR");
  return env ? env : QLN_RUN_DIR;
}

std::string Read(const std::string& relative) {
  std::ifstream in(RunDir() + "/" + relative, std::ios::binary);
  if (!in) throw std::runtime_error("missing " + relative + " (build qln_default_models first)");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string& CharacterFile() {
  static const std::string f = Read("resources/models/velloa/velloa.pmx");
  return f;
}
const std::string& StageFile() {
  static const std::string f = Read("resources/models/kerorin_town/kerorin_town.pmx");
  return f;
}

std::shared_ptr<kit::ModelData> Parse(const std::string& file) {
  auto m = std::make_shared<kit::ModelData>();
  std::string error;
  if (!kit::ParseModel(file.data(), file.size(), *m, error)) throw std::runtime_error(error);
  return m;
}

// The stage as the world uses it: scaled by its info "scale" of 20.
const kit::CollisionMesh& Stage() {
  static const kit::CollisionMesh mesh = [] {
    auto m = Parse(StageFile());
    std::vector<glm::vec3> p;
    for (const kit::Vertex& v : m->vertices) p.push_back(v.position * 20.0f);
    kit::CollisionMesh c;
    c.Build(p, m->indices);
    return c;
  }();
  return mesh;
}

void BM_ParseCharacter(benchmark::State& state) {
  const std::string& file = CharacterFile();
  for (auto _ : state) {
    kit::ModelData m;
    std::string error;
    benchmark::DoNotOptimize(kit::ParseModel(file.data(), file.size(), m, error));
  }
}
BENCHMARK(BM_ParseCharacter)->Unit(benchmark::kMicrosecond);

void BM_ParseStage(benchmark::State& state) {
  const std::string& file = StageFile();
  for (auto _ : state) {
    kit::ModelData m;
    std::string error;
    benchmark::DoNotOptimize(kit::ParseModel(file.data(), file.size(), m, error));
  }
}
BENCHMARK(BM_ParseStage)->Unit(benchmark::kMicrosecond);

void BM_ParseMotion(benchmark::State& state) {
  const std::string file = Read("resources/motions/basic_walk.vmd");
  for (auto _ : state) {
    kit::MotionData m;
    std::string error;
    benchmark::DoNotOptimize(kit::ParseVmd(file.data(), file.size(), m, error));
  }
}
BENCHMARK(BM_ParseMotion)->Unit(benchmark::kMicrosecond);

// One character's pose per frame: the walk and run cross-faded, with IK.
void BM_PoseCharacter(benchmark::State& state) {
  auto data = Parse(CharacterFile());
  auto skeleton = std::make_shared<kit::Skeleton>(data);
  auto motion = [](const char* name) {
    std::string file = Read(std::string("resources/motions/") + name);
    auto m = std::make_shared<kit::MotionData>();
    std::string error;
    if (!kit::ParseVmd(file.data(), file.size(), *m, error)) throw std::runtime_error(error);
    return m;
  };
  kit::MotionBinding walk(*skeleton, motion("basic_walk.vmd"));
  kit::MotionBinding run(*skeleton, motion("basic_run.vmd"));
  kit::Pose pose(skeleton);
  float frame = 0.0f;
  for (auto _ : state) {
    frame = frame + 1.0f > walk.FrameCount() ? 0.0f : frame + 1.0f;
    kit::PoseLayer layers[] = {{&walk, frame, 0.5f}, {&run, frame, 0.5f}};
    pose.Evaluate(layers);
    benchmark::DoNotOptimize(pose.Skinning().data());
  }
}
BENCHMARK(BM_PoseCharacter)->Unit(benchmark::kMicrosecond);

void BM_BuildStageCollision(benchmark::State& state) {
  auto m = Parse(StageFile());
  std::vector<glm::vec3> p;
  for (const kit::Vertex& v : m->vertices) p.push_back(v.position * 20.0f);
  for (auto _ : state) {
    kit::CollisionMesh c;
    c.Build(p, m->indices);
    benchmark::DoNotOptimize(c.Triangles().data());
  }
}
BENCHMARK(BM_BuildStageCollision)->Unit(benchmark::kMillisecond);

// A floor probe as the movement step makes it: short and vertical.
void BM_LineTestFloorProbe(benchmark::State& state) {
  const kit::CollisionMesh& stage = Stage();
  float x = -100.0f;
  int64_t hits = 0;
  for (auto _ : state) {
    x = x > 100.0f ? -100.0f : x + 1.7f;
    hits += stage.TestLine({x, 16.0f, x * 0.5f}, {x, -160.0f, x * 0.5f}).hit;
  }
  state.counters["hit_rate"] = benchmark::Counter(static_cast<double>(hits) / state.iterations());
}
BENCHMARK(BM_LineTestFloorProbe)->Unit(benchmark::kMicrosecond);

// The camera's line from the look-at point to the camera, 140 units long.
void BM_LineTestCamera(benchmark::State& state) {
  const kit::CollisionMesh& stage = Stage();
  float a = 0.0f;
  int64_t hits = 0;
  for (auto _ : state) {
    a += 0.05f;
    glm::vec3 t(std::sin(a * 0.1f) * 300, 20.0f, 0.0f);
    hits += stage.TestLine(t, t + glm::vec3(std::sin(a) * 130, 50, std::cos(a) * 130)).hit;
  }
  state.counters["hit_rate"] = benchmark::Counter(static_cast<double>(hits) / state.iterations());
}
BENCHMARK(BM_LineTestCamera)->Unit(benchmark::kMicrosecond);

// The wall capsule of the movement step: radius 0.4 × 20, from one height
// unit above the feet to just below the head.
void BM_CapsuleTest(benchmark::State& state) {
  const kit::CollisionMesh& stage = Stage();
  float x = -400.0f;
  int64_t found = 0;
  for (auto _ : state) {
    x = x > 400.0f ? -400.0f : x + 1.3f;
    glm::vec3 p(x, 0.0f, x * 0.7f);
    found += stage.TestCapsule(p + glm::vec3(0, 20, 0), p + glm::vec3(0, 29.6f, 0), 8.0f).size();
  }
  state.counters["triangles"] = benchmark::Counter(static_cast<double>(found) / state.iterations());
}
BENCHMARK(BM_CapsuleTest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
