// Installs what a user drops on the window: a model folder, a single PMD or
// PMX file with its textures, or a .zip of either. The drop is first copied
// into a private staging folder (regular files and folders only: symbolic
// links and other special files are skipped, never followed; every name is
// cleaned as json_gen::SafeFolderPart cleans it; sizes are capped), then
// installed into the models folder from there the way JsonGen installs a
// dropped PMD folder. The dropped files themselves are never changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ModelInstallResult {
  std::vector<std::string> installed;  // model names, e.g. "char:Velloa:Quillane式"
  std::string refusal;                 // why nothing was installed, in English; empty on success
  std::string refusal_shown;           // the same in the client's language
};

struct ModelInstallLimits {
  std::uint64_t bytes = 512ull << 20;  // all files of one drop, unpacked
  std::uint32_t files = 10'000;
  int depth = 16;
};

class ModelInstaller {
 public:
  ModelInstaller(std::string models_dir, std::string staging_dir,
                 ModelInstallLimits limits = {});
  // Blocks while copying; logs what it does. Rebuilds no table.
  ModelInstallResult Install(const std::string& dropped) const;
  // The one line the window shows for a result, naming the dropped file.
  static std::string Describe(const std::string& dropped, const ModelInstallResult& result);

 private:
  std::string models_dir_;
  std::string staging_dir_;
  ModelInstallLimits limits_;
};
