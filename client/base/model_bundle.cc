/*
 * Packs an installed model into one byte string, unpacks such a string into a folder, and
 * remembers the hash of packed models. Pack reads the model file, lets BundleFiles pick the names
 * from the textures the parser reports, and appends the files sorted by name, so the same files
 * give the same bytes and the same hash. Unpack checks the whole bundle in memory before it
 * touches the disk, then fills a staging folder and renames it. ModelHashCache sits on top: it
 * stamps a model's folder by names, sizes and times, and calls Pack and Hash only for a stamp it
 * does not know.
 */
#include "client/base/model_bundle.h"

#include <cryptopp/sha.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "client/base/json_gen.h"
#include "kit/model_data.h"
#include "network/command.h"
#include "network/logger.h"
#include "network/text.h"

namespace fs = std::filesystem;

namespace {

// sizeof also counts the literal's terminating zero, so one is taken off and 8 bytes remain.
constexpr std::size_t kMagicBytes = sizeof(model_bundle::kMagic) - 1;
constexpr const char* kInfoFile = "info.json";

std::string Lower(std::string text) {
  // The parameter is unsigned char because tolower is undefined for negative values, which bytes
  // above 0x7F are where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool IsModelName(const std::string& name) {
  const std::string ext = Lower(fs::path(name).extension().string());
  return ext == ".pmd" || ext == ".pmx";
}

bool IsImageName(const std::string& name) {
  static const char* const kImages[] = {".png", ".bmp", ".tga", ".jpg", ".jpeg", ".sph", ".spa"};
  const std::string ext = Lower(fs::path(name).extension().string());
  return std::find(std::begin(kImages), std::end(kImages), ext) != std::end(kImages);
}

// A name below the model's folder as the bundle carries it, or nothing when
// it would lead out of it, through something odd, or change when cleaned.
std::optional<std::string> BundleName(std::string name) {
  // A texture path written as "tex\a.png" becomes "tex/a.png" and splits into the same parts.
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.empty() || name.front() == '/' || name.back() == '/') return std::nullopt;
  std::string::size_type start = 0;
  int depth = 0;
  for (;;) {
    const auto slash = name.find('/', start);
    // At the last part slash is npos, and npos - start still exceeds what is left, so substr takes
    // the rest.
    const std::string part = name.substr(start, slash - start);
    // A part that SafeFolderPart would change is refused, not repaired: a repaired name would no
    // longer match the one in the model file.
    if (part.empty() || part == "." || part == ".." || json_gen::SafeFolderPart(part) != part) {
      return std::nullopt;
    }
    // "a/b.png" has depth 2; a name of 17 parts is refused.
    if (++depth > 16) return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return name;
}

// A regular file reached from `folder` without passing a link.
bool PlainFile(const fs::path& folder, const std::string& relative) {
  fs::path at = folder;
  std::error_code error;
  for (const auto& part : fs::path(relative)) {
    at /= part;
    // symlink_status looks at the link itself, where status would report what it points to. Only
    // the steps below folder are tested, not folder itself.
    if (fs::symlink_status(at, error).type() == fs::file_type::symlink) return false;
  }
  // A missing file or a folder has another type and gives false.
  return fs::symlink_status(at, error).type() == fs::file_type::regular;
}

std::optional<std::string> ReadAll(const fs::path& path, std::uint64_t max) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  // The size is tested before the buffer is made, so a file over max is not loaded.
  if (error || size > max) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string bytes(size, '\0');
  // read fails when fewer than size bytes arrive, as when the file shrank after file_size; without
  // the test the string would end in zeros.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  return bytes;
}

// The names a model file's bundle takes, in byte order: the model file, its
// info.json and the textures it names that are plain files of its folder.
std::optional<std::vector<std::string>> BundleFiles(const fs::path& model_path,
                                                    const std::string& model_bytes) {
  const fs::path folder = model_path.parent_path();
  const auto model_name = BundleName(model_path.filename().string());
  // info.json is required here because Unpack refuses a bundle without one.
  if (!model_name || !PlainFile(folder, *model_name) || !PlainFile(folder, kInfoFile)) {
    return std::nullopt;
  }
  std::vector<std::string> names = {*model_name, kInfoFile};
  kit::ModelData model;
  std::string error;
  if (!kit::ParseModel(model_bytes.data(), model_bytes.size(), model, error)) return std::nullopt;
  for (const std::string& texture : model.textures) {
    const auto name = BundleName(texture);
    // A texture that fails a test is left out and packing goes on, so a model with a missing
    // texture still gives a bundle.
    if (name && IsImageName(*name) && PlainFile(folder, *name)) names.push_back(*name);
  }
  // Models may name a texture twice; sorting brings equal names together for unique to drop.
  // Unpack relies on strictly rising names.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

namespace model_bundle {

std::string Hash(const std::string& bytes) {
  std::string digest(CryptoPP::SHA256::DIGESTSIZE, '\0');
  CryptoPP::SHA256().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(digest.data()),
                                     reinterpret_cast<const CryptoPP::byte*>(bytes.data()),
                                     bytes.size());
  return digest;
}

std::optional<std::string> Pack(const std::string& model_path, const ModelBundleLimits& limits) {
  const fs::path path(model_path);
  const auto model_bytes = ReadAll(path, limits.bytes);
  if (!model_bytes) return std::nullopt;
  const auto names = BundleFiles(path, *model_bytes);
  // The model file and info.json count towards limits.files too.
  if (!names || names->size() > limits.files) return std::nullopt;
  std::string bundle(kMagic, kMagicBytes);
  network::AppendU32(bundle, static_cast<std::uint32_t>(names->size()));
  for (const std::string& name : *names) {
    // The model's bytes are reused, not read again, so what was parsed for the texture names is
    // what gets packed.
    const auto bytes = name == path.filename().string()
                           ? model_bytes
                           : ReadAll(path.parent_path() / name, limits.bytes);
    if (!bytes) return std::nullopt;
    network::AppendString(bundle, name);
    network::AppendString(bundle, *bytes);
    // Each file alone may be as large as the limit, so the total, with magic and names, is tested
    // after every file.
    if (bundle.size() > limits.bytes) return std::nullopt;
  }
  return bundle;
}

std::string Unpack(const std::string& bundle, const std::string& to,
                   const ModelBundleLimits& limits) {
  if (bundle.size() > limits.bytes) return "larger than the limit";
  if (bundle.compare(0, kMagicBytes, kMagic, kMagicBytes) != 0) return "not a model bundle";
  std::vector<std::pair<std::string, std::string>> files;
  std::string_view rest(bundle);
  rest.remove_prefix(kMagicBytes);
  std::string model_file;
  bool info = false;
  try {
    const std::uint32_t count = network::TakeU32(rest);
    // The count is the bundle's own claim, so it is held to the limit before any file is taken.
    if (count > limits.files) return "too many files";
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string name = network::TakeString(rest);
      std::string bytes = network::TakeString(rest);
      const auto clean = BundleName(name);
      // BundleName turns '\' into '/', so the comparison refuses a name that is acceptable only
      // after that change.
      if (!clean || *clean != name) return "a file name leads out of the model: " + LogText(name);
      // Strictly rising names rule out duplicates and leave one order for a set of files. "a.png"
      // followed by "B.png" is refused, as 'B' (0x42) sorts before 'a' (0x61).
      if (!files.empty() && files.back().first >= name) return "file names out of order";
      if (name == kInfoFile) {
        info = true;
      } else if (IsModelName(name) && name.find('/') == std::string::npos) {
        // Only a model file at the top level gets here; one in a subfolder falls to the next
        // branch and is refused as no image.
        if (!model_file.empty()) return "more than one model file";
        model_file = name;
      } else if (!IsImageName(name)) {
        return "not a model, image or info file: " + LogText(name);
      }
      files.emplace_back(std::move(name), std::move(bytes));
    }
  } catch (const network::MalformedBody&) {
    return "cut short";
  }
  // Trailing bytes would give the same files a second hash.
  if (!rest.empty()) return "bytes after the last file";
  if (model_file.empty() || !info) return "no model file or no info.json";
  // Model and info.json are parsed before anything is written, so a refusal here leaves nothing on
  // disk.
  for (const auto& [name, bytes] : files) {
    if (name == model_file) {
      kit::ModelData model;
      std::string error;
      if (!kit::ParseModel(bytes.data(), bytes.size(), model, error)) {
        return "the model does not load (" + error + ")";
      }
    } else if (name == kInfoFile) {
      std::istringstream stream(bytes);
      boost::property_tree::ptree tree;
      try {
        boost::property_tree::read_json(stream, tree);
      } catch (const boost::property_tree::json_parser_error& e) {
        return "info.json does not read";
      }
    }
  }

  const fs::path target(to);
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  // With symlink_status even a link that points nowhere counts as present; exists on the path
  // alone would follow it and say no.
  if (fs::exists(fs::symlink_status(target, error))) return "already there";
  // A folder of our own, made new: nothing in it can be a link.
  const fs::path staging = target.string() + ".part";
  // Clears what an interrupted earlier run may have left.
  fs::remove_all(staging, error);
  // create_directory also gives false when the folder is still there, so leftovers are not written
  // into.
  if (!fs::create_directory(staging, error)) return "cannot make " + LogText(staging.string());
  for (const auto& [name, bytes] : files) {
    const fs::path path = staging / name;
    fs::create_directories(path.parent_path(), error);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Small writes may stay in the stream's buffer, so a full disk can show only at the flush.
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush()) {
      fs::remove_all(staging, error);
      return "cannot write " + LogText(path.string());
    }
  }
  fs::rename(staging, target, error);
  if (error) {
    fs::remove_all(staging, error);
    return "cannot move it into place";
  }
  return {};
}

std::string ModelFileIn(const std::string& folder) {
  std::error_code error;
  // Entries come in no fixed order, but Unpack accepts just one top-level model file, so a folder
  // it made has one candidate. A folder that cannot be opened gives the end iterator and so an
  // empty result.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.is_regular_file(error) && IsModelName(entry.path().filename().string())) {
      return entry.path().string();
    }
  }
  return {};
}

}  // namespace model_bundle

void ModelHashCache::Load() {
  // Set before reading, so a file that does not exist yet is not tried again on each call.
  loaded_ = true;
  std::ifstream in(file_);
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    // A line is the hash as 64 hex digits, a tab, then the stamp. A line with its first tab
    // elsewhere is skipped.
    if (tab == 64) hashes_[line.substr(tab + 1)] = line.substr(0, tab);
  }
}

// Reads hashes_ without locking, so the caller must hold mutex_.
void ModelHashCache::Save() const {
  std::error_code error;
  fs::create_directories(fs::path(file_).parent_path(), error);
  const std::string part = file_ + ".part";
  {
    std::ofstream out(part, std::ios::trunc);
    for (const auto& [stamp, hash] : hashes_) out << hash << '\t' << stamp << '\n';
    // Leaving before the rename keeps the earlier file when the write failed.
    if (!out.flush()) return;
  }
  fs::rename(part, file_, error);
}

std::string ModelHashCache::HashOf(const std::string& model_path) {
  const fs::path path(model_path);
  // Where, and every file's size and time in its folder: any change to what
  // a bundle takes makes a new stamp, without reading a byte.
  std::string stamp = fs::absolute(path).string();
  std::error_code error;
  std::vector<std::string> seen;
  for (fs::recursive_directory_iterator it(path.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    if (it.depth() > 16 || !it->is_regular_file(error) || it->is_symlink(error)) continue;
    seen.push_back(it->path().lexically_relative(path.parent_path()).string() + ':' +
                   std::to_string(it->file_size(error)) + ':' +
                   std::to_string(it->last_write_time(error).time_since_epoch().count()));
  }
  // Directory order is not fixed; unsorted, an unchanged folder could give a new stamp.
  std::sort(seen.begin(), seen.end());
  for (const std::string& file : seen) stamp += '|' + file;
  // Tab and line feed separate the fields and lines of the cache file, so a stamp must hold
  // neither.
  std::replace(stamp.begin(), stamp.end(), '\n', ' ');
  std::replace(stamp.begin(), stamp.end(), '\t', ' ');
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loaded_) Load();
    const auto found = hashes_.find(stamp);
    if (found != hashes_.end()) {
      // An entry that does not decode to 32 bytes counts as unknown and is computed anew.
      if (auto hash = HexDecode(found->second); hash && hash->size() == 32) return *hash;
    }
  }
  // Packing runs without the lock, so other threads can look up hashes meanwhile. Two threads may
  // pack the same model; the later store replaces the earlier.
  const auto bundle = model_bundle::Pack(model_path);
  // A failure is not stored, so the next call tries again.
  if (!bundle) return {};
  const std::string hash = model_bundle::Hash(*bundle);
  std::lock_guard<std::mutex> lock(mutex_);
  hashes_[stamp] = HexEncode(hash);
  Save();
  return hash;
}
