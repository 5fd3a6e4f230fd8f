// The client's GUI images: the loading animation and the frame pieces that
// the scenes, the chat box, the name tips, the balloons and the widgets cut
// into tiles. One visual family: soft rounded panels in mint and slate.
#pragma once

#include <string>
#include <vector>

#include "tools/image_gen/painter.h"

namespace image_gen {

struct GuiImage {
  std::string path;  // below resources/images/
  Canvas canvas;
};

std::vector<GuiImage> MakeGuiImages();

}  // namespace image_gen
