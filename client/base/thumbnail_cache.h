// Pictures of installed models for the avatar picker, drawn once from the
// model itself (a portrait, offscreen) and kept as PNG files in a cache
// folder, named after the model file and its folder's stamp, so a model whose
// files change is drawn again. The work runs a little at a time from the
// frame loop (Step): models load on the kit's loading thread and a frame only
// draws one that is ready. A model that cannot be drawn is marked failed and
// not tried again while its files stay as they are.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>

#include "client/base/model_catalog.h"
#include "client/base/resource_manager.h"

class ThumbnailCache {
 public:
  explicit ThumbnailCache(std::string directory = "./cache/thumbnails", int size = 128);
  ~ThumbnailCache();
  ThumbnailCache(const ThumbnailCache&) = delete;
  ThumbnailCache& operator=(const ThumbnailCache&) = delete;

  // The picture's image handle; -1 while it is being made (it is queued
  // on the first call) and for a model that failed.
  int Get(const CatalogEntry& entry);
  bool Failed(const CatalogEntry& entry) const;
  // Works through the queue until about budget_ms have passed: reads cached
  // files, starts one model load at a time, draws a loaded model.
  void Step(double budget_ms);
  std::size_t pending() const { return queue_.size() + (loading_.empty() ? 0 : 1); }
  // The cache file of an entry (exists once drawn).
  std::string FileOf(const CatalogEntry& entry) const;
  int size() const { return size_; }

 private:
  enum class State { kQueued, kLoading, kDone, kFailed };
  struct Item {
    State state = State::kQueued;
    std::string model_path;
    int image = -1;
    int model = -1;
    ReadFuncDataPtr read_data;
  };
  // One step for the item; false when it had to wait.
  bool Advance(const std::string& file, Item& item);
  void Fail(const std::string& file, Item& item, const char* why);

  std::string directory_;
  int size_;
  std::map<std::string, Item> items_;  // by cache file
  std::deque<std::string> queue_;
  std::string loading_;                // the item whose model is loading
};
