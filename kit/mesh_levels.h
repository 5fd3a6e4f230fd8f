// The simpler meshes a model is drawn with from afar, made once when the
// model is loaded: the faces of each material reduced with meshoptimizer on
// the rest pose, over the model's own vertices, so skinning and textures stay
// as they are. Also the model's bounding sphere and its parts, for culling.
// Depends on: libmeshoptimizer, kit/model_data.h.
#pragma once

#include <cstdint>
#include <vector>

#include <glm/glm.hpp>

#include "kit/model_data.h"

namespace kit {

struct SimplifiedMesh {
  std::vector<uint32_t> indices;          // the materials' faces in material order
  std::vector<uint32_t> material_counts;  // indices per material, as ModelData::materials
};

// Keeps about `ratio` of each material's faces; a material too small to lose
// faces without a hole keeps them all.
SimplifiedMesh Simplify(const ModelData& data, float ratio);

struct BoundingSphere {
  glm::vec3 centre{0.0f};
  float radius = 0.0f;
};

// Round the rest pose's vertices (the centre of their box).
BoundingSphere RestBounds(const ModelData& data);

// A run of one material's faces near each other, with a sphere round them
// (rest shape), so that a big model such as a stage is culled by parts.
struct MeshPart {
  uint32_t first = 0;  // into the index list SplitParts reorders
  uint32_t count = 0;  // indices
  BoundingSphere bounds;
};

// Reorders `indices` (the model's, in material order) within each material
// so that the faces of each cell of a kPartCells x kPartCells grid over the
// model's extent in x and z come together, and returns each material's
// parts (one for a material with fewer than kPartMinFaces faces).
inline constexpr int kPartCells = 4;
inline constexpr size_t kPartMinFaces = 128;
std::vector<std::vector<MeshPart>> SplitParts(const ModelData& data, std::vector<uint32_t>& indices);

}  // namespace kit
