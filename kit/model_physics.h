// Rigid-body physics of one model instance: the model's rigid bodies and
// spring joints in a Bullet world of its own, so characters never collide
// with each other's hair and each can step on its own thread.
//
// Bodies that follow their bone are kinematic and are moved, step by step,
// from where the last frame's pose put them to where this frame's pose puts
// them; the others fall under gravity and pull their bones. The world is in
// world units: the placement (position and rotation) and a uniform scale
// put the model's bodies there, and gravity (model units per second², along
// y) is multiplied by the scale.
//
// Time goes in fixed steps (step_rate a second, 120 by default); the rest of
// a frame carries over to the next. A frame needing more than max_steps
// steps simulates only those (the world slows down instead of spiralling). A
// frame longer than max_frame seconds, a move of the whole model by more
// than its size, a body that turns non-finite or flies off resets every
// body to the pose. Depends on: Bullet (libbullet).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <glm/glm.hpp>

#include "kit/animation.h"
#include "kit/model_data.h"

namespace kit {

struct PhysicsSettings {
  float gravity = -100.0f;
  float step_rate = 120.0f;  // steps a second
  int max_steps = 8;         // per frame
  float max_frame = 0.25f;   // seconds; a longer frame resets
};

// Where the model stands: rotation and position (no scale), and its scale.
struct ModelPlacement {
  glm::mat4 rigid{1.0f};
  float scale = 1.0f;
};

class ModelPhysics {
 public:
  ModelPhysics(std::shared_ptr<const ModelData> data, const PhysicsSettings& settings);
  ~ModelPhysics();
  ModelPhysics(const ModelPhysics&) = delete;
  ModelPhysics& operator=(const ModelPhysics&) = delete;

  size_t BodyCount() const;
  size_t JointCount() const;

  // The next Update resets instead of simulating (a warp).
  void RequestReset() { reset_requested_ = true; }
  // Puts every body where the pose puts it, at rest.
  void Reset(const Pose& pose, const ModelPlacement& placement);
  // Simulates seconds of model time against a pose evaluated up to physics
  // (Pose::EvaluateBeforePhysics) and fills DrivenBones.
  void Update(const Pose& pose, const ModelPlacement& placement, float seconds);
  // After Pose::ApplyPhysics: bodies that turn a bone without moving it go
  // back to where the bone is.
  void AlignToPose(const Pose& pose, const ModelPlacement& placement);
  // The bones the bodies drive, for Pose::ApplyPhysics.
  const std::vector<Pose::PhysicsBone>& DrivenBones() const { return driven_; }

  // What went wrong in the last Update (which then reset the bodies).
  struct Fault {
    size_t body = 0;
    bool non_finite = false;  // else it escaped
  };
  const std::vector<Fault>& Faults() const { return faults_; }
  int StepsTaken() const { return steps_taken_; }  // in the last Update
  // A body's transform in world units (for tools and tests).
  glm::mat4 BodyTransform(size_t body) const;

 private:
  struct World;
  glm::mat4 PosedBody(size_t body, const Pose& pose, const ModelPlacement& placement) const;
  void ReadBack(const ModelPlacement& placement);
  bool CheckBodies(const Pose& pose, const ModelPlacement& placement);

  std::shared_ptr<const ModelData> data_;
  PhysicsSettings settings_;
  std::unique_ptr<World> world_;
  std::vector<glm::mat4> offsets_;       // body relative to its bone at rest
  std::vector<glm::mat4> last_targets_;  // kinematic bodies at the last step
  std::vector<Pose::PhysicsBone> driven_;
  std::vector<int32_t> driving_body_;    // per entry of driven_
  std::vector<Fault> faults_;
  glm::vec3 last_origin_{0.0f};
  float carry_ = 0.0f;
  float size_ = 1.0f;  // the model's extent at rest, model units
  float placed_scale_ = 0.0f;
  int steps_taken_ = 0;
  bool reset_requested_ = true;
};

}  // namespace kit
