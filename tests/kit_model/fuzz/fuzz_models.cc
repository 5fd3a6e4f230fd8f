// Feeds one input to all four parsers (each refuses what is not its own
// format early), then poses, morphs (every morph at full weight) and
// collides whatever model parsed, and simulates its rigid bodies for a few
// frames.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kit/animation.h"
#include "kit/collision.h"
#include "kit/model_data.h"
#include "kit/model_physics.h"
#include "kit/morph.h"
#include "kit/pmd_parser.h"
#include "kit/pmx_parser.h"
#include "kit/x_parser.h"

namespace {

void Exercise(kit::ModelData&& model) {
  auto data = std::make_shared<kit::ModelData>(std::move(model));
  auto skeleton = std::make_shared<kit::Skeleton>(data);
  kit::MorphState morphs(data, std::make_shared<kit::MorphTable>(*data));
  for (size_t m = 0; m < data->morphs.size(); ++m) morphs.SetWeight(static_cast<int32_t>(m), 1.0f);
  morphs.Update();
  kit::Pose pose(skeleton);
  pose.Evaluate({}, morphs.BoneOffsets());
  std::vector<glm::vec3> positions;
  for (const kit::Vertex& v : data->vertices) positions.push_back(v.position);
  kit::CollisionMesh mesh;
  mesh.Build(positions, data->indices, 8, 4, 8);
  mesh.TestLine(glm::vec3(-1, 5, -1), glm::vec3(1, -5, 1));
  mesh.TestCapsule(glm::vec3(0, 0, 0), glm::vec3(0, 2, 0), 0.5f);
  if (data->rigid_bodies.empty()) return;
  kit::ModelPhysics physics(data, kit::PhysicsSettings{});
  kit::ModelPlacement placement;
  for (int frame = 0; frame < 4; ++frame) {
    pose.EvaluateBeforePhysics({});
    physics.Update(pose, placement, 1.0f / 60.0f);
    pose.ApplyPhysics(physics.DrivenBones());
    physics.AlignToPose(pose, placement);
    pose.EvaluateAfterPhysics();
    for (const glm::mat4& m : pose.World())
      if (!std::isfinite(m[3][0] + m[3][1] + m[3][2])) __builtin_trap();  // a NaN pose is a fault
    placement.rigid[3][0] += 1.0f;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  {
    kit::ModelData m;
    if (kit::ParsePmd(data, size, m, error)) Exercise(std::move(m));
  }
  {
    kit::ModelData m;
    if (kit::ParsePmx(data, size, m, error)) Exercise(std::move(m));
  }
  {
    kit::ModelData m;
    if (kit::ParseX(data, size, m, error)) Exercise(std::move(m));
  }
  kit::MotionData motion;
  if (kit::ParseVmd(data, size, motion, error)) {
    for (const kit::BoneTrack& t : motion.tracks) kit::SampleTrack(t, 7.5f);
    for (const kit::MorphTrack& t : motion.morph_tracks) kit::SampleMorphTrack(t, 7.5f);
  }
  return 0;
}
