// PMD 1.0 (CP932 texts, the English and toon extensions when present).
// Every read is bounds-checked: a malformed file gives false and one error line.
#pragma once

#include <cstddef>
#include <string>

#include "kit/model_data.h"

namespace kit {

bool ParsePmd(const void* data, size_t size, ModelData& out, std::string& error);

}  // namespace kit
