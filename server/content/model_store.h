// The models a world's users offer, kept by the SHA-256 of their bundle:
// the interface the exchange and the operator use, and the folder a server
// alone keeps them in. A store never holds bytes that do not hash to their
// name, and a hash the operator removed is refused from then on, across
// restarts. Event-loop thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

class ModelStore {
 public:
  virtual ~ModelStore() = default;

  // The bundle's size, nothing when the store lacks it.
  virtual std::optional<std::uint32_t> Size(const std::string& hash) = 0;
  // Up to `length` bytes from `offset`; reading offset 0 counts as a use
  // for the eviction order. Nothing when the store lacks it.
  virtual std::optional<std::string> Read(const std::string& hash, std::uint32_t offset,
                                          std::uint32_t length) = 0;
  // Keeps `bytes` under `hash`, making room by evicting the least recently
  // used; false when they do not hash to it, are refused, or cannot fit.
  virtual bool Put(const std::string& hash, const std::string& bytes) = 0;
  // Deletes the model and refuses it from now on; false when it was
  // refused already.
  virtual bool Remove(const std::string& hash) = 0;
  virtual bool Refused(const std::string& hash) const = 0;
};

// SHA-256 of `bytes`, 32 raw bytes.
std::string ModelHash(const std::string& bytes);

// One file per model, named by its hash in hex, in a folder of the working
// folder; removed hashes in kRemovedFile there. The files' times are the
// use order, so it outlives a restart.
class FolderModelStore : public ModelStore {
 public:
  static constexpr const char* kFolder = "shared_models";
  static constexpr const char* kRemovedFile = "removed.txt";

  // Creates the folder when missing; throws std::runtime_error when that fails.
  FolderModelStore(std::string folder, std::uint64_t max_total_bytes);

  std::optional<std::uint32_t> Size(const std::string& hash) override;
  std::optional<std::string> Read(const std::string& hash, std::uint32_t offset,
                                  std::uint32_t length) override;
  bool Put(const std::string& hash, const std::string& bytes) override;
  bool Remove(const std::string& hash) override;
  bool Refused(const std::string& hash) const override;

  std::uint64_t total_bytes() const { return total_; }

 private:
  struct Entry {
    std::uint64_t size = 0;
    std::uint64_t used = 0;  // a counter, higher is more recent
  };
  std::string PathOf(const std::string& hash) const;
  void Touch(const std::string& hash);
  void Erase(const std::string& hash);
  bool SaveRemoved() const;

  std::string folder_;
  std::uint64_t max_total_;
  std::uint64_t total_ = 0;
  std::uint64_t clock_ = 0;
  std::map<std::string, Entry> entries_;  // raw hash → entry
  std::set<std::string> removed_;         // raw hashes
};
