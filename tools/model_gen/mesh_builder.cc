/*
 * Turns lathes, quads and boxes into skinned vertices and consistently wound triangles. Vertices
 * go into the model as soon as they are made, while triangles wait in one list per material and
 * refer to those provisional numbers. Finish then joins the lists in material order, renumbers the
 * vertices and carries the morph offsets over, so it has to come after all geometry and vertex
 * morphs.
 */
#include "tools/model_gen/mesh_builder.h"

namespace model_gen {

void MeshBuilder::AddLathe(int material, const Lathe& l) {
  const Vec3 axis = Sub(l.end, l.start);
  const float len = Length(axis);
  const Vec3 d = Normalize(axis);
  // Removes the part of side that runs along the axis. A side parallel to the axis leaves nothing,
  // and Normalize then falls back to +y.
  Vec3 e1 = Normalize(Sub(l.side, Mul(d, Dot(l.side, d))));
  Vec3 e2 = Cross(d, e1);
  // One column more than segments: the first and last share a position but need different u values
  // at the seam.
  const int cols = l.segments + 1;
  const uint32_t first = static_cast<uint32_t>(model_.vertices.size());
  const float pi = 3.14159265f;
  for (int i = 0; i <= l.rings; ++i) {
    const float t = static_cast<float>(i) / l.rings;
    const float r = l.radius(t);
    const float h = 1e-3f;
    // The slope of the profile by central difference. At t = 0 and t = 1 the step is clamped to
    // one side, and the divisor shrinks with it.
    const float dr = (l.radius(std::min(1.0f, t + h)) - l.radius(std::max(0.0f, t - h))) /
                     (std::min(1.0f, t + h) - std::max(0.0f, t - h));
    RingWeights w = l.weights ? l.weights(t) : RingWeights{};
    for (int j = 0; j < cols; ++j) {
      const float phi = l.phase + 2 * pi * j / l.segments;
      const float c = std::cos(phi), s = std::sin(phi);
      Vec3 radial = Add(Mul(e1, c * l.scale_side), Mul(e2, s * l.scale_up));
      Vec3 p = Add(Add(l.start, Mul(d, t * len)), Mul(radial, r));
      // An ellipse's normal divides by the axis scales where its position multiplies, so neither
      // scale may be zero.
      Vec3 in_plane = Add(Mul(e1, c / l.scale_side), Mul(e2, s / l.scale_up));
      Vec3 n = Sub(Normalize(in_plane), Mul(d, dr / len));
      // At a closed tip the ring shrinks to a point, so the normal is taken along the axis,
      // outward at either end.
      if (r < 1e-4f) n = Add(Mul(d, t < 0.5f ? -1.0f : 1.0f), Mul(in_plane, 0.05f));
      Vec2 uv{l.uv.u0 + (l.uv.u1 - l.uv.u0) * j / l.segments,
              l.uv.v1 - (l.uv.v1 - l.uv.v0) * t};
      Vertex(p, n, uv, w.bone0, w.weight0 >= 1.0f ? -1 : w.bone1, w.weight0);
    }
  }
  for (int i = 0; i < l.rings; ++i) {
    for (int j = 0; j < l.segments; ++j) {
      uint32_t a = first + i * cols + j, b = a + 1, c = a + cols, e = c + 1;
      const auto& pv = model_.vertices;
      Vec3 centre = Mul(Add(Add(pv[a].position, pv[b].position), Add(pv[c].position, pv[e].position)), 0.25f);
      Vec3 normal = Add(Add(pv[a].normal, pv[b].normal), Add(pv[c].normal, pv[e].normal));
      if (l.keep && !l.keep(centre, Normalize(normal))) continue;
      // At a closed tip one of the two triangles has no area, and Triangle drops it.
      Triangle(material, a, b, e);
      Triangle(material, a, e, c);
    }
  }
}

void MeshBuilder::AddQuad(int material, Vec3 a, Vec3 b, Vec3 c, Vec3 d, Vec3 outward, int bone,
                          float tile) {
  // Texture axes follow the quad's own edges so tiles keep their size.
  Vec3 ux = Normalize(Sub(b, a));
  // Assumes a rectangle: ux and uy are used as independent axes.
  Vec3 uy = Normalize(Sub(d, a));
  auto uv = [&](Vec3 p) -> Vec2 {
    Vec3 r = Sub(p, a);
    return {Dot(r, ux) / tile, -Dot(r, uy) / tile};
  };
  uint32_t ia = Vertex(a, outward, uv(a), bone);
  uint32_t ib = Vertex(b, outward, uv(b), bone);
  uint32_t ic = Vertex(c, outward, uv(c), bone);
  uint32_t id = Vertex(d, outward, uv(d), bone);
  Triangle(material, ia, ib, ic, outward);
  Triangle(material, ia, ic, id, outward);
}

void MeshBuilder::AddBox(int material, Vec3 lo, Vec3 hi, int bone, float tile, bool inward) {
  // Negating every outward direction makes the faces look into the box, as for a room.
  const float s = inward ? -1.0f : 1.0f;
  auto P = [&](int x, int y, int z) -> Vec3 {
    return {x ? hi[0] : lo[0], y ? hi[1] : lo[1], z ? hi[2] : lo[2]};
  };
  AddQuad(material, P(0, 1, 0), P(1, 1, 0), P(1, 1, 1), P(0, 1, 1), {0, s, 0}, bone, tile);
  AddQuad(material, P(0, 0, 0), P(1, 0, 0), P(1, 0, 1), P(0, 0, 1), {0, -s, 0}, bone, tile);
  AddQuad(material, P(0, 1, 0), P(1, 1, 0), P(1, 0, 0), P(0, 0, 0), {0, 0, -s}, bone, tile);
  AddQuad(material, P(0, 1, 1), P(1, 1, 1), P(1, 0, 1), P(0, 0, 1), {0, 0, s}, bone, tile);
  AddQuad(material, P(0, 1, 0), P(0, 1, 1), P(0, 0, 1), P(0, 0, 0), {-s, 0, 0}, bone, tile);
  AddQuad(material, P(1, 1, 0), P(1, 1, 1), P(1, 0, 1), P(1, 0, 0), {s, 0, 0}, bone, tile);
}

// Call once: the lists keep the old vertex numbers, which no longer fit the model afterwards. The
// model needs at least as many materials as there are lists.
void MeshBuilder::Finish() {
  model_.indices.clear();
  for (size_t m = 0; m < lists_.size(); ++m) {
    model_.indices.insert(model_.indices.end(), lists_[m].begin(), lists_[m].end());
    model_.materials[m].index_count = static_cast<int>(lists_[m].size());
  }
  // Renumber the vertices in order of first use, so that each material's
  // faces use one compact range (renderers shade whole index ranges), and
  // drop vertices no face uses.
  std::vector<int64_t> remap(model_.vertices.size(), -1);
  std::vector<GenVertex> ordered;
  ordered.reserve(model_.vertices.size());
  for (uint32_t& i : model_.indices) {
    if (remap[i] < 0) {
      remap[i] = static_cast<int64_t>(ordered.size());
      ordered.push_back(model_.vertices[i]);
    }
    i = static_cast<uint32_t>(remap[i]);
  }
  model_.vertices = std::move(ordered);
  for (GenMorph& morph : model_.morphs) {
    // Offsets of vertices that no face uses are dropped along with the vertices.
    std::vector<std::pair<uint32_t, Vec3>> kept;
    for (const auto& [vertex, offset] : morph.offsets)
      if (vertex < remap.size() && remap[vertex] >= 0) kept.emplace_back(static_cast<uint32_t>(remap[vertex]), offset);
    morph.offsets = std::move(kept);
  }
}

}  // namespace model_gen
