/*
 * Sorts an indexed triangle list into a uniform grid and answers segment and capsule queries
 * against it. Build filters the triangles, settles the cell counts, then fills flat per-cell lists
 * by counting, summing and placing. TestLine walks the cells along the segment and can stop early,
 * while TestCapsule visits the whole block of cells around the capsule and sorts what it finds. A
 * triangle can sit in many cells, so both start a new round of the thread's visit marks first.
 * Build and Clear must not run during a query on the same mesh.
 */
#include "kit/collision.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kit {

namespace {

constexpr uint64_t kMaxCellEntries = uint64_t{1} << 24;

// Marks triangles already tested in one query, so a triangle spanning many
// cells is tested once. One per thread: queries are const and may run on
// several threads.
struct VisitMarks {
  std::vector<uint32_t> mark;
  uint32_t stamp = 0;
  // Raising the stamp makes all older marks stale without clearing the array, even those left by
  // another mesh on this thread. When the stamp wraps to 0, old marks could match again, so they
  // are wiped and counting restarts at 1; 0 stays the value for never visited.
  void Begin(size_t n) {
    if (mark.size() < n) mark.resize(n, 0);
    if (++stamp == 0) {
      std::fill(mark.begin(), mark.end(), 0);
      stamp = 1;
    }
  }
  bool First(uint32_t i) {
    if (mark[i] == stamp) return false;
    mark[i] = stamp;
    return true;
  }
};
thread_local VisitMarks g_marks;

// Segment origin + t·dir, t in 0 … 1, against a triangle (either face).
bool IntersectSegment(const glm::vec3& origin, const glm::vec3& dir, const CollisionTriangle& tri,
                      float& t_out) {
  const glm::vec3 e1 = tri.vertex[1] - tri.vertex[0];
  const glm::vec3 e2 = tri.vertex[2] - tri.vertex[0];
  const glm::vec3 p = glm::cross(dir, e2);
  const float det = glm::dot(e1, p);
  // A determinant near 0 means the segment runs parallel to the triangle's plane, and the division
  // below would blow up. Testing the absolute value lets both faces count.
  if (std::fabs(det) < 1e-12f) return false;
  const float inv = 1.0f / det;
  const glm::vec3 s = origin - tri.vertex[0];
  const float u = glm::dot(s, p) * inv;
  // u and v are the weights of vertex 1 and vertex 2; the point is inside when both and the rest,
  // 1 - u - v, are not negative.
  if (u < 0.0f || u > 1.0f) return false;
  const glm::vec3 q = glm::cross(s, e1);
  const float v = glm::dot(dir, q) * inv;
  if (v < 0.0f || u + v > 1.0f) return false;
  const float t = glm::dot(e2, q) * inv;
  if (t < 0.0f || t > 1.0f) return false;
  t_out = t;
  return true;
}

// Rules out corners and edges in turn and is left with the interior; the edge formulas rely on the
// corner tests before them. With a (0,0,0), b (4,0,0), c (0,4,0) and p (1,-2,0), d1 = 4, d3 = -12
// and vc = -128, so edge ab gives a + ab * 4/16 = (1,0,0).
glm::vec3 ClosestOnTriangle(const glm::vec3& p, const glm::vec3& a, const glm::vec3& b,
                            const glm::vec3& c) {
  const glm::vec3 ab = b - a, ac = c - a, ap = p - a;
  const float d1 = glm::dot(ab, ap), d2 = glm::dot(ac, ap);
  if (d1 <= 0.0f && d2 <= 0.0f) return a;
  const glm::vec3 bp = p - b;
  const float d3 = glm::dot(ab, bp), d4 = glm::dot(ac, bp);
  if (d3 >= 0.0f && d4 <= d3) return b;
  const float vc = d1 * d4 - d3 * d2;
  if (vc <= 0.0f && d1 >= 0.0f && d3 <= 0.0f) return a + ab * (d1 / (d1 - d3));
  const glm::vec3 cp = p - c;
  const float d5 = glm::dot(ab, cp), d6 = glm::dot(ac, cp);
  if (d6 >= 0.0f && d5 <= d6) return c;
  const float vb = d5 * d2 - d1 * d6;
  if (vb <= 0.0f && d2 >= 0.0f && d6 <= 0.0f) return a + ac * (d2 / (d2 - d6));
  const float va = d3 * d6 - d5 * d4;
  if (va <= 0.0f && (d4 - d3) >= 0.0f && (d5 - d6) >= 0.0f)
    return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));
  const float denom = 1.0f / (va + vb + vc);
  return a + ab * (vb * denom) + ac * (vc * denom);
}

// Minimises the squared distance over s along the first segment and t along the second. Segments
// of almost no length are handled as points, which avoids dividing by a or e near 0.
float SegmentSegmentDistance2(const glm::vec3& p1, const glm::vec3& q1, const glm::vec3& p2,
                              const glm::vec3& q2) {
  const glm::vec3 d1 = q1 - p1, d2 = q2 - p2, r = p1 - p2;
  const float a = glm::dot(d1, d1), e = glm::dot(d2, d2), f = glm::dot(d2, r);
  float s = 0.0f, t = 0.0f;
  if (a <= 1e-12f && e <= 1e-12f) return glm::dot(r, r);
  if (a <= 1e-12f) {
    t = std::clamp(f / e, 0.0f, 1.0f);
  } else {
    const float c = glm::dot(d1, r);
    if (e <= 1e-12f) {
      s = std::clamp(-c / a, 0.0f, 1.0f);
    } else {
      const float b = glm::dot(d1, d2);
      const float denom = a * e - b * b;
      // Parallel segments have no unique closest pair, so s starts at 0 and the t step below finds
      // a matching point.
      s = denom > 1e-12f ? std::clamp((b * f - c * e) / denom, 0.0f, 1.0f) : 0.0f;
      t = (b * s + f) / e;
      // Once t is clamped to an end of the second segment, the earlier s no longer fits and is
      // solved again for that end.
      if (t < 0.0f) {
        t = 0.0f;
        s = std::clamp(-c / a, 0.0f, 1.0f);
      } else if (t > 1.0f) {
        t = 1.0f;
        s = std::clamp((b - c) / a, 0.0f, 1.0f);
      }
    }
  }
  const glm::vec3 diff = (p1 + d1 * s) - (p2 + d2 * t);
  return glm::dot(diff, diff);
}

// Without a piercing hit, the nearest pair involves either an end of the segment or an edge of the
// triangle, so the least of these five distances is the answer. A segment lying in the triangle's
// plane fails the piercing test but still gets 0 here if they overlap.
float SegmentTriangleDistance2(const glm::vec3& a, const glm::vec3& b, const CollisionTriangle& tri) {
  float t;
  if (IntersectSegment(a, b - a, tri, t)) return 0.0f;
  const glm::vec3* v = tri.vertex;
  float best = std::numeric_limits<float>::max();
  for (const glm::vec3& p : {a, b}) {
    glm::vec3 c = ClosestOnTriangle(p, v[0], v[1], v[2]);
    best = std::min(best, glm::dot(p - c, p - c));
  }
  for (int i = 0; i < 3; ++i)
    best = std::min(best, SegmentSegmentDistance2(a, b, v[i], v[(i + 1) % 3]));
  return best;
}

bool Finite(const glm::vec3& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

}  // namespace

void CollisionMesh::Clear() {
  triangles_.clear();
  cell_start_.clear();
  cell_items_.clear();
  cells_[0] = cells_[1] = cells_[2] = 0;
}

void CollisionMesh::Build(std::span<const glm::vec3> positions, std::span<const uint32_t> indices,
                          int cells_x, int cells_y, int cells_z) {
  Clear();
  // One or two leftover indices are ignored. Adding to i avoids the unsigned wrap that size() - 2
  // would have on an empty list.
  for (size_t i = 0; i + 2 < indices.size(); i += 3) {
    if (indices[i] >= positions.size() || indices[i + 1] >= positions.size() ||
        indices[i + 2] >= positions.size())
      continue;
    CollisionTriangle tri;
    for (int k = 0; k < 3; ++k) tri.vertex[k] = positions[indices[i + k]];
    // A single infinite corner would stretch the bounding box, and with it the cell size, to
    // infinity.
    if (!Finite(tri.vertex[0]) || !Finite(tri.vertex[1]) || !Finite(tri.vertex[2])) continue;
    // Clockwise front faces in a left-handed system: this cross product
    // points out of the front.
    glm::vec3 n = glm::cross(tri.vertex[1] - tri.vertex[0], tri.vertex[2] - tri.vertex[0]);
    float len = glm::length(n);
    // len is twice the triangle's area; the negated test drops NaN as well as slivers with no
    // usable normal.
    if (!(len > 1e-12f)) continue;
    tri.normal = n / len;
    triangles_.push_back(tri);
  }
  if (triangles_.empty()) return;

  glm::vec3 lo(std::numeric_limits<float>::max()), hi(std::numeric_limits<float>::lowest());
  for (const CollisionTriangle& t : triangles_)
    for (const glm::vec3& v : t.vertex) {
      lo = glm::min(lo, v);
      hi = glm::max(hi, v);
    }
  cells_[0] = std::max(cells_x, 1);
  cells_[1] = std::max(cells_y, 1);
  cells_[2] = std::max(cells_z, 1);
  // The cell table itself stays within the same budget.
  while (uint64_t(cells_[0]) * cells_[1] * cells_[2] > kMaxCellEntries) {
    // Halving the longest axis keeps the cells balanced: 1024 × 1024 × 1024 ends at 256 × 256 ×
    // 256, exactly the limit.
    int* largest = std::max_element(cells_, cells_ + 3);
    *largest = std::max(1, *largest / 2);
  }
  origin_ = lo;
  // A flat mesh has no extent on one axis; the minimum keeps the cell size above 0, since CellsOf
  // divides by it.
  glm::vec3 extent = glm::max(hi - lo, glm::vec3(1e-4f));
  cell_size_ = extent / glm::vec3(cells_[0], cells_[1], cells_[2]);

  // Each triangle goes into every cell its bounding box touches. Large
  // slanted triangles touch very many: a hostile or odd model could ask for
  // billions of entries, so coarsen the grid until the lists fit a budget
  // (the answers do not depend on the grid).
  for (;;) {
    uint64_t entries = 0;
    for (const CollisionTriangle& t : triangles_) {
      glm::vec3 a = glm::min(glm::min(t.vertex[0], t.vertex[1]), t.vertex[2]);
      glm::vec3 b = glm::max(glm::max(t.vertex[0], t.vertex[1]), t.vertex[2]);
      CellRange r = CellsOf(a, b);
      // Ranges include both ends, so a box over 3 × 2 × 4 cells costs 24 entries. Nothing is
      // allocated until the total is accepted.
      entries += uint64_t(r.x1 - r.x0 + 1) * (r.y1 - r.y0 + 1) * (r.z1 - r.z0 + 1);
    }
    // The 1 × 1 × 1 grid must end the loop, because it holds one entry per triangle and cannot get
    // coarser.
    if (entries <= kMaxCellEntries || (cells_[0] == 1 && cells_[1] == 1 && cells_[2] == 1)) break;
    for (int a = 0; a < 3; ++a) cells_[a] = std::max(1, cells_[a] / 2);
    // CellsOf reads cell_size_, so it must follow the new counts before the next round.
    cell_size_ = extent / glm::vec3(cells_[0], cells_[1], cells_[2]);
  }

  const size_t cell_count = size_t(cells_[0]) * cells_[1] * cells_[2];
  cell_start_.assign(cell_count + 1, 0);
  auto for_each_cell = [&](const CollisionTriangle& t, auto&& f) {
    glm::vec3 a = glm::min(glm::min(t.vertex[0], t.vertex[1]), t.vertex[2]);
    glm::vec3 b = glm::max(glm::max(t.vertex[0], t.vertex[1]), t.vertex[2]);
    CellRange r = CellsOf(a, b);
    for (int z = r.z0; z <= r.z1; ++z)
      for (int y = r.y0; y <= r.y1; ++y)
        for (int x = r.x0; x <= r.x1; ++x) f(CellIndex(x, y, z));
  };
  // Counts go one slot to the right so that the running sum turns them into start offsets: counts
  // 2, 0, 3 are stored as 0, 2, 0, 3 and become 0, 2, 2, 5, where the equal pair marks an empty
  // cell.
  for (const CollisionTriangle& t : triangles_) for_each_cell(t, [&](int c) { ++cell_start_[c + 1]; });
  for (size_t c = 0; c < cell_count; ++c) cell_start_[c + 1] += cell_start_[c];
  cell_items_.resize(cell_start_[cell_count]);
  // The write positions advance while filling, so they need a copy; cell_start_ must keep the list
  // starts.
  std::vector<uint32_t> fill(cell_start_.begin(), cell_start_.end() - 1);
  for (uint32_t i = 0; i < triangles_.size(); ++i)
    for_each_cell(triangles_[i], [&](int c) { cell_items_[fill[c]++] = i; });
}

// Returns inclusive cell ranges, clamped to the grid. With origin 0, cell size 2 and 4 cells, 5
// falls in cell 2, the box's upper face at 8 in cell 3 and -1 in cell 0. The comparison is made in
// float because converting an oversized float to int is undefined.
CollisionMesh::CellRange CollisionMesh::CellsOf(const glm::vec3& lo, const glm::vec3& hi) const {
  auto cell = [&](float v, int axis) {
    float f = std::floor((v - origin_[axis]) / cell_size_[axis]);
    if (!(f >= 0.0f)) return 0;  // also NaN
    return f >= cells_[axis] - 1 ? cells_[axis] - 1 : static_cast<int>(f);
  };
  return {cell(lo.x, 0), cell(lo.y, 1), cell(lo.z, 2), cell(hi.x, 0), cell(hi.y, 1), cell(hi.z, 2)};
}

LineHit CollisionMesh::TestLine(const glm::vec3& start, const glm::vec3& end) const {
  LineHit result;
  if (triangles_.empty() || !Finite(start) || !Finite(end)) return result;
  const glm::vec3 dir = end - start;
  // Clip the segment to the grid's box (slab test).
  const glm::vec3 box_hi = origin_ + cell_size_ * glm::vec3(cells_[0], cells_[1], cells_[2]);
  float t0 = 0.0f, t1 = 1.0f;
  for (int a = 0; a < 3; ++a) {
    // A segment parallel to this pair of planes is either between them all along or misses the
    // box; dividing by dir would be useless.
    if (std::fabs(dir[a]) < 1e-12f) {
      if (start[a] < origin_[a] || start[a] > box_hi[a]) return result;
      continue;
    }
    float ta = (origin_[a] - start[a]) / dir[a];
    float tb = (box_hi[a] - start[a]) / dir[a];
    if (ta > tb) std::swap(ta, tb);
    // The overlap runs from the latest entry to the earliest exit: 0.2 … 0.8 and 0.5 … 1.3 leave
    // 0.5 … 0.8.
    t0 = std::max(t0, ta);
    t1 = std::min(t1, tb);
    if (t0 > t1) return result;
  }

  g_marks.Begin(triangles_.size());
  float best = std::numeric_limits<float>::max();
  const glm::vec3 entry = start + dir * t0;
  int cell[3], step[3];
  float t_max[3], t_delta[3];
  CellRange first = CellsOf(entry, entry);
  cell[0] = first.x0;
  cell[1] = first.y0;
  cell[2] = first.z0;
  for (int a = 0; a < 3; ++a) {
    if (dir[a] > 1e-12f) {
      step[a] = 1;
      // t_max is where the segment leaves the current cell on this axis, measured from start so
      // that it compares with best and t1. With origin 0, cell size 2, start -1 and dir 10, cell 0
      // ends at t = 0.3 and each further cell adds 0.2.
      t_max[a] = (origin_[a] + (cell[a] + 1) * cell_size_[a] - start[a]) / dir[a];
      t_delta[a] = cell_size_[a] / dir[a];
    } else if (dir[a] < -1e-12f) {
      step[a] = -1;
      t_max[a] = (origin_[a] + cell[a] * cell_size_[a] - start[a]) / dir[a];
      t_delta[a] = -cell_size_[a] / dir[a];
    } else {
      step[a] = 0;
      // The huge value keeps this axis from being stepped. For a zero-length segment all three
      // axes get it, and the walk ends after one cell.
      t_max[a] = std::numeric_limits<float>::max();
      t_delta[a] = std::numeric_limits<float>::max();
    }
  }
  // Walk the cells the segment crosses, nearest first; stop once the best
  // hit lies before the current cell's far side.
  for (;;) {
    const int c = CellIndex(cell[0], cell[1], cell[2]);
    for (uint32_t k = cell_start_[c]; k < cell_start_[c + 1]; ++k) {
      uint32_t i = cell_items_[k];
      if (!g_marks.First(i)) continue;
      float t;
      if (IntersectSegment(start, dir, triangles_[i], t) &&
          (t < best || (t == best && static_cast<int32_t>(i) < result.triangle))) {
        best = t;
        result.triangle = static_cast<int32_t>(i);
      }
    }
    int axis = t_max[0] < t_max[1] ? (t_max[0] < t_max[2] ? 0 : 2) : (t_max[1] < t_max[2] ? 1 : 2);
    float cell_exit = t_max[axis];
    // A triangle listed here may be hit in a later cell, where something nearer could still turn
    // up, so a hit is final only once it lies within the cells walked. A cell left after t1 is the
    // last one in reach.
    if (best <= cell_exit || cell_exit > t1) break;
    cell[axis] += step[axis];
    // Rounding can carry the walk past the border; CellIndex needs coordinates inside the grid.
    if (cell[axis] < 0 || cell[axis] >= cells_[axis]) break;
    t_max[axis] += t_delta[axis];
  }
  if (result.triangle >= 0) {
    result.hit = true;
    result.position = start + dir * best;
    // This is the front face's normal even when the segment came from behind.
    result.normal = triangles_[result.triangle].normal;
  }
  return result;
}

std::vector<CollisionTriangle> CollisionMesh::TestCapsule(const glm::vec3& a, const glm::vec3& b,
                                                          float radius) const {
  std::vector<CollisionTriangle> out;
  // A radius of 0 is allowed and tests the bare segment; the negated comparison refuses NaN.
  if (triangles_.empty() || !Finite(a) || !Finite(b) || !(radius >= 0.0f) || !std::isfinite(radius))
    return out;
  const glm::vec3 lo = glm::min(a, b) - glm::vec3(radius);
  const glm::vec3 hi = glm::max(a, b) + glm::vec3(radius);
  const glm::vec3 box_hi = origin_ + cell_size_ * glm::vec3(cells_[0], cells_[1], cells_[2]);
  // CellsOf clamps to the border cells, so without this a distant capsule would test their
  // triangles for nothing.
  if (glm::any(glm::lessThan(hi, origin_)) || glm::any(glm::greaterThan(lo, box_hi))) return out;
  g_marks.Begin(triangles_.size());
  std::vector<uint32_t> found;
  const float r2 = radius * radius;
  CellRange r = CellsOf(lo, hi);
  for (int z = r.z0; z <= r.z1; ++z)
    for (int y = r.y0; y <= r.y1; ++y)
      for (int x = r.x0; x <= r.x1; ++x) {
        const int c = CellIndex(x, y, z);
        for (uint32_t k = cell_start_[c]; k < cell_start_[c + 1]; ++k) {
          uint32_t i = cell_items_[k];
          if (!g_marks.First(i)) continue;
          if (SegmentTriangleDistance2(a, b, triangles_[i]) <= r2) found.push_back(i);
        }
      }
  // Hits arrive in cell order; sorting the indices restores triangle order. The result holds
  // copies, so it stays valid after a rebuild.
  std::sort(found.begin(), found.end());
  out.reserve(found.size());
  for (uint32_t i : found) out.push_back(triangles_[i]);
  return out;
}

}  // namespace kit
