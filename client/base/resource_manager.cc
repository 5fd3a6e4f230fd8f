/*
 * Turns a requested model name into a loaded model, and also hands out cached images. LoadModel
 * passes the request through ResolveModelName, which walks the name tree and builds it first if it
 * is empty, then takes the model path from the info found and looks in the model cache. On a miss
 * it loads the file through the kit, which calls back into ReadFile for motions and textures, and
 * Duplicate makes what the caller receives. The tables are globals guarded by a recursive mutex,
 * because public methods call each other while holding it; the image caches have their own lock.
 */
#include "client/base/resource_manager.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "kit/image.h"
#include "kit/model.h"
#include "network/logger.h"
#include "network/text.h"

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;

const wchar_t* const ResourceManager::kFallbackModelName = L"char:アンノウン:Tavrine式";

namespace {

std::string& ModelsDir() {
  static std::string dir = "./resources/models";
  return dir;
}
// The shared motions and textures sit beside the models folder.
std::wstring SharedDir(const char* name) {
  // With the default folder, "motions" gives "./resources/motions".
  return Utf8ToWide((fs::path(ModelsDir()).parent_path() / name).string());
}
// Info sits under this key inside a name's node, so one name can be a model and also the prefix of
// others: "char:Foo" keeps its info beside the child that leads to "char:Foo:New".
const char kInfoKey[] = "_info_";

// Images are loaded from the loading thread as well as the main thread.
std::mutex image_mutex;
std::map<std::wstring, ImageHandlePtr> image_cache;
std::map<std::wstring, std::vector<ImageHandlePtr>> divided_image_cache;

struct CachedModel {
  ModelHandle base;
  // Motions of a background load are named once the kit has finished it.
  bool named = false;
};

// The model tables. The loading thread builds them while the main thread
// only draws, and a script's rebuild runs while the main thread waits for
// it; the lock keeps that from being the only guard.
std::recursive_mutex model_mutex;
PropertyTree name_tree;
std::vector<std::string> model_names;
// Maps a request as it was spelled to its resolved name. Code that changes name_tree must clear
// this, or old answers live on.
std::map<std::wstring, std::wstring> resolution_cache;
// Keyed by model file path, not by name. A table rebuild leaves it alone, so a file already loaded
// keeps the info it was first loaded with.
std::map<std::wstring, CachedModel> model_cache;
std::map<std::string, PropertyTree> shared_models;  // by hash in hex: info with "modelpath"

// Names are split at colons. The default separator of a property tree is the dot, which would
// break a name such as "char:v1.5" in the wrong place.
pt::ptree::path_type NamePath(const std::string& name) { return pt::ptree::path_type(name, ':'); }

// The pointer leads into name_tree, so it holds only while model_mutex is held and the tree is not
// rebuilt.
const PropertyTree* NodeAt(const std::string& name) {
  auto node = name_tree.get_child_optional(NamePath(name));
  return node ? &*node : nullptr;
}

// Directory iteration has no fixed order; sorting makes the choice of a folder's model file and
// the order of the name table repeatable. Throws filesystem_error when the folder cannot be read,
// which the callers catch.
std::vector<fs::path> SortedEntries(const fs::path& dir) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(dir)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

bool IsModelFile(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext == ".mv1" || ext == ".x" || ext == ".pmd" || ext == ".pmx";
}

// info.json as a tree; a UTF-8 byte-order mark is allowed.
PropertyTree ReadInfo(const fs::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  if (!in) throw pt::json_parser_error("cannot open file", path.string(), 0);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  std::istringstream stream(text);
  PropertyTree tree;
  try {
    pt::read_json(stream, tree);
  } catch (const pt::json_parser_error& e) {
    // The parser saw only a string stream, so the error is thrown again with the path for the log.
    throw pt::json_parser_error(e.message(), path.string(), e.line());
  }
  return tree;
}

// A file name a model asks for may only lead into the folders the hook
// searches: no absolute path, no "..".
bool IsContainedName(const std::wstring& name) {
  // Only '/' is tested here, so ReadFile turns backslashes into slashes before it calls this.
  // Whole parts are compared: "a/../b" is refused, "a..b" is not.
  if (name.empty() || name.front() == L'/') return false;
  const fs::path path(WideToUtf8(name));
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  return true;
}

std::wstring Join(const std::wstring& dir, const std::wstring& name) {
  if (dir.empty()) return name;
  return dir.back() == L'/' ? dir + name : dir + L'/' + name;
}

bool Exists(const std::wstring& path) {
  boost::system::error_code ec;
  return fs::exists(fs::path(WideToUtf8(path)), ec);
}

// While the kit still loads the base, the caller gets the base handle itself. The first call after
// that names the motions, once per entry, and only then duplicates. The base keeps the loading
// flag of its first load, so the flag is set afresh on the copy.
ModelHandle Duplicate(CachedModel& entry) {
  ModelHandle result = entry.base;
  result.name = entry.base.info->get<std::string>("name", "");
  if (kit::IsModelLoading(entry.base.handle) == 1) {
    result.loading = true;
    return result;
  }
  if (!entry.named && entry.base.read_data && entry.base.handle != -1) {
    ResourceManager::NameMotions(*entry.base.read_data, entry.base.handle);
    entry.named = true;
  }
  result.handle = kit::DuplicateModel(entry.base.handle);
  result.loading = false;
  return result;
}

}  // namespace

void ResourceManager::RebuildModelTable() {
  std::lock_guard<std::recursive_mutex> lock(model_mutex);
  name_tree.clear();
  model_names.clear();
  // A name that fell back to the stand-in must find a model installed since.
  resolution_cache.clear();
  // Shared models go in before the folder is looked at, so they stay listed even when the models
  // folder is missing or unreadable.
  for (const auto& [hash, info] : shared_models) {
    name_tree.put_child(NamePath(SharedModelName(hash) + ":" + kInfoKey), info);
  }
  boost::system::error_code ec;
  if (!fs::is_directory(ModelsDir(), ec)) return;
  std::vector<fs::path> folders;
  try {
    folders = SortedEntries(ModelsDir());
  } catch (const fs::filesystem_error& e) {
    Logger::Error("%s", e.what());
    return;
  }
  for (const auto& folder : folders) {
    if (!fs::is_directory(folder, ec)) continue;
    const fs::path info_path = folder / "info.json";
    if (!fs::exists(info_path, ec)) continue;
    try {
      fs::path model_file;
      // The first model file in sorted order wins: "a.pmx" is taken before "b.mv1".
      for (const auto& entry : SortedEntries(folder)) {
        if (IsModelFile(entry)) {
          model_file = entry;
          break;
        }
      }
      if (model_file.empty()) continue;
      PropertyTree info = ReadInfo(info_path);
      const std::string name = info.get<std::string>("name", "");
      info.put("modelpath", AnsiToUtf8(model_file.string()));
      if (name.empty()) continue;
      model_names.push_back(name);
      // put_child replaces an existing node, so of two folders with the same name the later one
      // supplies the info, while model_names lists the name twice.
      name_tree.put_child(NamePath(name + ":" + kInfoKey), info);
    } catch (const pt::ptree_error& e) {
      // One broken folder must not hide the models listed after it.
      Logger::Error("%s", e.what());
    } catch (const fs::filesystem_error& e) {
      Logger::Error("%s", e.what());
    }
  }
}

bool ResourceManager::AddSharedModel(const std::string& hash_hex, const std::string& folder) {
  std::lock_guard<std::recursive_mutex> lock(model_mutex);
  fs::path model_file;
  boost::system::error_code ec;
  try {
    for (const auto& entry : SortedEntries(folder)) {
      if (IsModelFile(entry) && fs::is_regular_file(entry, ec)) {
        model_file = entry;
        break;
      }
    }
    if (model_file.empty()) return false;
    PropertyTree info = ReadInfo(fs::path(folder) / "info.json");
    info.put("modelpath", AnsiToUtf8(model_file.string()));
    // An empty tree is the sign that the table was not built yet. Adding the shared model to an
    // empty tree would hide that sign, and ResolveModelName would then never list the installed
    // models by itself.
    if (name_tree.empty()) RebuildModelTable();
    shared_models[hash_hex] = info;
    name_tree.put_child(NamePath(SharedModelName(hash_hex) + ":" + kInfoKey), info);
  } catch (const pt::ptree_error& e) {
    Logger::Error("%s", e.what());
    return false;
  } catch (const fs::filesystem_error& e) {
    Logger::Error("%s", e.what());
    return false;
  }
  resolution_cache.clear();
  return true;
}

void ResourceManager::RemoveSharedModel(const std::string& hash_hex) {
  std::lock_guard<std::recursive_mutex> lock(model_mutex);
  if (!shared_models.erase(hash_hex)) return;
  // The "shared" node itself stays, possibly with no children; that is why lookups test for an
  // empty node as well as a missing one.
  if (auto shared = name_tree.get_child_optional("shared")) shared->erase(hash_hex);
  resolution_cache.clear();
}

void ResourceManager::SetModelsDir(const std::string& directory) {
  std::lock_guard<std::recursive_mutex> lock(model_mutex);
  ModelsDir() = directory;
}

std::vector<std::string> ResourceManager::GetModelNames() {
  std::lock_guard<std::recursive_mutex> lock(model_mutex);
  return model_names;
}

// Does not build the table, unlike ResolveModelName: before the first rebuild the result is empty.
PropertyTree ResourceManager::GetModelInfo(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(model_mutex);
  const PropertyTree* node = NodeAt(name);
  if (!node) return {};
  const auto info = node->get_child_optional(kInfoKey);
  return info ? *info : PropertyTree{};
}

std::vector<std::string> ResourceManager::GetCharacterNames() {
  std::lock_guard<std::recursive_mutex> lock(model_mutex);
  std::vector<std::string> names;
  for (const std::string& name : model_names) {
    const PropertyTree info = GetModelInfo(name);
    // Either the "char:" prefix or a "character" entry in the info qualifies a model; a "stage"
    // entry rules it out in both cases.
    const bool character = name.rfind("char:", 0) == 0 || info.get_child_optional("character");
    if (character && !info.get_child_optional("stage")) names.push_back(name);
  }
  return names;
}

std::wstring ResourceManager::ResolveModelName(const std::wstring& name) {
  std::lock_guard<std::recursive_mutex> lock(model_mutex);
  if (name_tree.empty()) RebuildModelTable();
  auto cached = resolution_cache.find(name);
  if (cached != resolution_cache.end()) return cached->second;

  std::string path = WideToUtf8(name);
  // A request reaching into a model's info tree would climb and descend
  // forever; it resolves like the model it names.
  for (std::size_t at = 0; (at = path.find(kInfoKey, at)) != std::string::npos; ++at) {
    const std::size_t end = at + sizeof(kInfoKey) - 1;
    // Matches the key only as a whole segment: "char:Foo:_info_:name" is cut to "char:Foo", while
    // "char:my_info_x" stays as it is.
    if ((at == 0 || path[at - 1] == ':') && (end == path.size() || path[end] == ':')) {
      path.erase(at == 0 ? 0 : at - 1);
      break;
    }
  }
  // Climbs until a node exists, then goes down through first children until one has info. With
  // only "char:Foo:New" installed, "char:Foo:Old" is not found, is cut to "char:Foo", and then
  // grows to "char:Foo:New".
  for (;;) {
    const PropertyTree* node = NodeAt(path);
    if (node && !node->empty()) {
      auto info = node->get_child_optional(kInfoKey);
      if (info && !info->empty()) break;
      path += ":" + node->front().first;
      continue;
    }
    const std::size_t colon = path.rfind(':');
    // Nothing matched even at the top level. What remains is just the first segment of the
    // request, which LoadModel finds missing or empty and answers with the fallback model.
    if (colon == std::string::npos) break;
    path.erase(colon);
  }
  const std::wstring result = Utf8ToWide(path);
  resolution_cache.emplace(name, result);
  return result;
}

ModelHandle ResourceManager::LoadModel(const std::wstring& name, bool asynchronous) {
  std::lock_guard<std::recursive_mutex> lock(model_mutex);
  const PropertyTree* node = NodeAt(WideToUtf8(ResolveModelName(name)));
  if (!node || node->empty()) node = NodeAt(WideToUtf8(ResolveModelName(kFallbackModelName)));
  PropertyTree info;
  if (node) {
    if (auto found = node->get_child_optional(kInfoKey)) info = *found;
  }
  const std::string modelpath = info.get<std::string>("modelpath", "");
  // Not even the fallback is installed: the caller gets handle -1 and an empty info tree.
  if (modelpath.empty()) return ModelHandle{};

  const std::wstring key = Utf8ToWide(modelpath);
  auto cached = model_cache.find(key);
  if (cached != model_cache.end()) return Duplicate(cached->second);

  // The kit receives only a raw pointer to this. The cache entry made below shares ownership,
  // which keeps it alive while a background load still calls ReadFile.
  auto data = std::make_shared<ReadFuncData>();
  data->model_dir = Utf8ToWide(fs::path(WideToUtf8(key)).parent_path().string());
  if (auto motions = info.get_child_optional("character.motions")) {
    // The order of info.json is kept, because ReadFile hands the motions out by position and
    // NameMotions numbers them the same way.
    for (const auto& motion : *motions) data->motions.emplace_back(motion.first, motion.second.data());
  }
  data->next_motion = 0;

  int base = -1;
  void* buffer = nullptr;
  std::size_t size = 0;
  if (ReadWholeFile(key, &buffer, &size) == 0) {
    // The setting belongs to the kit, not to this one load, so it is switched back right after the
    // call.
    if (asynchronous) kit::SetBackgroundLoading(true);
    // A background load copies the file image, so the buffer can go at once.
    base = kit::LoadModelFromMemory(buffer, size, &ResourceManager::ReadFile,
                                    &ResourceManager::ReleaseFile, data.get());
    if (asynchronous) {
      kit::SetBackgroundLoading(false);
    } else {
      NameMotions(*data, base);
    }
    ReleaseFile(buffer, nullptr);
  }
  CachedModel entry;
  entry.base = ModelHandle{base, data, std::make_shared<PropertyTree>(info),
                           info.get<std::string>("name", ""), asynchronous};
  entry.named = !asynchronous;
  // A file that could not be read is cached too, with handle -1, so later requests for it do not
  // read it again.
  auto inserted = model_cache.emplace(key, std::move(entry)).first;
  return Duplicate(inserted->second);
}

// Must run after the load has finished, when ReadFile has emptied the names of unreadable files.
// Those take no index: with walk, run and jump where run failed, walk is 0 and jump is 1.
void ResourceManager::NameMotions(const ReadFuncData& data, int handle) {
  int index = 0;
  for (const auto& [motion, file] : data.motions) {
    if (file.empty()) continue;
    kit::RenameAnimation(handle, index, Utf8ToWide(motion));
    ++index;
  }
}

int ResourceManager::ReadFile(const wchar_t* requested, void** buffer, std::size_t* size,
                              void* data) {
  auto& read = *static_cast<ReadFuncData*>(data);
  std::wstring name = requested ? requested : L"";
  bool motion = false;
  if (read.next_motion < read.motions.size() &&
      name.find_first_of(L"L.vmd") != std::wstring::npos) {
    // The name the kit asked for is dropped; the next motion listed in info.json takes its place.
    name = Utf8ToWide(read.motions[read.next_motion].second);
    motion = true;
  }
  std::replace(name.begin(), name.end(), L'\\', L'/');
  int rc = -1;
  if (IsContainedName(name)) {
    std::wstring full = Join(read.model_dir, name);
    // A file in the model's own folder goes before a shared one of the same name.
    if (!Exists(full)) full = Join(SharedDir(motion ? "motions" : "textures"), name);
    rc = ReadWholeFile(full, buffer, size);
  } else {
    *buffer = nullptr;
    if (!name.empty()) Logger::Error(L"Refused file name in model: %s", name);
  }
  if (motion) {
    // The emptied name tells NameMotions to skip this motion. The position moves on after a
    // failure as well, so the next request gets the next motion.
    if (rc == -1) read.motions[read.next_motion].second.clear();
    ++read.next_motion;
  }
  return rc;
}

int ResourceManager::ReleaseFile(void* buffer, void*) {
  delete[] static_cast<char*>(buffer);
  return 0;
}

int ResourceManager::ReadWholeFile(const std::wstring& path, void** buffer, std::size_t* size) {
  *buffer = nullptr;
  // Opened at the end so that tellg gives the length. An empty file succeeds with size 0 and a
  // buffer that is not null; on failure size is left untouched.
  std::ifstream in(WideToUtf8(path), std::ios::binary | std::ios::ate);
  if (!in) return -1;
  const std::streamoff length = in.tellg();
  if (length < 0) return -1;
  char* bytes = new char[static_cast<std::size_t>(length)];
  in.seekg(0);
  if (!in.read(bytes, length)) {
    delete[] bytes;
    return -1;
  }
  *buffer = bytes;
  *size = static_cast<std::size_t>(length);
  return 0;
}

ImageHandlePtr ResourceManager::LoadImage(const std::wstring& path) {
  // Held during the load itself, so two threads asking for the same path load it once.
  std::lock_guard<std::mutex> lock(image_mutex);
  auto it = image_cache.find(path);
  if (it != image_cache.end()) return it->second;
  auto image = std::make_shared<ImageHandle>(kit::LoadImage(path));
  image_cache.emplace(path, image);
  return image;
}

std::vector<ImageHandlePtr> ResourceManager::LoadDividedImage(const std::wstring& path, int count,
                                                              int across, int down, int width,
                                                              int height) {
  // A negative count would turn into a huge vector size below.
  if (count <= 0) return {};
  std::lock_guard<std::mutex> lock(image_mutex);
  auto it = divided_image_cache.find(path);
  if (it != divided_image_cache.end()) {
    // The cache is keyed by path alone. If the first load made 4 tiles, a call for 6 gets those 4
    // and two null pointers, and a call for 2 gets the first two.
    std::vector<ImageHandlePtr> images(count);
    for (int i = 0; i < count && i < static_cast<int>(it->second.size()); ++i) {
      images[i] = it->second[i];
    }
    return images;
  }
  std::vector<int> handles(count, -1);
  if (kit::LoadDividedImage(path, count, across, down, width, height, handles.data()) == -1) {
    return std::vector<ImageHandlePtr>(count);
  }
  std::vector<ImageHandlePtr> images;
  for (int handle : handles) images.push_back(std::make_shared<ImageHandle>(handle));
  divided_image_cache.emplace(path, images);
  return images;
}
