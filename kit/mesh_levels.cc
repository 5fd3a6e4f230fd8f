#include "kit/mesh_levels.h"

#include <meshoptimizer.h>

#include <algorithm>

namespace kit {

namespace {

// Fewer faces than this are left alone: the savings are nothing beside the
// draw itself.
constexpr size_t kMinFaces = 24;
// The largest shape error allowed, relative to the mesh's size.
constexpr float kMaxError = 0.03f;

}  // namespace

SimplifiedMesh Simplify(const ModelData& data, float ratio) {
  SimplifiedMesh out;
  out.material_counts.reserve(data.materials.size());
  std::vector<float> positions(data.vertices.size() * 3);
  for (size_t v = 0; v < data.vertices.size(); ++v) {
    positions[v * 3] = data.vertices[v].position.x;
    positions[v * 3 + 1] = data.vertices[v].position.y;
    positions[v * 3 + 2] = data.vertices[v].position.z;
  }
  size_t first = 0;
  std::vector<uint32_t> reduced;
  for (const Material& m : data.materials) {
    const size_t count = std::min<size_t>(m.index_count, data.indices.size() - std::min(first, data.indices.size()));
    const uint32_t* source = data.indices.data() + first;
    first += m.index_count;
    size_t kept = count;
    if (count / 3 >= kMinFaces && !data.vertices.empty()) {
      reduced.resize(count);
      const size_t target = std::max<size_t>(3, static_cast<size_t>(count / 3 * ratio) * 3);
      // Borders stay: a material's edge meets another material's there.
      kept = meshopt_simplify(reduced.data(), source, count, positions.data(), data.vertices.size(),
                              sizeof(float) * 3, target, kMaxError, meshopt_SimplifyLockBorder, nullptr);
      source = reduced.data();
    }
    out.indices.insert(out.indices.end(), source, source + kept);
    out.material_counts.push_back(static_cast<uint32_t>(kept));
  }
  return out;
}

BoundingSphere RestBounds(const ModelData& data) {
  BoundingSphere s;
  if (data.vertices.empty()) return s;
  glm::vec3 lo = data.vertices[0].position, hi = lo;
  for (const Vertex& v : data.vertices) {
    lo = glm::min(lo, v.position);
    hi = glm::max(hi, v.position);
  }
  s.centre = (lo + hi) * 0.5f;
  for (const Vertex& v : data.vertices) s.radius = std::max(s.radius, glm::length(v.position - s.centre));
  return s;
}

}  // namespace kit
