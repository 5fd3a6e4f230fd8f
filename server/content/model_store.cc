/*
 * Keeps each bundle as a file and mirrors the folder in memory, so that sizes and the eviction
 * order are known without touching the disk. The constructor builds entries_, total_ and removed_
 * from the folder; after that Put and Erase change file, entry and total together. A use is noted
 * twice, in a counter for this run and in the file's time for the next start. Put and SaveRemoved
 * both write to a .part file and rename it, so a reader finds the old content or the new, never
 * half.
 */
#include "server/content/model_store.h"

#include <cryptopp/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "network/header.h"
#include "network/logger.h"
#include "network/text.h"

namespace fs = std::filesystem;

std::string ModelHash(const std::string& bytes) {
  std::string digest(CryptoPP::SHA256::DIGESTSIZE, '\0');
  CryptoPP::SHA256().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(digest.data()),
                                     reinterpret_cast<const CryptoPP::byte*>(bytes.data()),
                                     bytes.size());
  return digest;
}

FolderModelStore::FolderModelStore(std::string folder, std::uint64_t max_total_bytes)
    : folder_(std::move(folder)), max_total_(max_total_bytes) {
  std::error_code error;
  // The error is ignored because the test below decides: an existing folder is fine, while a plain
  // file of that name throws.
  fs::create_directories(folder_, error);
  if (!fs::is_directory(folder_, error)) {
    throw std::runtime_error("open " + folder_ + ": not a folder");
  }
  // Read before the folder is listed, since the listing deletes files of removed models. A missing
  // file simply gives no lines.
  std::ifstream removed(fs::path(folder_) / kRemovedFile);
  for (std::string line; std::getline(removed, line);) {
    if (auto hash = HexDecode(line); hash && hash->size() == network::kModelHashBytes) {
      removed_.insert(*hash);
    }
  }
  // The oldest file is the least recently used.
  std::vector<std::pair<fs::file_time_type, std::string>> found;
  for (const auto& entry : fs::directory_iterator(folder_, error)) {
    const auto hash = HexDecode(entry.path().filename().string());
    if (!hash || hash->size() != network::kModelHashBytes || !entry.is_regular_file(error)) {
      continue;
    }
    // Erase ignores a failed delete, so a removed model's file can still be here.
    if (removed_.count(*hash)) {
      fs::remove(entry.path(), error);
      continue;
    }
    found.emplace_back(entry.last_write_time(error), *hash);
    Entry& kept = entries_[*hash];
    kept.size = entry.file_size(error);
    total_ += kept.size;
  }
  // Equal times fall back to the order of the hashes. Three files get 1, 2 and 3 from oldest to
  // newest, and the next use gets 4. A folder already over max_total_ is not trimmed here; the
  // next Put that needs room does it.
  std::sort(found.begin(), found.end());
  for (const auto& [time, hash] : found) entries_[hash].used = ++clock_;
}

std::string FolderModelStore::PathOf(const std::string& hash) const {
  return (fs::path(folder_) / HexEncode(hash)).string();
}

std::optional<std::uint32_t> FolderModelStore::Size(const std::string& hash) {
  const auto found = entries_.find(hash);
  if (found == entries_.end()) return std::nullopt;
  return static_cast<std::uint32_t>(found->second.size);
}

// The entry must exist, as operator[] would otherwise create one of size 0. If the file's time
// cannot be set, only the order after a restart suffers.
void FolderModelStore::Touch(const std::string& hash) {
  entries_[hash].used = ++clock_;
  std::error_code error;
  fs::last_write_time(PathOf(hash), fs::file_time_type::clock::now(), error);
}

std::optional<std::string> FolderModelStore::Read(const std::string& hash, std::uint32_t offset,
                                                  std::uint32_t length) {
  const auto found = entries_.find(hash);
  if (found == entries_.end() || offset > found->second.size) return std::nullopt;
  std::ifstream in(PathOf(hash), std::ios::binary);
  if (!in) {
    // Deleted behind our back: forget it, so it is asked for again.
    Erase(hash);
    return std::nullopt;
  }
  // Cannot go below zero, as larger offsets were turned away above. For a size of 10, offset 8 and
  // length 4 give 2 bytes, and offset 10 gives an empty string rather than nothing.
  const std::uint64_t count = std::min<std::uint64_t>(length, found->second.size - offset);
  std::string bytes(count, '\0');
  in.seekg(offset);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(count))) return std::nullopt;
  // Only the first piece counts, so a download in many pieces is one use and sets the file's time
  // once.
  if (offset == 0) Touch(hash);
  return bytes;
}

void FolderModelStore::Erase(const std::string& hash) {
  const auto found = entries_.find(hash);
  if (found == entries_.end()) return;
  // `hash` may be the entry's own key.
  const std::string path = PathOf(hash);
  total_ -= found->second.size;
  entries_.erase(found);
  std::error_code error;
  fs::remove(path, error);
}

bool FolderModelStore::Put(const std::string& hash, const std::string& bytes) {
  if (removed_.count(hash) || ModelHash(bytes) != hash) return false;
  if (entries_.count(hash)) return true;
  // Has to come before the evictions, or a bundle that can never fit would empty the store for
  // nothing.
  if (bytes.size() > max_total_) return false;
  // With a limit of 100 and two models of 40, a bundle of 30 would make 110, so the older model
  // goes and the total becomes 100 - 30 = 70 with it.
  while (total_ + bytes.size() > max_total_ && !entries_.empty()) {
    const auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    Logger::Info("Evicted shared model %s (%d bytes)", HexEncode(oldest->first),
                 oldest->second.size);
    Erase(oldest->first);
  }
  // Written whole under another name first: a crash never leaves a file
  // that does not hash to its name.
  const std::string path = PathOf(hash);
  const std::string part = path + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    // The flush brings out errors, such as a full disk, that buffering would hide until the file
    // is closed. The block closes the file before it is renamed.
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) {
      std::error_code error;
      fs::remove(part, error);
      Logger::Error("Cannot write %s", part);
      return false;
    }
  }
  std::error_code error;
  fs::rename(part, path, error);
  if (error) {
    fs::remove(part, error);
    Logger::Error("Cannot write %s", path);
    return false;
  }
  // Entered only after the rename, so a failed write leaves no entry without a file. Models
  // evicted to make room stay gone even then.
  Entry& entry = entries_[hash];
  entry.size = bytes.size();
  entry.used = ++clock_;
  total_ += bytes.size();
  return true;
}

// Writes the whole list each time. Renaming keeps the old list if the write is cut short; a
// truncated one would let removed models back in after a restart.
bool FolderModelStore::SaveRemoved() const {
  const fs::path path = fs::path(folder_) / kRemovedFile;
  const fs::path part = path.string() + ".part";
  {
    std::ofstream out(part, std::ios::trunc);
    for (const std::string& hash : removed_) out << HexEncode(hash) << '\n';
    if (!out.flush()) return false;
  }
  std::error_code error;
  fs::rename(part, path, error);
  return !error;
}

bool FolderModelStore::Remove(const std::string& hash) {
  // The hash need not be stored: a model can be refused before anyone offers it.
  if (!removed_.insert(hash).second) return false;
  Erase(hash);
  // When saving fails the refusal still holds in memory, but only until a restart, so the result
  // stays true and the log tells the operator.
  if (!SaveRemoved()) Logger::Error("Cannot write %s/%s", folder_, kRemovedFile);
  return true;
}

bool FolderModelStore::Refused(const std::string& hash) const { return removed_.count(hash) > 0; }
