// A model as one byte string, to share through the server: its model file,
// the textures the model names (found in its folder) and its info.json,
// named by the SHA-256 of that string. Packing reads only regular files
// below the model's folder; unpacking treats the bytes as a stranger's: every
// name is checked as the drop installer checks them (no path out, no
// "..", nothing a cleaned name would change), only model, image and info
// files, the model must parse within the parsers' limits, and the files
// are written into a new folder of our own, never through a link.
//
// Layout: "QLNMB1\r\n", u32 file count, then per file (names in byte order)
// str name ('/' between folders), str bytes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct ModelBundleLimits {
  std::uint64_t bytes = 64ull << 20;  // the server's default max_model_bytes
  std::uint32_t files = 1024;
};

namespace model_bundle {

constexpr char kMagic[] = "QLNMB1\r\n";

// The bundle of the model file `model_path` (beside its info.json); nothing
// when a file cannot be read or the whole passes `limits`.
std::optional<std::string> Pack(const std::string& model_path, const ModelBundleLimits& limits = {});

// SHA-256, 32 bytes.
std::string Hash(const std::string& bytes);

// Writes the files of `bundle` into the folder `to`, which must not exist
// yet (its parent is made); a staging folder beside it is used so that `to`
// appears whole or not at all. Empty on success, else why not.
std::string Unpack(const std::string& bundle, const std::string& to,
                   const ModelBundleLimits& limits = {});

// The model file `to` holds after an Unpack, empty when none.
std::string ModelFileIn(const std::string& folder);

}  // namespace model_bundle

// Hashes of installed models, kept in a file by the sizes and times of the
// files a bundle takes, so each model is read once and again only when it
// changes. Any thread.
class ModelHashCache {
 public:
  explicit ModelHashCache(std::string file) : file_(std::move(file)) {}
  // The 32-byte hash of the model file's bundle; empty when it cannot be packed.
  std::string HashOf(const std::string& model_path);

 private:
  void Load();
  void Save() const;

  std::mutex mutex_;
  std::string file_;
  bool loaded_ = false;
  std::map<std::string, std::string> hashes_;  // stamp → hex hash
};
