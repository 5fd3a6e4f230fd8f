#include <gtest/gtest.h>

#include <cmath>

#include "kit/camera.h"

namespace {

TEST(Camera, ProjectsTheTargetToTheCentreWithDepthInside) {
  kit::Camera c;
  c.SetScreenSize(800, 600);
  c.SetPerspective(1.0471976f);
  c.SetNearFar(20.0f, 14000.0f);
  c.SetPositionAndTarget({0, 100, -300}, {0, 100, 0});
  EXPECT_EQ(c.Position(), glm::vec3(0, 100, -300));
  EXPECT_EQ(c.Target(), glm::vec3(0, 100, 0));
  kit::ScreenPoint p = c.WorldToScreen({0, 100, 0});
  EXPECT_NEAR(p.x, 400.0f, 1e-3f);
  EXPECT_NEAR(p.y, 300.0f, 1e-3f);
  EXPECT_GT(p.depth, 0.0f);
  EXPECT_LT(p.depth, 1.0f);
  // Looking along +z: +x is to the right, +y up on screen.
  EXPECT_GT(c.WorldToScreen({10, 100, 0}).x, 400.0f);
  EXPECT_LT(c.WorldToScreen({0, 110, 0}).y, 300.0f);
  // The top edge of the vertical field of view is the top of the window.
  float half = std::tan(1.0471976f / 2) * 300.0f;
  EXPECT_NEAR(c.WorldToScreen({0, 100 + half, 0}).y, 0.0f, 1e-2f);
  // Nearer points have smaller depths.
  EXPECT_LT(c.WorldToScreen({0, 100, -200}).depth, p.depth);
}

TEST(Camera, DepthOutsideTheViewIsNotStrictlyInsideZeroToOne) {
  kit::Camera c;
  c.SetNearFar(20.0f, 1000.0f);
  c.SetPositionAndTarget({0, 0, 0}, {0, 0, 1});
  struct Case { glm::vec3 point; bool in_view; } cases[] = {
      {{0, 0, 500}, true}, {{0, 0, 21}, true}, {{0, 0, 999}, true},
      {{0, 0, -50}, false},  // behind
      {{0, 0, 10}, false},   // nearer than near
      {{0, 0, 2000}, false}, // beyond far
      {{0, 0, 0}, false},    // at the eye
  };
  for (const Case& k : cases) {
    float d = c.WorldToScreen(k.point).depth;
    EXPECT_EQ(d > 0.0f && d < 1.0f, k.in_view) << k.point.z << " depth " << d;
  }
}

TEST(Camera, DegenerateSettingsKeepAUsableCamera) {
  kit::Camera c;
  c.SetNearFar(0.0f, -1.0f);  // refused
  EXPECT_GT(c.Near(), 0.0f);
  EXPECT_GT(c.Far(), c.Near());
  c.SetPositionAndTarget({0, 50, 0}, {0, 0, 0});  // straight down
  kit::ScreenPoint p = c.WorldToScreen({0, 0, 0});
  EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
  EXPECT_NEAR(p.x, 400.0f, 1e-3f);
  c.SetPositionAndTarget({1, 1, 1}, {1, 1, 1});  // target on the eye
  EXPECT_TRUE(std::isfinite(c.WorldToScreen({1, 1, 50}).depth));
}

TEST(Camera, ProcessWideCameraFunctions) {
  kit::SetCameraPerspective(1.0f);
  kit::SetCameraNearFar(5.0f, 500.0f);
  kit::SetCameraPositionAndTarget({1, 2, 3}, {4, 5, 6});
  EXPECT_EQ(kit::GetCameraPosition(), glm::vec3(1, 2, 3));
  EXPECT_EQ(kit::GetCameraTarget(), glm::vec3(4, 5, 6));
  kit::ScreenPoint p = kit::WorldToScreen({4, 5, 6});
  EXPECT_NEAR(p.x, kit::MainCamera().ScreenWidth() / 2.0f, 1e-3f);
}

}  // namespace
