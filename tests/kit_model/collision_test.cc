#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "kit/collision.h"

namespace {

// Builds a mesh from quads given as four corners, clockwise seen from the
// front (the side the normal points to).
struct Soup {
  std::vector<glm::vec3> points;
  std::vector<uint32_t> indices;
  void Quad(glm::vec3 a, glm::vec3 b, glm::vec3 c, glm::vec3 d) {
    uint32_t n = static_cast<uint32_t>(points.size());
    points.insert(points.end(), {a, b, c, d});
    indices.insert(indices.end(), {n, n + 1, n + 2, n, n + 2, n + 3});
  }
  kit::CollisionMesh Build(int cx = 128, int cy = 64, int cz = 128) const {
    kit::CollisionMesh m;
    m.Build(points, indices, cx, cy, cz);
    return m;
  }
};

// Floor at y 0 (facing up) from -10 to 10, a wall at z 5 facing -z, and a
// 45° slope rising from x 2 to x 4 towards +x.
Soup Room() {
  Soup s;
  s.Quad({-10, 0, -10}, {-10, 0, 10}, {10, 0, 10}, {10, 0, -10});
  s.Quad({-10, 0, 5}, {-10, 4, 5}, {10, 4, 5}, {10, 0, 5});
  s.Quad({2, 0.01f, -2}, {2, 0.01f, 2}, {4, 2.01f, 2}, {4, 2.01f, -2});
  return s;
}

TEST(CollisionLine, FloorWallAndSlope) {
  kit::CollisionMesh m = Room().Build();
  ASSERT_EQ(m.Triangles().size(), 6u);
  EXPECT_NEAR(m.Triangles()[0].normal.y, 1.0f, 1e-6f);  // clockwise from above: up
  EXPECT_NEAR(m.Triangles()[2].normal.z, -1.0f, 1e-6f);

  kit::LineHit floor = m.TestLine({-3, 10, -3}, {-3, -10, -3});
  ASSERT_TRUE(floor.hit);
  EXPECT_NEAR(glm::distance(floor.position, glm::vec3(-3, 0, -3)), 0.0f, 1e-5f);
  EXPECT_NEAR(floor.normal.y, 1.0f, 1e-6f);

  kit::LineHit wall = m.TestLine({0, 1, 0}, {0, 1, 20});
  ASSERT_TRUE(wall.hit);
  EXPECT_NEAR(wall.position.z, 5.0f, 1e-5f);

  // From inside the slope's span, downwards: the slope lies above the floor.
  kit::LineHit slope = m.TestLine({3, 10, 0}, {3, -10, 0});
  ASSERT_TRUE(slope.hit);
  EXPECT_NEAR(slope.position.y, 1.01f, 1e-4f);
  EXPECT_NEAR(slope.normal.y, std::sqrt(0.5f), 1e-5f);
  EXPECT_NEAR(slope.normal.x, -std::sqrt(0.5f), 1e-5f);

  // From below the floor upwards: the nearest hit to the start is the floor.
  kit::LineHit up = m.TestLine({3, -5, 0}, {3, 10, 0});
  ASSERT_TRUE(up.hit);
  EXPECT_NEAR(up.position.y, 0.0f, 1e-5f);

  EXPECT_FALSE(m.TestLine({-3, 10, -3}, {-3, 1, -3}).hit);  // ends short of the floor
  EXPECT_FALSE(m.TestLine({50, 10, 50}, {50, -10, 50}).hit);  // outside the stage
  EXPECT_FALSE(m.TestLine({1, 1, 1}, {1, 1, 1}).hit);
}

TEST(CollisionLine, MatchesBruteForceOnARandomSoup) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-20.0f, 20.0f), small(-3.0f, 3.0f);
  Soup s;
  for (int i = 0; i < 300; ++i) {
    glm::vec3 c(u(rng), u(rng) * 0.5f, u(rng));
    uint32_t n = static_cast<uint32_t>(s.points.size());
    for (int k = 0; k < 3; ++k) s.points.push_back(c + glm::vec3(small(rng), small(rng), small(rng)));
    s.indices.insert(s.indices.end(), {n, n + 1, n + 2});
  }
  kit::CollisionMesh grid = s.Build(32, 16, 32);
  kit::CollisionMesh one = s.Build(1, 1, 1);  // a single cell: every triangle tested
  int hits = 0;
  for (int i = 0; i < 500; ++i) {
    glm::vec3 a(u(rng), u(rng), u(rng)), b(u(rng), u(rng), u(rng));
    kit::LineHit g = grid.TestLine(a, b), o = one.TestLine(a, b);
    ASSERT_EQ(g.hit, o.hit) << i;
    if (!g.hit) continue;
    ++hits;
    EXPECT_EQ(g.triangle, o.triangle) << i;
    EXPECT_NEAR(glm::distance(g.position, o.position), 0.0f, 1e-4f);
  }
  EXPECT_GT(hits, 50);
}

TEST(CollisionLine, NearestOfTwoHitsInEitherDirection) {
  Soup s;
  s.Quad({-1, 0, -1}, {-1, 0, 1}, {1, 0, 1}, {1, 0, -1});
  s.Quad({-1, 3, -1}, {-1, 3, 1}, {1, 3, 1}, {1, 3, -1});
  kit::CollisionMesh m = s.Build();
  EXPECT_NEAR(m.TestLine({0, 5, 0}, {0, -5, 0}).position.y, 3.0f, 1e-5f);
  EXPECT_NEAR(m.TestLine({0, -5, 0}, {0, 5, 0}).position.y, 0.0f, 1e-5f);
  EXPECT_NEAR(m.TestLine({0, 1, 0}, {0, 5, 0}).position.y, 3.0f, 1e-5f);
}

TEST(CollisionCapsule, TouchingTrianglesInStableOrder) {
  kit::CollisionMesh m = Room().Build();
  // A standing capsule near the wall, its feet on the floor.
  std::vector<kit::CollisionTriangle> t = m.TestCapsule({-5, 0.5f, 4.6f}, {-5, 3, 4.6f}, 0.5f);
  // One floor triangle (the other half of the quad lies beyond its
  // diagonal) and both wall triangles, in the order they were built.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_NEAR(t[0].normal.y, 1.0f, 1e-6f);
  EXPECT_EQ(t[0].vertex[1], glm::vec3(-10, 0, 10));
  EXPECT_NEAR(t[1].normal.z, -1.0f, 1e-6f);
  EXPECT_NEAR(t[2].normal.z, -1.0f, 1e-6f);
  EXPECT_EQ(t[1].vertex[0], glm::vec3(-10, 0, 5));
  EXPECT_EQ(t[1].vertex[1], glm::vec3(-10, 4, 5));
  EXPECT_EQ(t[1].vertex[2], glm::vec3(10, 4, 5));

  // Lifted off the floor and away from the wall: the wall alone, then nothing.
  EXPECT_EQ(m.TestCapsule({-5, 1, 4.6f}, {-5, 3, 4.6f}, 0.5f).size(), 2u);
  EXPECT_TRUE(m.TestCapsule({-5, 1, 4.4f}, {-5, 3, 4.4f}, 0.5f).empty());
  // Just touching counts.
  EXPECT_EQ(m.TestCapsule({-5, 1, 4.5f}, {-5, 3, 4.5f}, 0.5f).size(), 2u);
  // A capsule crossing the slope touches both its triangles.
  std::vector<kit::CollisionTriangle> slope = m.TestCapsule({3, 0.5f, 0}, {3, 3, 0}, 0.1f);
  ASSERT_EQ(slope.size(), 2u);
  EXPECT_LT(slope[0].normal.x, 0.0f);
  EXPECT_TRUE(m.TestCapsule({50, 0, 50}, {50, 2, 50}, 1.0f).empty());
}

TEST(CollisionCapsule, MatchesBruteForceOnARandomSoup) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-10.0f, 10.0f), small(-2.0f, 2.0f);
  Soup s;
  for (int i = 0; i < 200; ++i) {
    glm::vec3 c(u(rng), u(rng), u(rng));
    uint32_t n = static_cast<uint32_t>(s.points.size());
    for (int k = 0; k < 3; ++k) s.points.push_back(c + glm::vec3(small(rng), small(rng), small(rng)));
    s.indices.insert(s.indices.end(), {n, n + 1, n + 2});
  }
  kit::CollisionMesh grid = s.Build(16, 16, 16), one = s.Build(1, 1, 1);
  for (int i = 0; i < 200; ++i) {
    glm::vec3 a(u(rng), u(rng), u(rng));
    glm::vec3 b = a + glm::vec3(small(rng), small(rng), small(rng));
    float r = 0.2f + (rng() % 100) / 50.0f;
    auto g = grid.TestCapsule(a, b, r), o = one.TestCapsule(a, b, r);
    ASSERT_EQ(g.size(), o.size()) << i;
    for (size_t k = 0; k < g.size(); ++k) EXPECT_EQ(g[k].vertex[0], o[k].vertex[0]);
  }
}

TEST(CollisionMesh, DropsBadTrianglesAndEmptyMeshFindsNothing) {
  std::vector<glm::vec3> p = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {2, 0, 0}};
  std::vector<uint32_t> idx = {0, 1, 1, 0, 1, 9, 0, 2, 1, 0, 1, 3};  // degenerate, out of range, good, collinear
  kit::CollisionMesh m;
  m.Build(p, idx);
  EXPECT_EQ(m.Triangles().size(), 1u);
  kit::CollisionMesh empty;
  EXPECT_FALSE(empty.TestLine({0, 1, 0}, {0, -1, 0}).hit);
  EXPECT_TRUE(empty.TestCapsule({0, 0, 0}, {0, 1, 0}, 1).empty());
}

}  // namespace

namespace {

// Thousands of large slanted triangles would fill every cell of the 128 ×
// 64 × 128 grid; the build must stay small and the answers stay right.
TEST(CollisionMesh, HugeSlantedTrianglesAndHugeGridsStayBounded) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-100.0f, 100.0f);
  std::vector<glm::vec3> p;
  std::vector<uint32_t> idx;
  for (uint32_t i = 0; i < 3000; ++i) {
    p.push_back({-100, u(rng), -100});
    p.push_back({100, u(rng), -100 + u(rng) * 0.01f});
    p.push_back({u(rng), u(rng), 100});
    idx.insert(idx.end(), {3 * i, 3 * i + 1, 3 * i + 2});
  }
  kit::CollisionMesh grid, one, huge;
  grid.Build(p, idx);
  one.Build(p, idx, 1, 1, 1);
  huge.Build(p, idx, 1 << 20, 1 << 20, 1 << 20);
  for (int i = 0; i < 50; ++i) {
    glm::vec3 a(u(rng), u(rng), u(rng)), b(u(rng), u(rng), u(rng));
    kit::LineHit g = grid.TestLine(a, b), o = one.TestLine(a, b), h = huge.TestLine(a, b);
    ASSERT_EQ(g.hit, o.hit);
    ASSERT_EQ(h.hit, o.hit);
    EXPECT_EQ(g.triangle, o.triangle);
    EXPECT_EQ(h.triangle, o.triangle);
  }
}

}  // namespace
