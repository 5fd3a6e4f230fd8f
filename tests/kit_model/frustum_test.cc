#include "kit/frustum.h"

#include <gtest/gtest.h>

#include "kit/camera.h"
#include "kit/impostor.h"

namespace {

TEST(Frustum, SpheresInsideTouchingAndOutsideTheView) {
  kit::Camera c;
  c.SetScreenSize(800, 600);
  c.SetPerspective(1.0471976f);  // 60 degrees high, about 75 wide
  c.SetNearFar(20.0f, 1000.0f);
  c.SetPositionAndTarget({0, 0, 0}, {0, 0, 1});  // looking along +z, x to the right
  const kit::Frustum f(c.ViewProjection());
  struct Case { glm::vec3 centre; float radius; bool touches; } cases[] = {
      {{0, 0, 500}, 1, true},
      {{0, 0, -50}, 10, false},    // behind
      {{0, 0, -50}, 60, false},    // behind, reaching only to the eye, short of near
      {{0, 0, 5}, 20, true},       // reaching over the near plane
      {{0, 0, 1100}, 50, false},   // beyond far
      {{0, 0, 1040}, 50, true},    // reaching back over far
      {{500, 0, 100}, 10, false},  // far off to the right
      {{-500, 0, 100}, 10, false}, // and to the left
      {{0, 400, 100}, 10, false},  // above
      {{95, 0, 100}, 1, false},    // just right of the 37.6 degree edge (x = 77 at z = 100)
      {{95, 0, 100}, 20, true},    // the same, big enough to reach in
      {{0, -70, 100}, 1, false},   // below the 30 degree edge (y = -57.7)
  };
  for (const Case& k : cases)
    EXPECT_EQ(f.Touches(k.centre, k.radius), k.touches)
        << k.centre.x << "," << k.centre.y << "," << k.centre.z << " r " << k.radius;
}

TEST(ImpostorCard, TheSideIsTheNearestOfEight) {
  struct Case { glm::vec3 to_eye; int side; } cases[] = {
      {{0, 0, 1}, 0}, {{1, 0, 1}, 1}, {{1, 0, 0}, 2}, {{1, 0, -1}, 3}, {{0, 0, -1}, 4},
      {{-1, 0, -1}, 5}, {{-1, 0, 0}, 6}, {{-1, 0, 1}, 7},
      {{0.3f, 0, 1}, 0},   // 16.7 degrees: still the front
      {{0.5f, 0, 1}, 1},   // 26.6 degrees: nearer 45
      {{-0.2f, 5, 1}, 0},  // height does not matter
  };
  for (const Case& k : cases)
    EXPECT_EQ(kit::ImpostorCard::SideFor(k.to_eye), k.side) << k.to_eye.x << "," << k.to_eye.z;
}

}  // namespace
