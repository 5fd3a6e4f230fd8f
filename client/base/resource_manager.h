// Process-wide resource tables: the model name table built from
// resources/models/*/info.json, name resolution with fallbacks, model loading
// through the kit with a read hook that feeds the motions an info.json names
// and finds shared textures, one cached base model per file with a duplicate
// per caller, and the image caches. Nothing is ever released.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

using PropertyTree = boost::property_tree::ptree;
using PropertyTreePtr = std::shared_ptr<PropertyTree>;

// One image handle of the kit. Destroying it does not release the image.
class ImageHandle {
 public:
  explicit ImageHandle(int handle = -1) : handle_(handle) {}
  int handle() const { return handle_; }

 private:
  int handle_;
};

using ImageHandlePtr = std::shared_ptr<ImageHandle>;

// What the read hook of one model file load needs. Touched by the kit's
// loading thread during a background load, by the main thread only after.
struct ReadFuncData {
  std::wstring model_dir;
  // (motion name, motion file name), UTF-8; a file name is emptied when the
  // file could not be read.
  std::vector<std::pair<std::string, std::string>> motions;
  std::size_t next_motion = 0;
};

using ReadFuncDataPtr = std::shared_ptr<ReadFuncData>;

// A loaded model as every caller holds it. Copies share read_data and info.
struct ModelHandle {
  int handle = -1;
  ReadFuncDataPtr read_data;
  PropertyTreePtr info = std::make_shared<PropertyTree>();
  std::string name;
  // handle is the cached base model, still loading in the background; the
  // caller duplicates it once the kit reports it done.
  bool loading = false;
};

class ResourceManager {
 public:
  // Lists every folder of ./resources/models with an info.json and a model
  // file. A folder whose info.json cannot be read is logged and skipped.
  static void RebuildModelTable();
  // Another models folder, before the first rebuild: a tool run from any
  // folder names its run folder's. The shared motions and textures are
  // read from the folders "motions" and "textures" beside it.
  static void SetModelsDir(const std::string& directory);
  static std::vector<std::string> GetModelNames();
  // The info.json of an installed model by its exact name, with "modelpath"
  // added; empty when no such model is listed.
  static PropertyTree GetModelInfo(const std::string& name);
  // Of those, the models a player can wear: not stages or sky domes.
  static std::vector<std::string> GetCharacterNames();
  // The name of an installed model the request leads to, or the request.
  // Resolutions are remembered until the table changes.
  static std::wstring ResolveModelName(const std::wstring& name);

  // A model another user shares, unpacked in `folder` (with its info.json),
  // listed as SharedModelName(hash) beside the installed ones: not among
  // the names above, and kept across rebuilds until removed.
  static bool AddSharedModel(const std::string& hash_hex, const std::string& folder);
  static void RemoveSharedModel(const std::string& hash_hex);
  static std::string SharedModelName(const std::string& hash_hex) { return "shared:" + hash_hex; }
  // A duplicate of the cached base model (loading it on first use), or the
  // base itself with `loading` set while a background load runs.
  static ModelHandle LoadModel(const std::wstring& name, bool asynchronous);
  // Gives the model's animations the motion names of its info.json.
  static void NameMotions(const ReadFuncData& data, int handle);

  // The cached handle for path; a failed load is cached too (handle -1).
  static ImageHandlePtr LoadImage(const std::wstring& path);
  // `count` tiles of width × height, `across` per row. On failure returns
  // `count` empty pointers and caches nothing, so a later call tries again.
  // The split of a path is fixed by its first successful load.
  static std::vector<ImageHandlePtr> LoadDividedImage(const std::wstring& path, int count,
                                                      int across, int down, int width,
                                                      int height);

  // The kit's model loader hooks; data is the ReadFuncData of the load.
  static int ReadFile(const wchar_t* requested, void** buffer, std::size_t* size, void* data);
  static int ReleaseFile(void* buffer, void* data);
  // buffer is allocated with new char[] (ReleaseFile frees it); -1 and a
  // null buffer when the file cannot be read.
  static int ReadWholeFile(const std::wstring& path, void** buffer, std::size_t* size);

  // The name used when a request leads to no installed model.
  static const wchar_t* const kFallbackModelName;
};
