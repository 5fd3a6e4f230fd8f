// Docking layout against the screen and inside a parent area.
#include <gtest/gtest.h>

#include "client/ui/ui_super.h"
#include "kit/window.h"

namespace {

constexpr int T = UISuper::kDockingTop, L = UISuper::kDockingLeft, R = UISuper::kDockingRight,
              B = UISuper::kDockingBottom, HC = UISuper::kDockingHorizontalCentre,
              VC = UISuper::kDockingVerticalCentre;

struct LayoutCase {
  const char* name;
  int docking, width, height, left, top, right, bottom;
  int px, py, pw, ph;
  // The expected abs_x, abs_y, abs_width and abs_height; px to ph above are the parent area.
  int x, y, w, h;
};

TEST(LayoutTest, DockingInsideParentArea) {
  // Two opposite edges take the size from the margins: 640 - 12 - 12 = 616. A centre bit halves
  // with integer division: 7 + 101 / 2 - 50 / 2 = 32. With all three, the stretched width is
  // centred and the left margin no longer places it: 200 - 10 - 30 = 160 wide, at (200 - 160) / 2
  // = 20 and not at 10.
  const LayoutCase cases[] = {
      {"default top left", T | L, 100, 100, 12, 12, 12, 12, 0, 0, 640, 480, 12, 12, 100, 100},
      {"top right", T | R, 50, 100, 12, 12, 10, 12, 0, 0, 640, 480, 580, 12, 50, 100},
      {"left and right stretch", T | L | R, 50, 100, 12, 12, 12, 12, 0, 0, 640, 480, 12, 12, 616,
       100},
      {"horizontal centre, odd width", T | HC, 50, 10, 12, 12, 12, 12, 7, 0, 101, 50, 7 + 50 - 25,
       12, 50, 10},
      {"centre with both sides stretches and centres", L | R | HC, 50, 10, 10, 12, 30, 12, 0, 0,
       200, 50, 20, 12, 160, 10},
      {"bottom", B, 40, 30, 5, 12, 12, 8, 10, 20, 300, 200, 15, 20 + 200 - 8 - 30, 40, 30},
      {"top and bottom stretch", T | B, 40, 30, 12, 4, 12, 6, 0, 100, 300, 200, 12, 104, 40, 190},
      {"vertical centre", VC, 40, 31, 12, 12, 12, 12, 0, 0, 300, 200, 12, 100 - 15, 40, 31},
      {"no bits: left and top are margins", 0, 40, 30, 3, 4, 12, 12, 50, 60, 300, 200, 53, 64, 40,
       30},
      {"negative stretch stays negative", L | R, 10, 10, 60, 12, 60, 12, 0, 0, 100, 100, 60, 12,
       -20, 10},
  };
  for (const LayoutCase& c : cases) {
    // A new widget for each row, so no value carries over from the row before.
    UISuper w;
    w.docking = c.docking;
    w.width = c.width;
    w.height = c.height;
    w.left = c.left;
    w.top = c.top;
    w.right = c.right;
    w.bottom = c.bottom;
    w.LayoutIn(c.px, c.py, c.pw, c.ph);
    EXPECT_EQ(w.abs_x, c.x) << c.name;
    EXPECT_EQ(w.abs_y, c.y) << c.name;
    EXPECT_EQ(w.abs_width, c.w) << c.name;
    EXPECT_EQ(w.abs_height, c.h) << c.name;
  }
}

TEST(LayoutTest, ScreenIsTheParentAndOffsetsAreKept) {
  kit::SetGraphMode(640, 480, 32, 60);
  UISuper w;
  w.offset_x = 5;
  w.offset_width = -10;
  w.UpdateLayout();
  EXPECT_EQ(w.abs_x, 12);
  EXPECT_EQ(w.abs_width, 100);
  EXPECT_EQ(w.offset_x, 5);
  // The offsets count in the edges, not in abs_x or abs_width: 12 + 5 = 17 and 17 + 100 - 10 =
  // 107. Contains includes both edges, hence 107 is in and 108 out.
  EXPECT_EQ(w.x0(), 17);
  EXPECT_EQ(w.x1(), 107);
  EXPECT_TRUE(w.Contains(17, 12));
  EXPECT_TRUE(w.Contains(107, 112));
  EXPECT_FALSE(w.Contains(108, 50));
  w.docking = UISuper::kDockingBottom | UISuper::kDockingRight;
  w.UpdateLayout();
  // The offset of 5 is still set but stays out of abs_x, which is 528 and not 533.
  EXPECT_EQ(w.abs_x, 640 - 12 - 100);
  EXPECT_EQ(w.abs_y, 480 - 12 - 100);
  // The graphics mode outlives this test, so it is left at 800 × 600 for those that follow.
  kit::SetGraphMode(800, 600, 32, 60);
}

}  // namespace
