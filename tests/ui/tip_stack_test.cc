// Name tips of a crowd: the stacking rule, and the interface scale's choice.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "client/ui/interface_scale.h"
#include "client/ui/tip_stack.h"

namespace {

TEST(TipStackTest, TheNearestKeepsItsPlaceAndFartherOnesGoAboveWhatTheyTouch) {
  using Box = NameTip::Box;
  // A tip is its box {x, y, w, h} and then its distance. The lifts stand in the order of the tips
  // and are pixels upwards, so they are subtracted from y.
  struct Case {
    const char* name;
    std::vector<TipFootprint> tips;
    std::vector<int> lifts;
  };
  // A lifted tip ends 2 above the one it touched. In the first overlapping case the nearer top is
  // 105, so the farther tip's top becomes 105 - 2 - 27 = 76, a lift of 24 from 100. In the case
  // lifted twice, the top goes from 100 to 71, still meets the box at 60, and ends at 31: a lift
  // of 69.
  const Case cases[] = {
      {"none", {}, {}},
      {"apart", {{{0, 100, 50, 27}, 2.0f}, {{200, 100, 50, 27}, 1.0f}}, {0, 0}},
      {"side by side, the gap free", {{{0, 100, 50, 27}, 2.0f}, {{52, 100, 50, 27}, 1.0f}}, {0, 0}},
      {"one above the other, the gap free",
       {{{0, 100, 50, 27}, 2.0f}, {{0, 71, 50, 27}, 1.0f}}, {0, 0}},
      {"overlapping: the farther goes up",
       {{{0, 100, 50, 27}, 10.0f}, {{20, 105, 50, 27}, 5.0f}}, {100 - (105 - 2 - 27), 0}},
      {"within the gap counts as touching",
       {{{0, 100, 50, 27}, 2.0f}, {{51, 100, 50, 27}, 1.0f}}, {29, 0}},
      {"three on one spot stack nearest lowest",
       {{{0, 100, 50, 27}, 3.0f}, {{0, 100, 50, 27}, 1.0f}, {{0, 100, 50, 27}, 2.0f}},
       {58, 0, 29}},
      {"equal distances keep the given order",
       {{{0, 100, 50, 27}, 1.0f}, {{0, 100, 50, 27}, 1.0f}}, {0, 29}},
      {"over a balloon: its whole height",
       {{{0, 100, 50, 27}, 2.0f}, {{10, 50, 104, 80}, 1.0f}}, {100 - (50 - 2 - 27), 0}},
      {"lifted over one into another: over that too",
       {{{0, 100, 50, 27}, 1.0f}, {{0, 60, 50, 27}, 2.0f}, {{0, 100, 50, 27}, 3.0f}},
       {0, 0, 100 - (60 - 2 - 27)}},
      {"a farther one never pushes a nearer one",
       {{{0, 100, 50, 27}, 1.0f}, {{0, 110, 50, 27}, 9.0f}}, {0, 110 - (100 - 2 - 27)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StackTips(c.tips, 2), c.lifts) << c.name;
    // Once lifted, no two come within the gap of each other.
    std::vector<Box> boxes;
    const std::vector<int> lifts = StackTips(c.tips, 2);
    for (std::size_t i = 0; i < c.tips.size(); ++i) {
      Box box = c.tips[i].box;
      box.y -= lifts[i];
      for (const Box& other : boxes) {
        // A gap of exactly 2 is enough: beside a box from 0 to 50, x = 52 is apart and 51 is not.
        const bool apart = box.x >= other.x + other.w + 2 || other.x >= box.x + box.w + 2 ||
                           box.y >= other.y + other.h + 2 || other.y >= box.y + box.h + 2;
        EXPECT_TRUE(apart) << c.name << ": tip " << i;
      }
      boxes.push_back(box);
    }
  }
}

TEST(TipStackTest, TheNearestIsDrawnLast) {
  // The result holds indices, not tips: distances 5, 2, 1 are at 1, 0, 2. Drawn last, the nearest
  // lies over the others.
  const std::vector<TipFootprint> tips = {{{}, 2.0f}, {{}, 5.0f}, {{}, 1.0f}};
  EXPECT_EQ(FarthestFirst(tips), (std::vector<int>{1, 0, 2}));
}

TEST(InterfaceScaleTest, FollowsTheWindowHeightUnlessSet) {
  struct Case {
    double setting;
    int height;
    double scale;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With a setting of 0, below 0 or NaN the scale is height / 600, kept within 0.75 and 4: 4320
  // lines would give 7.2. A set scale has a lower floor, 0.5, and the same ceiling.
  const Case cases[] = {
      {0, 600, 1.0},  {0, 1080, 1.8}, {0, 720, 1.2},  {0, 768, 1.28},  {0, 480, 0.8},
      {0, 300, 0.75},  // smaller would not be read
      {0, 4320, 4.0},  {-1, 1080, 1.8}, {nan, 1080, 1.8},
      {1.5, 600, 1.5}, {0.75, 1080, 0.75}, {10, 600, 4.0}, {0.1, 600, 0.5},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(InterfaceScale(c.setting, c.height), c.scale)
        << c.setting << " at " << c.height << " lines";
  }
}

}  // namespace
