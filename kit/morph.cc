/*
 * Turns morph weights into summed vertex, UV, material and bone offsets. MorphTable gives each
 * vertex that a morph moves a slot, and MorphState sizes its offset array by those slots.
 * SetWeight and SetMotionWeights fill two separate weight arrays and mark the state dirty when a
 * value differs. Update then adds the arrays, spreads group weights, clears the old results and
 * calls Apply for each active morph, so the results follow a new weight only after Update has run.
 */
#include "kit/morph.h"

#include <algorithm>

namespace kit {

namespace {

// This constructor takes w first, so the value is the identity.
const glm::quat kNoRotation(1.0f, 0.0f, 0.0f, 0.0f);

// Start of the add morphs' sums. The fields set here have defaults other than zero in
// MaterialLook, which would leak into the result; the rest already start at 0.
MaterialLook ZeroLook() {
  MaterialLook z;
  z.diffuse = glm::vec4(0.0f);
  z.edge_color = glm::vec4(0.0f);
  z.texture_mul = z.sphere_mul = z.toon_mul = glm::vec4(0.0f);
  return z;
}

template <typename T>
T Toward(const T& offset, float weight) {
  // Weight 0 gives the neutral factor 1, weight 1 the offset itself: 0.5 at weight 0.5 gives 1 +
  // (0.5 - 1) * 0.5 = 0.75.
  return T(1.0f) + (offset - T(1.0f)) * weight;
}

}  // namespace

MaterialLook LookOf(const Material& m) {
  MaterialLook look;
  look.diffuse = m.diffuse;
  look.specular = m.specular;
  look.specular_power = m.specular_power;
  look.ambient = m.ambient;
  look.edge_color = m.edge_color;
  look.edge_size = m.edge_size;
  return look;
}

MorphTable::MorphTable(const ModelData& data) : slot_of_(data.vertices.size(), -1) {
  // emplace keeps the entry already there, so of two morphs with one name Find returns the
  // earlier.
  for (size_t i = 0; i < data.morphs.size(); ++i) by_name_.emplace(data.morphs[i].name, static_cast<int32_t>(i));
  auto take = [this](uint32_t vertex) {
    // A vertex moved by several morphs keeps its first slot, so their offsets add up in one place.
    if (slot_of_[vertex] < 0) slot_of_[vertex] = static_cast<int32_t>(slot_count_++);
  };
  for (const Morph& m : data.morphs) {
    for (const VertexMorphOffset& o : m.vertex) take(o.vertex);
    for (const UvMorphOffset& o : m.uv) take(o.vertex);
  }
}

int32_t MorphTable::Find(const std::string& name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? -1 : it->second;
}

MorphState::MorphState(std::shared_ptr<const ModelData> data, std::shared_ptr<const MorphTable> table)
    : data_(std::move(data)), table_(std::move(table)) {
  const size_t n = data_->morphs.size();
  set_.assign(n, 0.0f);
  motion_.assign(n, 0.0f);
  effective_.assign(n, 0.0f);
  vertex_offsets_.assign(table_->SlotCount() * 2, glm::vec4(0.0f));
}

void MorphState::SetWeight(int32_t morph, float weight) {
  if (morph < 0 || static_cast<size_t>(morph) >= set_.size() || set_[morph] == weight) return;
  set_[morph] = weight;
  dirty_ = true;
}

float MorphState::Weight(int32_t morph) const {
  return morph >= 0 && static_cast<size_t>(morph) < set_.size() ? set_[morph] : 0.0f;
}

void MorphState::SetMotionWeights(std::span<const PoseLayer> layers) {
  float total = 0.0f;
  for (const PoseLayer& l : layers)
    if (l.motion) total += std::max(l.weight, 0.0f);
  // Weights summing to 1 or less stay as they are, so a lone layer at 0.3 gives a partial face;
  // larger sums are scaled down, 1 and 3 becoming 0.25 and 0.75.
  const float divisor = std::max(total, 1.0f);
  // Most motions have no face tracks: then nothing is touched at all.
  bool any = false;
  for (const PoseLayer& l : layers) any = any || (l.motion && !l.motion->MorphTracks().empty());
  if (!any) {
    if (std::any_of(motion_.begin(), motion_.end(), [](float w) { return w != 0.0f; })) {
      std::fill(motion_.begin(), motion_.end(), 0.0f);
      dirty_ = true;
    }
    return;
  }
  std::vector<float> mixed(motion_.size(), 0.0f);
  for (const PoseLayer& l : layers) {
    const float w = std::max(l.weight, 0.0f);
    if (!l.motion || w == 0.0f) continue;
    for (const auto& [morph, track] : l.motion->MorphTracks())
      mixed[morph] += SampleMorphTrack(*track, l.frame) * w / divisor;
  }
  if (mixed != motion_) {
    motion_ = std::move(mixed);
    dirty_ = true;
  }
}

void MorphState::Update() {
  if (!dirty_) return;
  dirty_ = false;
  const std::vector<Morph>& morphs = data_->morphs;
  for (size_t i = 0; i < morphs.size(); ++i) effective_[i] = set_[i] + motion_[i];
  // Groups run in index order, before any Apply, since a member may come before its group. A group
  // at 0.5 with a factor of 0.4 adds 0.2 to whatever weight the member already has.
  for (size_t i = 0; i < morphs.size(); ++i)
    if (morphs[i].type == kMorphGroup && effective_[i] != 0.0f)
      for (const GroupMorphOffset& o : morphs[i].group) effective_[o.morph] += effective_[i] * o.weight;

  // Clear what the last update wrote, then add up the active morphs.
  const bool had_vertex_offsets = has_vertex_offsets_;
  for (int32_t slot : touched_) vertex_offsets_[slot * 2] = vertex_offsets_[slot * 2 + 1] = glm::vec4(0.0f);
  touched_.clear();
  has_vertex_offsets_ = has_looks_ = has_bones_ = false;
  for (size_t i = 0; i < morphs.size(); ++i) {
    const Morph& m = morphs[i];
    if (effective_[i] == 0.0f || m.type == kMorphGroup) continue;
    if (!m.material.empty() && !has_looks_) {
      // Each rebuild starts again from the model's own materials, so nothing piles up between
      // updates. Apply writes into looks_ and add_, so both must be sized before it runs.
      has_looks_ = true;
      looks_.resize(data_->materials.size());
      for (size_t k = 0; k < looks_.size(); ++k) looks_[k] = LookOf(data_->materials[k]);
      add_.assign(looks_.size(), ZeroLook());
    }
    if (!m.bone.empty() && !has_bones_) {
      has_bones_ = true;
      bone_offsets_.assign(data_->bones.size(), BoneSample{});
    }
    Apply(static_cast<int32_t>(i), effective_[i]);
  }
  // The sums join after all factors are in, so the order of multiply and add morphs does not
  // matter: 0.8 times 0.5 plus 0.2 is 0.6.
  if (has_looks_)
    for (size_t k = 0; k < looks_.size(); ++k) {
      MaterialLook& l = looks_[k];
      const MaterialLook& a = add_[k];
      l.diffuse += a.diffuse;
      l.specular += a.specular;
      l.specular_power += a.specular_power;
      l.ambient += a.ambient;
      l.edge_color += a.edge_color;
      l.edge_size = std::max(l.edge_size + a.edge_size, 0.0f);
      l.texture_add += a.texture_mul;
      l.sphere_add += a.sphere_mul;
      l.toon_add += a.toon_mul;
    }
  // The update that clears the last offsets counts too, or a copy on the GPU would keep the old
  // shape.
  if (has_vertex_offsets_ || had_vertex_offsets) ++vertex_revision_;
}

void MorphState::Apply(int32_t morph, float w) {
  const Morph& m = data_->morphs[morph];
  const std::vector<int32_t>& slots = table_->Slots();
  for (const VertexMorphOffset& o : m.vertex) {
    // Not -1, as long as the table was built from this same model: its constructor gave a slot to
    // each vertex listed here.
    const int32_t slot = slots[o.vertex];
    vertex_offsets_[slot * 2] += glm::vec4(o.offset * w, 0.0f);
    touched_.push_back(slot);
    has_vertex_offsets_ = true;
  }
  for (const UvMorphOffset& o : m.uv) {
    const int32_t slot = slots[o.vertex];
    glm::vec4& uv = vertex_offsets_[slot * 2 + 1];
    if (m.type == kMorphUv) uv += glm::vec4(o.offset.x, o.offset.y, 0.0f, 0.0f) * w;
    else uv += glm::vec4(0.0f, 0.0f, o.offset.x, o.offset.y) * w;
    touched_.push_back(slot);
    has_vertex_offsets_ = true;
  }
  for (const BoneMorphOffset& o : m.bone) {
    BoneSample& b = bone_offsets_[o.bone];
    b.translation += o.translation * w;
    // slerp takes the share w of the turn, 30 of 60 degrees at 0.5; normalizing stops rounding
    // errors from growing over several morphs.
    b.rotation = glm::normalize(b.rotation * glm::slerp(kNoRotation, o.rotation, w));
  }
  for (const MaterialMorphOffset& o : m.material) {
    // A negative index means the morph applies to each material of the model.
    const size_t first = o.material < 0 ? 0 : static_cast<size_t>(o.material);
    const size_t last = o.material < 0 ? looks_.size() : first + 1;
    for (size_t k = first; k < last; ++k) {
      if (o.add) {
        MaterialLook& a = add_[k];
        a.diffuse += o.diffuse * w;
        a.specular += o.specular * w;
        a.specular_power += o.specular_power * w;
        a.ambient += o.ambient * w;
        a.edge_color += o.edge_color * w;
        a.edge_size += o.edge_size * w;
        a.texture_mul += o.texture * w;  // the sums of the tints, added at the end
        a.sphere_mul += o.sphere * w;
        a.toon_mul += o.toon * w;
      } else {
        MaterialLook& l = looks_[k];
        l.diffuse *= Toward(o.diffuse, w);
        l.specular *= Toward(o.specular, w);
        l.specular_power *= Toward(o.specular_power, w);
        l.ambient *= Toward(o.ambient, w);
        l.edge_color *= Toward(o.edge_color, w);
        l.edge_size *= Toward(o.edge_size, w);
        l.texture_mul *= Toward(o.texture, w);
        l.sphere_mul *= Toward(o.sphere, w);
        l.toon_mul *= Toward(o.toon, w);
      }
    }
  }
}

}  // namespace kit
