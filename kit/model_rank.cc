/*
 * Turns a model's element counts into one rank: CostOf reads the sizes of its lists, and RankOf
 * scores each count against its own ascending steps and keeps the highest score.
 */
#include "kit/model_rank.h"

#include <algorithm>
#include <array>

namespace kit {

namespace {

// The counts at which a model reaches ranks 2, 3, 4 and 5.
using Steps = std::array<size_t, 4>;
constexpr Steps kVertexSteps{10000, 30000, 60000, 120000};
constexpr Steps kMaterialSteps{16, 40, 80, 160};
constexpr Steps kBoneSteps{100, 250, 500, 1000};
constexpr Steps kMorphSteps{50, 120, 250, 500};
constexpr Steps kBodySteps{32, 100, 200, 400};

int RankFor(size_t count, const Steps& steps) {
  int rank = kLightestRank;
  // Reaching a step exactly counts: 30000 vertices meet the 10000 and 30000 steps, so the rank is
  // 1 + 2 = 3.
  for (size_t step : steps) rank += count >= step;
  return rank;
}

}  // namespace

ModelCost CostOf(const ModelData& data) {
  ModelCost cost;
  cost.vertices = data.vertices.size();
  cost.materials = data.materials.size();
  cost.bones = data.bones.size();
  cost.morphs = data.morphs.size();
  cost.bodies = data.rigid_bodies.size();
  return cost;
}

int RankOf(const ModelCost& cost) {
  return std::max({RankFor(cost.vertices, kVertexSteps), RankFor(cost.materials, kMaterialSteps),
                   RankFor(cost.bones, kBoneSteps), RankFor(cost.morphs, kMorphSteps),
                   RankFor(cost.bodies, kBodySteps)});
}

}  // namespace kit
