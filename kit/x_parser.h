// DirectX .x in its text form (frames, meshes, materials, textures, skin weights); binary and compressed .x are refused.
// Every read is bounds-checked: a malformed file gives false and one error line.
#pragma once

#include <cstddef>
#include <string>

#include "kit/model_data.h"

namespace kit {

bool ParseX(const void* data, size_t size, ModelData& out, std::string& error);

}  // namespace kit
