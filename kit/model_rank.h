// How heavy a model is to pose and draw, as a rank from 1 (light) to 5
// (very heavy), so a viewer can draw models above a rank as their flat
// stand-in. Each count has its own steps; the heaviest count sets the rank.
// Depends on: kit/model_data.h.
#pragma once

#include <cstddef>

#include "kit/model_data.h"

namespace kit {

struct ModelCost {
  size_t vertices = 0;
  size_t materials = 0;
  size_t bones = 0;
  size_t morphs = 0;
  size_t bodies = 0;  // rigid bodies
};

inline constexpr int kLightestRank = 1;
inline constexpr int kHeaviestRank = 5;

ModelCost CostOf(const ModelData& data);
int RankOf(const ModelCost& cost);

}  // namespace kit
