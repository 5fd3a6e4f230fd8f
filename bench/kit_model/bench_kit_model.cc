// Parsing, pose evaluation, collision and rigid-body physics against the
// generated default models (the run folder's resources). Run after a build:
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
#include "kit/model.h"
#include "kit/model_data.h"
#include "kit/model_physics.h"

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

// One character's physics per rendered frame (1/60 s) on one thread: the
// default character (44 bodies, 52 joints) under the run motion, running
// forward and turning as a client moves it, at 60, 120 and 240 steps a
// second. "hair_error" is how far (model units, mean over the run) its
// back-hair tip strays from where a 960-step simulation puts it.
struct Runner {
  std::shared_ptr<kit::ModelData> data = Parse(CharacterFile());
  std::shared_ptr<kit::Skeleton> skeleton = std::make_shared<kit::Skeleton>(data);
  std::shared_ptr<kit::MotionData> motion = ParseMotion("basic_run.vmd");
  kit::MotionBinding binding{*skeleton, motion};
  kit::Pose pose{skeleton};
  kit::ModelPhysics physics;
  kit::ModelPlacement placement;
  int frame = 0;
  int32_t tip = skeleton->FindBone("後髪4");

  static kit::PhysicsSettings At(float rate) {
    kit::PhysicsSettings s;
    s.step_rate = rate;
    s.max_steps = 64;
    return s;
  }
  explicit Runner(float rate) : physics(data, At(rate)) {}
  glm::vec3 Frame() {
    // Two seconds of running ahead, then a half turn in a third of a second.
    placement.rigid = glm::translate(placement.rigid, {0, 0, -1.3f});
    if (frame % 140 >= 120) placement.rigid = glm::rotate(placement.rigid, 3.14159f / 20, glm::vec3(0, 1, 0));
    kit::PoseLayer layer{&binding, std::fmod(frame * 0.5f, binding.FrameCount()), 1.0f};
    pose.EvaluateBeforePhysics(std::span<const kit::PoseLayer>(&layer, 1));
    physics.Update(pose, placement, 1.0f / 60.0f);
    pose.ApplyPhysics(physics.DrivenBones());
    physics.AlignToPose(pose, placement);
    pose.EvaluateAfterPhysics();
    ++frame;
    return pose.BonePosition(tip);
  }
};

void BM_PhysicsCharacterFrame(benchmark::State& state) {
  const float rate = static_cast<float>(state.range(0));
  Runner runner(rate), reference(960.0f);
  double error = 0.0;
  int compared = 0;
  for (int i = 0; i < 600; ++i) {
    error += glm::distance(runner.Frame(), reference.Frame());
    ++compared;
  }
  for (auto _ : state) benchmark::DoNotOptimize(runner.Frame());
  state.counters["hair_error"] = error / compared;
  state.counters["bodies"] = static_cast<double>(runner.data->rigid_bodies.size());
}
BENCHMARK(BM_PhysicsCharacterFrame)->Arg(60)->Arg(120)->Arg(240)->Unit(benchmark::kMillisecond);

// Many characters' physics per frame through the kit, spread over its worker
// pool: the wall time of one UpdateModelPhysics for N duplicates.
void BM_PhysicsCrowdFrame(benchmark::State& state) {
  const std::string& file = CharacterFile();
  static const int base = kit::LoadModelFromMemory(file.data(), file.size(), nullptr, nullptr, nullptr);
  std::vector<int> models;
  for (int i = 0; i < state.range(0); ++i) models.push_back(kit::DuplicateModel(base));
  float z = 0.0f;
  for (auto _ : state) {
    z -= 1.3f;
    for (size_t i = 0; i < models.size(); ++i) kit::SetModelPosition(models[i], glm::vec3(40.0f * i, 0, z));
    kit::UpdateModelPhysics(models, 1.0f / 60.0f);
  }
  for (int m : models) kit::DeleteModel(m);
}
BENCHMARK(BM_PhysicsCrowdFrame)->Arg(1)->Arg(16)->Arg(49)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
