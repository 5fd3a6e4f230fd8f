/*
 * Sets the kit's 2D scale from the setting or, for 0, less, NaN or infinity, from the drawing
 * area's height: 900 pixels give 900 / 600 = 1.5.
 */
#include "client/ui/interface_scale.h"

#include <algorithm>
#include <cmath>

#include "kit/graphics2d.h"
#include "kit/window.h"

double InterfaceScale(double setting, int window_height) {
  if (setting > 0.0 && std::isfinite(setting)) {
    return std::clamp(setting, kMinInterfaceScale, kMaxInterfaceScale);
  }
  return std::clamp(window_height / 600.0, kMinAutoInterfaceScale, kMaxInterfaceScale);
}

void ApplyInterfaceScale(double setting) {
  int width = 0, height = 0;
  kit::GetDrawSize(&width, &height);
  kit::Set2DScale(InterfaceScale(setting, height));
}
