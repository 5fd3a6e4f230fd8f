// Bone motions and pose evaluation: VMD keyframes with their Bézier
// interpolation, blending of several motions by weight, PMX append (grant)
// bones, CCD IK with the formats' angle limits, and the bone matrices the
// skinning needs. Motions are bound to bones by name, so a standard MMD
// motion drives any model with the standard bone names.
//
// Ownership: ModelData and MotionData are shared read-only; a Skeleton is
// made once per model data, a MotionBinding once per (skeleton, motion);
// every drawn model instance owns its Pose. Rigid bodies are simulated
// elsewhere (kit/model_physics.h) and handed in between the two halves of an
// evaluation. Face (morph) tracks are bound here and applied by kit/morph.h;
// camera tracks of VMD files are not applied.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "kit/model_data.h"

namespace kit {

// Animation time: 30 animation frames per second.
constexpr float kFramesPerSecond = 30.0f;

// A VMD interpolation curve: a cubic Bézier from (0,0) to (1,1) with control
// points (x1,y1) and (x2,y2), given as 0 … 127. Returns y for the x = t.
float BezierValue(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2, float t);

struct BoneKey {
  uint32_t frame = 0;
  glm::vec3 translation{0.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  // Curves for x, y, z translation and rotation: {x1, y1, x2, y2} each,
  // applied between the previous key and this one.
  uint8_t curve[4][4] = {{20, 20, 107, 107},
                         {20, 20, 107, 107},
                         {20, 20, 107, 107},
                         {20, 20, 107, 107}};
};

struct BoneTrack {
  std::string bone_name;       // UTF-8
  std::vector<BoneKey> keys;   // sorted by frame, one key per frame
};

struct BoneSample {
  glm::vec3 translation{0.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
};

// Samples a track at a (fractional) frame: held before the first and after
// the last key. An empty track gives the rest pose.
BoneSample SampleTrack(const BoneTrack& track, float frame);

// A VMD face key: a morph's weight at a frame, linear between keys.
struct MorphKey {
  uint32_t frame = 0;
  float weight = 0.0f;
};

struct MorphTrack {
  std::string morph_name;      // UTF-8
  std::vector<MorphKey> keys;  // sorted by frame, one key per frame
};

// Samples a face track: held before the first and after the last key; 0
// for an empty track.
float SampleMorphTrack(const MorphTrack& track, float frame);

struct MotionData {
  std::string model_name;   // the model the motion was made for (UTF-8)
  std::vector<BoneTrack> tracks;
  std::vector<MorphTrack> morph_tracks;
  uint32_t morph_key_count = 0;
  // The last key frame of any bone or face track; the motion's total time.
  float FrameCount() const;
};

// Parses a VMD file image; false with a one-line error on a malformed file.
bool ParseVmd(const void* data, size_t size, MotionData& out,
              std::string& error);

// The per-model half of pose evaluation: transform order, inverse bind
// matrices, bone lookup by name.
class Skeleton {
 public:
  explicit Skeleton(std::shared_ptr<const ModelData> data);

  const ModelData& Data() const { return *data_; }
  size_t BoneCount() const { return data_->bones.size(); }
  int32_t FindBone(const std::string& name) const;
  // Bones in the order they are transformed (layer, after physics, index).
  const std::vector<int32_t>& Order() const { return order_; }
  // Bones with every parent before its children.
  const std::vector<int32_t>& ParentFirst() const { return parent_first_; }
  const std::vector<glm::mat4>& RestWorld() const { return rest_world_; }
  const std::vector<glm::mat4>& InverseBind() const { return inverse_bind_; }
  const std::vector<std::vector<int32_t>>& Children() const { return children_; }

 private:
  std::shared_ptr<const ModelData> data_;
  std::unordered_map<std::string, int32_t> by_name_;
  std::vector<int32_t> order_;
  std::vector<int32_t> parent_first_;
  std::vector<glm::mat4> rest_world_;
  std::vector<glm::mat4> inverse_bind_;
  std::vector<std::vector<int32_t>> children_;
};

// A motion's tracks matched to one skeleton's bones by name.
class MotionBinding {
 public:
  MotionBinding(const Skeleton& skeleton, std::shared_ptr<const MotionData> motion);

  const MotionData& Motion() const { return *motion_; }
  float FrameCount() const { return frame_count_; }
  // The track for a bone, or nullptr when the motion does not move it.
  const BoneTrack* TrackFor(int32_t bone) const {
    return bone >= 0 && static_cast<size_t>(bone) < tracks_.size() ? tracks_[bone] : nullptr;
  }
  // The face tracks that name a morph of the model, with the morph's index.
  const std::vector<std::pair<int32_t, const MorphTrack*>>& MorphTracks() const { return morph_tracks_; }

 private:
  std::shared_ptr<const MotionData> motion_;
  std::vector<const BoneTrack*> tracks_;
  std::vector<std::pair<int32_t, const MorphTrack*>> morph_tracks_;
  float frame_count_ = 0.0f;
};

// One attached motion in a pose: its time in animation frames and its weight.
struct PoseLayer {
  const MotionBinding* motion = nullptr;
  float frame = 0.0f;
  float weight = 1.0f;
};

// A model instance's pose. Weights mix the layers: when they sum to 1 or more
// they are normalised; a smaller sum leaves the rest of the weight to the
// rest pose. A bone that a layer's motion does not move counts as at rest in
// that layer.
class Pose {
 public:
  explicit Pose(std::shared_ptr<const Skeleton> skeleton);

  // Rest pose: every bone at its rest transform.
  void Reset();
  // Samples and mixes the layers, applies append bones and IK, and updates
  // the world and skinning matrices. bone_morphs, when given, holds one
  // translation and rotation per bone that bone morphs add to the motion.
  void Evaluate(std::span<const PoseLayer> layers,
                const std::vector<BoneSample>* bone_morphs = nullptr);
  // Evaluate in the two halves a simulation goes between: first every bone
  // but those the format transforms after physics; then, after ApplyPhysics,
  // the after-physics bones with their append and IK, and the skinning.
  void EvaluateBeforePhysics(std::span<const PoseLayer> layers,
                             const std::vector<BoneSample>* bone_morphs = nullptr);
  void EvaluateAfterPhysics();
  // Bones driven by rigid bodies: each gets the given model-space transform
  // (with keep_position, only its rotation; it keeps the position its parent
  // gives it), and the bones below them follow.
  struct PhysicsBone {
    int32_t bone = -1;
    glm::mat4 world{1.0f};
    bool keep_position = false;
  };
  void ApplyPhysics(std::span<const PhysicsBone> bones);

  const Skeleton& GetSkeleton() const { return *skeleton_; }
  // Bone transforms in model space.
  const std::vector<glm::mat4>& World() const { return world_; }
  // World × inverse bind: what the vertex shader multiplies rest vertices by.
  const std::vector<glm::mat4>& Skinning() const { return skinning_; }
  // A bone's transform relative to its parent in the current pose.
  glm::mat4 Local(int32_t bone) const;
  glm::vec3 BonePosition(int32_t bone) const;

 private:
  glm::quat Rotation(int32_t bone) const;
  void UpdateLocal(int32_t bone);
  void UpdateWorld(int32_t bone);
  void UpdateSubtree(int32_t bone);
  void ApplyAppend(int32_t bone);
  void SolveIk(int32_t ik_bone);

  std::shared_ptr<const Skeleton> skeleton_;
  std::vector<glm::vec3> translation_;   // motion translation per bone
  std::vector<glm::quat> rotation_;      // motion rotation per bone
  std::vector<glm::quat> ik_rotation_;   // added by IK
  std::vector<glm::vec3> append_translation_;
  std::vector<glm::quat> append_rotation_;
  std::vector<glm::mat4> local_;
  std::vector<glm::mat4> world_;
  std::vector<glm::mat4> skinning_;
  std::vector<uint8_t> physics_driven_;  // set by ApplyPhysics until the next evaluation
};

}  // namespace kit
