// Collision data for a model: its triangles as placed and scaled, sorted
// into a uniform grid (128 × 64 × 128 cells over the bounding box by
// default), with a line test that returns the hit nearest to the start and a
// capsule test that returns the touching triangles in triangle order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <glm/glm.hpp>

namespace kit {

struct CollisionTriangle {
  glm::vec3 vertex[3];
  glm::vec3 normal;  // unit normal of the front face (clockwise side)
};

struct LineHit {
  bool hit = false;
  glm::vec3 position{0.0f};
  glm::vec3 normal{0.0f};
  int32_t triangle = -1;  // index into CollisionMesh::Triangles()
};

class CollisionMesh {
 public:
  CollisionMesh() = default;

  // positions are already in world space (placement, rotation and scale
  // applied); every three indices form a triangle. Indices outside positions
  // and degenerate triangles are dropped.
  void Build(std::span<const glm::vec3> positions, std::span<const uint32_t> indices,
             int cells_x = 128, int cells_y = 64, int cells_z = 128);
  void Clear();
  bool Empty() const { return triangles_.empty(); }

  // The hit of the segment start → end nearest to start (either face).
  LineHit TestLine(const glm::vec3& start, const glm::vec3& end) const;
  // Every triangle within radius of the segment a → b, in triangle order.
  std::vector<CollisionTriangle> TestCapsule(const glm::vec3& a, const glm::vec3& b,
                                             float radius) const;

  const std::vector<CollisionTriangle>& Triangles() const { return triangles_; }

 private:
  struct CellRange { int x0, y0, z0, x1, y1, z1; };
  CellRange CellsOf(const glm::vec3& lo, const glm::vec3& hi) const;
  int CellIndex(int x, int y, int z) const { return (z * cells_[1] + y) * cells_[0] + x; }

  std::vector<CollisionTriangle> triangles_;
  glm::vec3 origin_{0.0f};
  glm::vec3 cell_size_{1.0f};
  int cells_[3] = {0, 0, 0};
  // Compressed cell lists: cell_start_[c] … cell_start_[c + 1] in cell_items_.
  std::vector<uint32_t> cell_start_;
  std::vector<uint32_t> cell_items_;
};

}  // namespace kit
