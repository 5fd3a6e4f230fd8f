// VMD motions: bone keyframes with their interpolation curves (CP932 names).
// Morph keys are counted; camera, light and shadow keys are ignored.
// ParseVmd is declared in animation.h beside the motion data it fills.
#pragma once

#include "kit/animation.h"
