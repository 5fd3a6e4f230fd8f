#include "client/world/character.h"

namespace {

float outline_factor = 1.0f;

}  // namespace

void SetOutlineFactor(float factor) { outline_factor = factor; }
float GetOutlineFactor() { return outline_factor; }
