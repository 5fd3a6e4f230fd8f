// The simpler meshes a model is drawn with from afar, made once when the
// model is loaded: the faces of each material reduced with meshoptimizer on
// the rest pose, over the model's own vertices, so skinning and textures stay
// as they are. Also the model's bounding sphere, for culling.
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

}  // namespace kit
