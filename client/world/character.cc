/*
 * Measures models, derives jump timing from height and holds the one outline factor shared by the
 * whole process.
 */
#include "client/world/character.h"

#include <algorithm>
#include <cmath>

#include "kit/model.h"

namespace {

float outline_factor = 1.0f;

}  // namespace

void SetOutlineFactor(float factor) { outline_factor = factor; }
float GetOutlineFactor() { return outline_factor; }

float AirTime(float height) {
  // A height of 1.58 gives about 0.57 + 0.36 = 0.93.
  return std::sqrt(2.0f * height / 9.8f) + std::sqrt(height * 0.8f / 9.8f);
}

float ModelTop(int model) {
  const auto data = kit::GetModelData(model);
  if (!data || data->vertices.empty()) return 0.0f;
  float top = data->vertices.front().position.y;
  for (const auto& vertex : data->vertices) top = std::max(top, vertex.position.y);
  // A model lying wholly below its origin counts as 0.
  return std::max(top, 0.0f);
}
