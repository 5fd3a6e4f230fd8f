// Name tips and balloons of characters standing close would cover one
// another. The nearest keeps its place and is drawn in front; each farther
// one moves up above the nearer ones it would touch.
#pragma once

#include <vector>

#include "client/ui/name_tip.h"

struct TipFootprint {
  NameTip::Box box;  // what the tip and its balloon cover where they would be
  float distance = 0.0f;  // from the camera
};

// Units each tip moves up (0 or more), in the order given, so that no two
// boxes come closer than `gap`. Equal distances keep the given order.
std::vector<int> StackTips(const std::vector<TipFootprint>& tips, int gap);

// The order to draw in: farthest first, so the nearest ends in front.
std::vector<int> FarthestFirst(const std::vector<TipFootprint>& tips);
