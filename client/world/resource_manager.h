// Process-wide resource tables. So far only the image cache: every image is
// loaded once per path and stays loaded for the life of the process.
// (The model table and model loading belong here as well.)
#pragma once

#include <memory>
#include <string>
#include <vector>

// One image handle of the kit. Destroying it does not release the image.
class ImageHandle {
 public:
  explicit ImageHandle(int handle = -1) : handle_(handle) {}
  int handle() const { return handle_; }

 private:
  int handle_;
};

using ImageHandlePtr = std::shared_ptr<ImageHandle>;

class ResourceManager {
 public:
  // The cached handle for path; a failed load is cached too (handle -1).
  static ImageHandlePtr LoadImage(const std::wstring& path);

  // `count` tiles of width × height, `across` per row. On failure returns
  // `count` empty pointers and caches nothing, so a later call tries again.
  // The split of a path is fixed by its first successful load.
  static std::vector<ImageHandlePtr> LoadDividedImage(const std::wstring& path, int count,
                                                      int across, int down, int width,
                                                      int height);
};
