/*
 * Makes a model's faces cheaper to draw: shorter index lists, and index ranges grouped by place
 * with a bounding sphere for each. No state is kept and the vertices are never changed; only index
 * lists are built or reordered. Simplify and SplitParts both walk the materials in order with a
 * running offset, so entry m of their results belongs to material m. SplitParts rearranges the
 * list it is given, so a copy of that list has to be made after the call.
 */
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
    // Cuts the count to the indices that are there: with 90 indices and an offset of 60, a
    // material claiming 60 gets 30.
    const size_t count = std::min<size_t>(m.index_count, data.indices.size() - std::min(first, data.indices.size()));
    const uint32_t* source = data.indices.data() + first;
    first += m.index_count;
    size_t kept = count;
    if (count / 3 >= kMinFaces && !data.vertices.empty()) {
      reduced.resize(count);
      // Rounded down to whole triangles, at least one: 300 indices at a ratio of 0.25 aim for 25
      // faces, 75 indices. The result may stay above the target when the error limit is reached
      // first.
      const size_t target = std::max<size_t>(3, static_cast<size_t>(count / 3 * ratio) * 3);
      // Borders stay: a material's edge meets another material's there.
      kept = meshopt_simplify(reduced.data(), source, count, positions.data(), data.vertices.size(),
                              sizeof(float) * 3, target, kMaxError, meshopt_SimplifyLockBorder, nullptr);
      source = reduced.data();
    }
    out.indices.insert(out.indices.end(), source, source + kept);
    // Added even when nothing was kept, so the counts stay in step with the materials.
    out.material_counts.push_back(static_cast<uint32_t>(kept));
  }
  return out;
}

// Centred on the box's middle with the radius to the furthest vertex: it holds every vertex but
// need not be the smallest sphere. Without vertices the default sphere is returned.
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

namespace {

// Like RestBounds, but over the listed vertices only. The indices must be valid, which SplitParts
// checks before calling.
BoundingSphere BoundsOf(const ModelData& data, const uint32_t* indices, size_t count) {
  BoundingSphere s;
  if (count == 0) return s;
  glm::vec3 lo = data.vertices[indices[0]].position, hi = lo;
  for (size_t k = 0; k < count; ++k) {
    lo = glm::min(lo, data.vertices[indices[k]].position);
    hi = glm::max(hi, data.vertices[indices[k]].position);
  }
  s.centre = (lo + hi) * 0.5f;
  for (size_t k = 0; k < count; ++k)
    s.radius = std::max(s.radius, glm::length(data.vertices[indices[k]].position - s.centre));
  return s;
}

}  // namespace

std::vector<std::vector<MeshPart>> SplitParts(const ModelData& data, std::vector<uint32_t>& indices) {
  std::vector<std::vector<MeshPart>> parts(data.materials.size());
  glm::vec3 lo(0.0f), hi(0.0f);
  if (!data.vertices.empty()) lo = hi = data.vertices[0].position;
  for (const Vertex& v : data.vertices) {
    lo = glm::min(lo, v.position);
    hi = glm::max(hi, v.position);
  }
  // The lower limit avoids dividing by zero for a model that is flat along an axis.
  const glm::vec3 extent = glm::max(hi - lo, glm::vec3(1e-6f));
  auto cell_of = [&](const uint32_t* face) {
    const glm::vec3 c = (data.vertices[face[0]].position + data.vertices[face[1]].position +
                         data.vertices[face[2]].position) / 3.0f;
    const glm::vec3 t = (c - lo) / extent;
    // A face at the far edge has t = 1, which would fall one past the last cell, so it is clamped
    // into it. Height plays no part: the cells are upright columns.
    const int x = std::clamp(static_cast<int>(t.x * kPartCells), 0, kPartCells - 1);
    const int z = std::clamp(static_cast<int>(t.z * kPartCells), 0, kPartCells - 1);
    return z * kPartCells + x;
  };
  size_t first = 0;
  std::vector<uint32_t> sorted;
  for (size_t m = 0; m < data.materials.size(); ++m) {
    const size_t count = std::min<size_t>(data.materials[m].index_count, indices.size() - std::min(first, indices.size())) / 3 * 3;
    uint32_t* faces = indices.data() + first;
    bool valid = true;
    for (size_t k = 0; k < count; ++k) valid = valid && faces[k] < data.vertices.size();
    // A material with a bad index gets no parts: it is drawn whole.
    if (count / 3 < kPartMinFaces || !valid) {
      // Too few faces to split: one part covers the whole material.
      if (count > 0 && valid)
        parts[m].push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(count), BoundsOf(data, faces, count)});
      first += data.materials[m].index_count;
      continue;
    }
    sorted.clear();
    for (int cell = 0; cell < kPartCells * kPartCells; ++cell) {
      const size_t start = sorted.size();
      for (size_t f = 0; f < count; f += 3)
        if (cell_of(faces + f) == cell) sorted.insert(sorted.end(), faces + f, faces + f + 3);
      if (sorted.size() > start)
        parts[m].push_back({static_cast<uint32_t>(first + start), static_cast<uint32_t>(sorted.size() - start),
                            BoundsOf(data, sorted.data() + start, sorted.size() - start)});
    }
    // Each face falls into exactly one cell, so sorted holds as many indices as were read and fits
    // back into the same range. The parts' offsets already refer to this new order.
    std::copy(sorted.begin(), sorted.end(), faces);
    first += data.materials[m].index_count;
  }
  return parts;
}

}  // namespace kit
