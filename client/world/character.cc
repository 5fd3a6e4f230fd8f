#include "client/world/character.h"

#include <cmath>

namespace {

float outline_factor = 1.0f;

}  // namespace

void SetOutlineFactor(float factor) { outline_factor = factor; }
float GetOutlineFactor() { return outline_factor; }

float AirTime(float height) {
  return std::sqrt(2.0f * height / 9.8f) + std::sqrt(height * 0.8f / 9.8f);
}
