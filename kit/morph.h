// Morphs of PMX and PMD models: the weights of one model instance (set by
// name, and from the face tracks of its attached motions) and what they add
// up to: vertex position and UV offsets for the skinning, per-material
// colours, and bone translations and rotations for the pose.
//
// Only active morphs (weight not 0) cost anything: the results are remade
// when a weight changes, and only the offsets of active morphs are visited.
// Group morphs pass their weight, times each member's factor, to their
// members. Flip and impulse morphs do nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/glm.hpp>

#include "kit/animation.h"
#include "kit/model_data.h"

namespace kit {

// A material as drawn: its own values with the material morphs applied.
// Texture, sphere and toon colours become colour × mul + add.
struct MaterialLook {
  glm::vec4 diffuse{1.0f};
  glm::vec3 specular{0.0f};
  float specular_power = 0.0f;
  glm::vec3 ambient{0.0f};
  glm::vec4 edge_color{0.0f, 0.0f, 0.0f, 1.0f};
  float edge_size = 0.0f;
  glm::vec4 texture_mul{1.0f}, texture_add{0.0f};
  glm::vec4 sphere_mul{1.0f}, sphere_add{0.0f};
  glm::vec4 toon_mul{1.0f}, toon_add{0.0f};
};
MaterialLook LookOf(const Material& material);

// Per model, shared by its instances: morphs by name, and the vertices any
// vertex or UV morph moves, numbered 0 … SlotCount()-1 ("slots"), so that
// per-instance offsets cover only those.
class MorphTable {
 public:
  explicit MorphTable(const ModelData& data);

  // -1 when the model has no morph of that name.
  int32_t Find(const std::string& name) const;
  // One per vertex: its slot, or -1 when no morph moves it.
  const std::vector<int32_t>& Slots() const { return slot_of_; }
  size_t SlotCount() const { return slot_count_; }

 private:
  std::unordered_map<std::string, int32_t> by_name_;
  std::vector<int32_t> slot_of_;
  size_t slot_count_ = 0;
};

class MorphState {
 public:
  MorphState(std::shared_ptr<const ModelData> data, std::shared_ptr<const MorphTable> table);

  // A weight set by the program; added to what the motions give.
  void SetWeight(int32_t morph, float weight);
  float Weight(int32_t morph) const;
  // The face tracks of the layers, mixed by the layers' weights as the pose
  // mixes bones (a layer without a morph's track gives it 0).
  void SetMotionWeights(std::span<const PoseLayer> layers);
  // Remakes the results when a weight changed since the last call.
  void Update();

  // Two texels per slot: (position offset, 0) and (UV offset, first
  // additional UV offset); all zero when no vertex or UV morph is active.
  const std::vector<glm::vec4>& VertexOffsets() const { return vertex_offsets_; }
  bool HasVertexOffsets() const { return has_vertex_offsets_; }
  // Changes whenever VertexOffsets changes, so a copy on the GPU knows when
  // to follow.
  uint64_t VertexRevision() const { return vertex_revision_; }
  // One per material; nullptr when no material morph is active.
  const std::vector<MaterialLook>* Looks() const { return has_looks_ ? &looks_ : nullptr; }
  // One per bone; nullptr when no bone morph is active.
  const std::vector<BoneSample>* BoneOffsets() const { return has_bones_ ? &bone_offsets_ : nullptr; }

 private:
  void Apply(int32_t morph, float weight);

  std::shared_ptr<const ModelData> data_;
  std::shared_ptr<const MorphTable> table_;
  std::vector<float> set_;      // by the program
  std::vector<float> motion_;   // by the face tracks
  std::vector<float> effective_;
  bool dirty_ = false;

  std::vector<glm::vec4> vertex_offsets_;
  std::vector<int32_t> touched_;  // slots written by the last update
  bool has_vertex_offsets_ = false;
  uint64_t vertex_revision_ = 0;
  std::vector<MaterialLook> looks_;
  std::vector<MaterialLook> add_;  // the add morphs' sums, before they join looks_
  bool has_looks_ = false;
  std::vector<BoneSample> bone_offsets_;
  bool has_bones_ = false;
};

}  // namespace kit
