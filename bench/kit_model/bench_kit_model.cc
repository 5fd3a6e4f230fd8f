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

// file parsed by parse (kit::ParseModel or kit::ParseVmd) into a new Data.
template <class Data, class ParseFunction>
std::shared_ptr<Data> Parse(const std::string& file, ParseFunction parse) {
  auto d = std::make_shared<Data>();
  std::string error;
  if (!parse(file.data(), file.size(), *d, error)) throw std::runtime_error(error);
  return d;
}
std::shared_ptr<kit::ModelData> Parse(const std::string& file) {
  return Parse<kit::ModelData>(file, kit::ParseModel);
}
std::shared_ptr<kit::MotionData> ParseMotion(const std::string& name) {
  return Parse<kit::MotionData>(Read("resources/motions/" + name), kit::ParseVmd);
}

// The stage's vertices as the world uses them: scaled by its info "scale" of 20.
std::vector<glm::vec3> StagePositions(const kit::ModelData& stage) {
  std::vector<glm::vec3> p;
  for (const kit::Vertex& v : stage.vertices) p.push_back(v.position * 20.0f);
  return p;
}

const kit::CollisionMesh& Stage() {
  static const kit::CollisionMesh mesh = [] {
    auto m = Parse(StageFile());
    kit::CollisionMesh c;
    c.Build(StagePositions(*m), m->indices);
    return c;
  }();
  return mesh;
}

// Each iteration parses file into a fresh Data.
template <class Data, class ParseFunction>
void ParseEach(benchmark::State& state, const std::string& file, ParseFunction parse) {
  for (auto _ : state) {
    Data d;
    std::string error;
    benchmark::DoNotOptimize(parse(file.data(), file.size(), d, error));
  }
}

void BM_ParseCharacter(benchmark::State& state) {
  ParseEach<kit::ModelData>(state, CharacterFile(), kit::ParseModel);
}
BENCHMARK(BM_ParseCharacter)->Unit(benchmark::kMicrosecond);

void BM_ParseStage(benchmark::State& state) {
  ParseEach<kit::ModelData>(state, StageFile(), kit::ParseModel);
}
BENCHMARK(BM_ParseStage)->Unit(benchmark::kMicrosecond);

void BM_ParseMotion(benchmark::State& state) {
  ParseEach<kit::MotionData>(state, Read("resources/motions/basic_walk.vmd"), kit::ParseVmd);
}
BENCHMARK(BM_ParseMotion)->Unit(benchmark::kMicrosecond);

// One character's pose per frame: the walk and run cross-faded, with IK.
void BM_PoseCharacter(benchmark::State& state) {
  auto data = Parse(CharacterFile());
  auto skeleton = std::make_shared<kit::Skeleton>(data);
  kit::MotionBinding walk(*skeleton, ParseMotion("basic_walk.vmd"));
  kit::MotionBinding run(*skeleton, ParseMotion("basic_run.vmd"));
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
  std::vector<glm::vec3> p = StagePositions(*m);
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
