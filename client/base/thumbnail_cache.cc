/*
 * Turns models into cached PNG thumbnails, a little per frame. Get looks an item up by its cache
 * file name and queues a new one; Step then moves items through Advance from queued to loading to
 * done, or to failed. A readable PNG already in the folder spares the model load. The item map
 * keeps every state for the life of the cache, while loading_ names the one item whose model the
 * kit is loading, which is in no queue meanwhile.
 */
#include "client/base/thumbnail_cache.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include <boost/filesystem.hpp>

#include "kit/image.h"
#include "kit/model.h"
#include "kit/screenshot.h"
#include "network/logger.h"
#include "network/text.h"

namespace fs = boost::filesystem;

namespace {

// A little turned, so the face and one side show.
constexpr float kYaw = -0.45f;

// Gives sixteen hex digits, zero-padded, so paths of any length or alphabet become plain file
// names of equal length.
std::string Digest(const std::string& text) {
  unsigned long long hash = 14695981039346656037ull;  // FNV-1a, 64 bits
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", hash);
  return hex;
}

}  // namespace

ThumbnailCache::ThumbnailCache(std::string directory, int size)
    : directory_(std::move(directory)), size_(size) {}

ThumbnailCache::~ThumbnailCache() {
  // A load still running finishes in the kit; its handle is dropped then.
  for (auto& [file, item] : items_)
    if (item.model != -1 && kit::IsModelLoading(item.model) != 1) kit::DeleteModel(item.model);
}

// The line breaks keep the parts apart: path "a" with stamp "bc" must not hash like path "ab" with
// stamp "c". The size is part of the key, so another size gets a file of its own.
std::string ThumbnailCache::FileOf(const CatalogEntry& entry) const {
  return directory_ + "/" + Digest(entry.model_path + "\n" + entry.stamp + "\n" +
                                   std::to_string(size_)) + ".png";
}

int ThumbnailCache::Get(const CatalogEntry& entry) {
  const std::string file = FileOf(entry);
  // Inserts only when the key is new, so repeated calls from the frame loop queue an item once.
  auto [it, fresh] = items_.try_emplace(file);
  if (fresh) {
    it->second.model_path = entry.model_path;
    queue_.push_back(file);
  }
  return it->second.image;
}

bool ThumbnailCache::Failed(const CatalogEntry& entry) const {
  const auto it = items_.find(FileOf(entry));
  return it != items_.end() && it->second.state == State::kFailed;
}

void ThumbnailCache::Fail(const std::string& file, Item& item, const char* why) {
  Logger::Error("No picture of %s: %s", LogText(item.model_path), why);
  if (item.model != -1) kit::DeleteModel(item.model);
  item.model = -1;
  item.state = State::kFailed;
  if (loading_ == file) loading_.clear();
}

bool ThumbnailCache::Advance(const std::string& file, Item& item) {
  boost::system::error_code ec;
  if (item.state == State::kQueued) {
    if (fs::exists(file, ec)) {
      item.image = kit::LoadImage(Utf8ToWide(file));
      if (item.image != -1) {
        item.state = State::kDone;
        return true;
      }
      fs::remove(file, ec);  // a broken cache file is drawn again
    }
    // One model loads at a time. This test comes after the cache lookup, so pictures already on
    // disk are not held up by a running load.
    if (!loading_.empty()) return false;
    void* buffer = nullptr;
    std::size_t size = 0;
    if (ResourceManager::ReadWholeFile(Utf8ToWide(item.model_path), &buffer, &size) != 0) {
      Fail(file, item, "cannot read the model file");
      return true;
    }
    // The item owns this data because the load gets a bare pointer to it and may still be reading
    // after Advance returns.
    item.read_data = std::make_shared<ReadFuncData>();
    item.read_data->model_dir = Utf8ToWide(fs::path(item.model_path).parent_path().string());
    kit::SetBackgroundLoading(true);
    item.model = kit::LoadModelFromMemory(buffer, size, &ResourceManager::ReadFile,
                                          &ResourceManager::ReleaseFile, item.read_data.get());
    kit::SetBackgroundLoading(false);
    ResourceManager::ReleaseFile(buffer, nullptr);
    if (item.model == -1) {
      Fail(file, item, "the model does not load");
      return true;
    }
    item.state = State::kLoading;
    loading_ = file;
    return true;
  }
  if (item.state == State::kLoading) {
    if (kit::IsModelLoading(item.model) == 1) return false;
    // A load that has ended may still have failed, which shows here as a negative frame count.
    if (kit::GetFrameCount(item.model) < 0) {
      Fail(file, item, "the model does not load");
      return true;
    }
    std::vector<unsigned char> rgba;
    fs::create_directories(directory_, ec);
    if (kit::DrawModelPortraitPixels(item.model, size_, size_, kYaw, &rgba) != 0 ||
        kit::SavePixelsPng(Utf8ToWide(file), size_, size_, rgba.data()) != 0) {
      Fail(file, item, "it cannot be drawn or saved");
      return true;
    }
    kit::DeleteModel(item.model);
    item.model = -1;
    // Cleared before the picture is read back, so another queued model can start within the same
    // Step.
    loading_.clear();
    item.image = kit::LoadImage(Utf8ToWide(file));
    if (item.image == -1) {
      Fail(file, item, "the saved picture cannot be read");
      return true;
    }
    item.state = State::kDone;
    return true;
  }
  return true;
}

void ThumbnailCache::Step(double budget_ms) {
  using Clock = std::chrono::steady_clock;
  // A budget of 2.5 becomes 2500 microseconds. It is checked between items, so a single slow one
  // can run past it.
  const auto until = Clock::now() + std::chrono::microseconds(static_cast<long>(budget_ms * 1000));
  if (!loading_.empty()) {
    const std::string file = loading_;  // Advance clears loading_
    Advance(file, items_[file]);
  }
  std::deque<std::string> waiting;
  while (!queue_.empty() && Clock::now() < until) {
    const std::string file = queue_.front();
    queue_.pop_front();
    Item& item = items_[file];
    if (item.state == State::kQueued && !Advance(file, item)) waiting.push_back(file);
  }
  // What waited for the loader keeps its place at the front.
  queue_.insert(queue_.begin(), waiting.begin(), waiting.end());
}
