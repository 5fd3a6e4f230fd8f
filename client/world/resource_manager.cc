/*
 * Loads images through the kit and keeps their handles in two tables by path, one for whole images
 * and one for images split into tiles; one mutex guards both and is held during the load itself,
 * so two threads asking for the same path load it once.
 */
#include "client/world/resource_manager.h"

#include <map>
#include <mutex>

#include "kit/image.h"

namespace {

// Images are loaded from the loading thread as well as the main thread.
std::mutex image_mutex;
std::map<std::wstring, ImageHandlePtr> image_cache;
std::map<std::wstring, std::vector<ImageHandlePtr>> divided_image_cache;

}  // namespace

ImageHandlePtr ResourceManager::LoadImage(const std::wstring& path) {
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
    // The result has the length asked for now: 6 tiles wanted from a path cached with 4 leave the
    // last two pointers empty.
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
