// The client's icon (resource 100 of the old kit), drawn rather than loaded:
// a mint disc with a white ring, the colours of the loading screen. The window
// uses it at 32 pixels; the package exports it at the desktop's sizes.
#pragma once

#include <vector>

namespace kit {

// size × size RGBA pixels, rows top to bottom.
std::vector<unsigned char> DrawIcon(int size);

}  // namespace kit
