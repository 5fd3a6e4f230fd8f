// Level choice by distance and crowd, and frame pacing.
#include "client/world/detail_planner.h"

#include <gtest/gtest.h>

#include "kit/model.h"

namespace {

constexpr int F = kit::kDetailFull, S = kit::kDetailSimple, C = kit::kDetailCard;

TEST(DetailPlanner, LevelByDistanceCrowdAndPreviousLevel) {
  DetailSettings settings;  // near 20, far 45 height units, meant for 16 in view
  const DetailPlanner planner(settings, 20.0f);  // so 400 and 900 world units
  struct Case { float distance; int in_view; int previous; int level; } cases[] = {
      {100, 1, F, F},   {399, 16, F, F},  {430, 16, F, F},   // within the 10 % margin
      {450, 16, F, S},  {430, 16, S, S},  {350, 16, S, F},
      {899, 16, S, S},  {1000, 16, S, C}, {850, 16, C, C},  {800, 16, C, S},
      {3000, 1, F, C},  {450, 16, C, S},
      // 64 in view: distances halve (200 and 450).
      {300, 64, F, S},  {190, 64, F, F},  {500, 64, S, C},
      // Fewer than the crowd do not stretch them.
      {450, 2, F, S},
  };
  for (const Case& k : cases)
    EXPECT_EQ(planner.Level(k.distance, k.in_view, k.previous), k.level)
        << k.distance << " with " << k.in_view << " in view, before " << k.previous;
}

TEST(DetailPlanner, ModelsAboveTheViewersRankAreCardsEvenNearby) {
  DetailSettings settings;
  settings.max_rank = 3;
  const DetailPlanner planner(settings, 20.0f);
  struct Case { int rank; int level; } cases[] = {{1, F}, {3, F}, {4, C}, {5, C}};
  for (const Case& k : cases) EXPECT_EQ(planner.Level(50, 1, F, k.rank), k.level) << k.rank;
}

TEST(DetailPlanner, FarLevelsArePosedLessOften) {
  EXPECT_EQ(DetailPlanner::PoseInterval(F), 0);
  EXPECT_GT(DetailPlanner::PoseInterval(S), 0);
  EXPECT_GT(DetailPlanner::PoseInterval(C), DetailPlanner::PoseInterval(S));
}

TEST(DetailPlanner, PacingShrinksTheDistancesWhenSlowAndGivesThemBack) {
  DetailSettings settings;
  settings.frame_target = 33.0f;
  DetailPlanner planner(settings, 20.0f);
  auto frames = [&planner](float ms, int blocks) {
    for (int i = 0; i < blocks * DetailPlanner::kPaceFrames; ++i) planner.Pace(ms);
  };
  frames(30.0f, 3);  // on target: nothing changes
  EXPECT_FLOAT_EQ(planner.pace(), 1.0f);
  frames(60.0f, 1);
  const float once = planner.pace();
  EXPECT_LT(once, 1.0f);
  EXPECT_EQ(planner.Level(380, 1, F), S);  // 400 × pace is now nearer than 380
  frames(60.0f, 50);
  EXPECT_FLOAT_EQ(planner.pace(), DetailPlanner::kMinPace);
  frames(10.0f, 50);
  EXPECT_FLOAT_EQ(planner.pace(), DetailPlanner::kMaxPace);
  // A few slow frames among fast ones do not count: the median decides.
  for (int i = 0; i < DetailPlanner::kPaceFrames; ++i) planner.Pace(i % 5 == 0 ? 200.0f : 16.0f);
  EXPECT_FLOAT_EQ(planner.pace(), DetailPlanner::kMaxPace);

  settings.pinned = true;
  DetailPlanner pinned(settings, 20.0f);
  for (int i = 0; i < 10 * DetailPlanner::kPaceFrames; ++i) pinned.Pace(100.0f);
  EXPECT_FLOAT_EQ(pinned.pace(), 1.0f);
}

}  // namespace
