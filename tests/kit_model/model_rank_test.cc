#include "kit/model_rank.h"

#include <gtest/gtest.h>

namespace {

TEST(ModelRank, TheHeaviestCountSetsTheRank) {
  struct Case { kit::ModelCost cost; int rank; } cases[] = {
      {{}, 1},
      {{9999, 15, 99, 49, 31}, 1},           // just below every first step
      {{10000, 0, 0, 0, 0}, 2},
      {{0, 40, 0, 0, 0}, 3},
      {{0, 0, 500, 0, 0}, 4},
      {{0, 0, 0, 500, 0}, 5},
      {{0, 0, 0, 0, 100}, 3},
      {{200000, 1000, 5000, 5000, 5000}, 5}, // no rank above the heaviest
      {{5000, 8, 60, 20, 150}, 3},           // a light mesh with many bodies
  };
  for (const Case& k : cases)
    EXPECT_EQ(kit::RankOf(k.cost), k.rank) << k.cost.vertices << " " << k.cost.materials << " "
                                           << k.cost.bones << " " << k.cost.morphs << " " << k.cost.bodies;
}

}  // namespace
