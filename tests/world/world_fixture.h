// Helpers for the world tests: a working folder whose resources are the run
// folder's generated models and motions, or a folder of hand-made models.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/test_support.h"

namespace world_test {

inline std::filesystem::path RunDir() {
  const char* dir = std::getenv("QLN_RUN_DIR");
  return std::filesystem::path(dir ? dir : ".");
}

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Counts the lines of qln_log.txt in the working folder that hold `text`.
inline int LogLinesWith(const std::string& text) {
  const std::string log = qln::test::ReadFile("qln_log.txt");
  int count = 0;
  for (std::size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size()) {
    ++count;
  }
  return count;
}

// A fresh working folder whose resources/ is the run folder's.
class RunResources {
 public:
  RunResources() {
    std::filesystem::create_directory_symlink(std::filesystem::absolute(RunDir() / "resources"),
                                              dir_.path() / "resources");
  }

 private:
  qln::test::TempDir dir_{true};
};

}  // namespace world_test
