// The shared toon ramps toon01.bmp … toon10.bmp that PMD and PMX materials
// name by number: 32 × 32, lit at the top row, in shadow at the bottom, each
// with its own shadow colour and terminator. Drawn here, for this project.
#pragma once

#include <string>
#include <vector>

#include "tools/image_gen/painter.h"

namespace image_gen {

struct ToonRamp {
  std::string file;  // "toon01.bmp" …
  Canvas canvas;
};

std::vector<ToonRamp> MakeToonRamps();

}  // namespace image_gen
