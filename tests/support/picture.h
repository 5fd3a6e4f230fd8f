// A PNG file (a screenshot) read back as RGB pixels for tests.
#pragma once

#include <filesystem>
#include <vector>

namespace qln::test {

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  const unsigned char* At(int x, int y) const {
    return &rgb[(static_cast<size_t>(y) * width + x) * 3];
  }
};

// An empty picture when the file cannot be read.
Picture ReadPng(const std::filesystem::path& path);

}  // namespace qln::test
