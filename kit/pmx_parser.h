// PMX 2.0 and 2.1 (UTF-16LE or UTF-8 texts; soft bodies of 2.1 are skipped).
// Every read is bounds-checked: a malformed file gives false and one error line.
#pragma once

#include <cstddef>
#include <string>

#include "kit/model_data.h"

namespace kit {

bool ParsePmx(const void* data, size_t size, ModelData& out, std::string& error);

}  // namespace kit
