/*
 * Chooses a parser for a model file image by its first bytes, and holds the checks and rest-pose
 * setup that work on the parsed ModelData. ParseModel passes on the chosen parser's result
 * unchanged and runs no check of its own. ValidateModel works in place: faults in the mesh or
 * skeleton reject the model, while bad morph offsets are only dropped and counted. When it returns
 * false the model may already be partly rewritten, so only a true result makes the data usable.
 */
#include "kit/model_data.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <glm/gtc/matrix_transform.hpp>

#include "kit/model_limits.h"
#include "kit/pmd_parser.h"
#include "kit/pmx_parser.h"
#include "kit/x_parser.h"

namespace kit {

namespace {

// Drops the offsets that point nowhere, so that morphing can index without
// checks. Groups may name only morphs that are not groups themselves (as the
// format says), so a group never loops.
void ValidateMorphs(ModelData& model) {
  const size_t vertices = model.vertices.size();
  const size_t bones = model.bones.size();
  // Signed, because a material offset may hold -1; compared with an unsigned count, -1 would turn
  // into a huge number and be dropped.
  const int32_t materials = static_cast<int32_t>(model.materials.size());
  const size_t morphs = model.morphs.size();
  uint32_t dropped = 0;
  auto drop = [&dropped](auto& offsets, auto bad) {
    const size_t before = offsets.size();
    offsets.erase(std::remove_if(offsets.begin(), offsets.end(), bad), offsets.end());
    dropped += static_cast<uint32_t>(before - offsets.size());
  };
  for (Morph& m : model.morphs) {
    drop(m.vertex, [&](const VertexMorphOffset& o) { return o.vertex >= vertices; });
    drop(m.uv, [&](const UvMorphOffset& o) { return o.vertex >= vertices; });
    drop(m.bone, [&](const BoneMorphOffset& o) { return o.bone < 0 || static_cast<size_t>(o.bone) >= bones; });
    drop(m.material, [&](const MaterialMorphOffset& o) { return o.material < -1 || o.material >= materials; });
    // The range tests must come first, as the last test indexes morphs with the same number. Two
    // groups that name each other both lose that offset.
    drop(m.group, [&](const GroupMorphOffset& o) {
      return o.morph < 0 || static_cast<size_t>(o.morph) >= morphs ||
             model.morphs[o.morph].type == kMorphGroup;
    });
  }
  // Added to the count rather than assigned, so drops already recorded in the model are kept.
  model.dropped_morph_offsets += dropped;
}

}  // namespace

// The limits on the whole model (a .x file adds up several meshes), face
// indices, vertex bones, material textures and index counts, bone parents
// (without cycles), IK targets and links, append parents. Repairs nothing
// that a well-formed file would have.
bool ValidateModel(ModelData& model, std::string& error) {
  const std::pair<size_t, uint32_t> totals[] = {
      {model.vertices.size(), ModelLimits::kVertices},
      {model.FaceCount(), ModelLimits::kFaces},
      {model.materials.size(), ModelLimits::kMaterials},
      {model.textures.size(), ModelLimits::kTextures},
      {model.bones.size(), ModelLimits::kBones},
      {model.morphs.size(), ModelLimits::kMorphs}};
  // A count equal to its limit still passes.
  for (const auto& [count, most] : totals)
    if (count > most) {
      error = "model exceeds the size limits";
      return false;
    }
  const size_t vertex_count = model.vertices.size();
  const size_t bone_count = model.bones.size();
  const int32_t texture_count = static_cast<int32_t>(model.textures.size());
  if (model.indices.size() % 3 != 0) {
    error = "face index count is not a multiple of three";
    return false;
  }
  for (uint32_t i : model.indices)
    if (i >= vertex_count) {
      error = "face index out of range";
      return false;
    }
  for (Vertex& v : model.vertices) {
    // Bone 0 does not exist in such a model, so code that poses these vertices has to look at the
    // bone count before using the index.
    if (bone_count == 0) {  // nothing to deform by: drawn as it stands
      v.bones = {0, 0, 0, 0};
      v.weights = {1.0f, 0.0f, 0.0f, 0.0f};
      continue;
    }
    for (int k = 0; k < 4; ++k) {
      // An unused slot may hold any index, so it is reset instead of rejected: bones 5, -1, -1, -1
      // with weights 1, 0, 0, 0 become 5, 0, 0, 0. Afterwards all four indices can be looked up
      // without a test.
      if (v.weights[k] == 0.0f) {
        v.bones[k] = 0;
        continue;
      }
      if (v.bones[k] < 0 || static_cast<size_t>(v.bones[k]) >= bone_count) {
        error = "vertex bone index out of range";
        return false;
      }
    }
  }
  // Summed in 64 bits so that large counts cannot wrap round and slip under the comparison below.
  // A sum smaller than the index count is accepted.
  uint64_t material_indices = 0;
  for (const Material& m : model.materials) {
    // -1 stands for no texture and passes.
    for (int32_t t : {m.texture, m.sphere_texture, m.toon_texture})
      if (t < -1 || t >= texture_count) {
        error = "material texture index out of range";
        return false;
      }
    if (m.index_count % 3 != 0) {
      error = "material face index count is not a multiple of three";
      return false;
    }
    material_indices += m.index_count;
  }
  if (material_indices > model.indices.size()) {
    error = "materials use more faces than the model has";
    return false;
  }
  auto valid_bone = [&](int32_t b) { return b >= 0 && static_cast<size_t>(b) < bone_count; };
  // All parents in range before any walk up the hierarchy.
  for (const Bone& b : model.bones)
    if (b.parent < -1 || b.parent >= static_cast<int32_t>(bone_count)) {
      error = "bone parent index out of range";
      return false;
    }
  for (size_t i = 0; i < bone_count; ++i) {
    Bone& b = model.bones[i];
    // Walking up more steps than there are bones means a cycle.
    int32_t p = b.parent;
    for (size_t steps = 0; p != -1; ++steps) {
      // The step count is needed besides the test for i, since a walk can enter a loop that i is
      // not part of: with parents 0→1, 1→2, 2→1, the walk from bone 0 never returns to 0 and ends
      // when steps reaches 4.
      if (steps > bone_count || p == static_cast<int32_t>(i)) {
        error = "bone parents form a cycle";
        return false;
      }
      p = model.bones[p].parent;
    }
    if (b.append_parent != -1 && (!valid_bone(b.append_parent) ||
                                  b.append_parent == static_cast<int32_t>(i))) {
      // Separates the two cases let in above: an index out of range fails the model, a bone naming
      // itself is merely cleared.
      if (b.append_parent < -1 || b.append_parent >= static_cast<int32_t>(bone_count)) {
        error = "append parent index out of range";
        return false;
      }
      b.append_parent = -1;  // a bone appending itself does nothing
    }
    // From here on a set append flag implies a valid append parent.
    if (b.append_parent == -1) b.append_rotate = b.append_translate = false;
    // The IK fields are checked only for IK bones; in other bones they may hold anything and must
    // not be read as indices.
    if (b.is_ik) {
      if (!valid_bone(b.ik.target)) {
        error = "IK target index out of range";
        return false;
      }
      for (const IkLink& link : b.ik.links)
        if (!valid_bone(link.bone)) {
          error = "IK link index out of range";
          return false;
        }
    }
  }
  ValidateMorphs(model);
  return true;
}

// Takes bone positions as model space and stores the offset from the parent, without rotation: a
// parent at y 10 and a child at y 12 give a translation of 2. It reads only positions, so bones
// may come in any order, and a parent index out of range is treated as none.
void SetRestFromPositions(ModelData& model) {
  for (Bone& b : model.bones) {
    glm::vec3 parent_pos(0.0f);
    if (b.parent >= 0 && static_cast<size_t>(b.parent) < model.bones.size())
      parent_pos = model.bones[b.parent].position;
    b.rest_local = glm::translate(glm::mat4(1.0f), b.position - parent_pos);
  }
}

bool ParseModel(const void* data, size_t size, ModelData& out, std::string& error) {
  const char* p = static_cast<const char*>(data);
  // The size is compared before the bytes, so null, empty or very short input matches nothing and
  // ends as an unknown format.
  auto starts = [&](const char* magic) {
    size_t n = std::strlen(magic);
    return data && size >= n && std::memcmp(p, magic, n) == 0;
  };
  if (starts("Pmd")) return ParsePmd(data, size, out, error);
  if (starts("PMX ")) return ParsePmx(data, size, out, error);
  if (starts("xof ")) return ParseX(data, size, out, error);
  if (starts("MV1") || starts("MV11")) {
    error = "MV1 models are not supported";
    return false;
  }
  error = "unknown model format";
  return false;
}

}  // namespace kit
