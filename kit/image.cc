// Image handles (see image.h). Decoding (image_decoder.h) runs on the caller's thread; the GL
// texture is made on the drawing thread at the first draw. The CPU pixels
// are kept so that a later Init (after End) can upload them again.
#include "kit/image.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "kit/gl.h"
#include "kit/image_decoder.h"
#include "kit/internal2d.h"
#include "network/text.h"

namespace kit {
namespace {

// Shared by all tiles cut from one image, so they are uploaded once. A texture of 0 means not
// uploaded in the current GL session.
struct Pixels {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
  GLuint texture = 0;
};

struct Image {
  std::shared_ptr<Pixels> pixels;
  int x = 0, y = 0, w = 0, h = 0;
};

// A handle is an index into `images`. Entries are only ever appended, so a handle stays valid; the
// mutex is needed because loading may append, and so move the vector, while another thread reads.
struct Table {
  std::mutex mutex;
  std::vector<Image> images;
};

Table& T() {
  static Table table;
  return table;
}

std::shared_ptr<Pixels> Decode(const void* data, std::size_t size) {
  DecodedImage image;
  std::string error;
  if (!DecodeImage(data, size, image, error)) return nullptr;
  auto pixels = std::make_shared<Pixels>();
  pixels->width = image.width;
  pixels->height = image.height;
  pixels->rgba = std::move(image.rgba);
  return pixels;
}

// An empty file succeeds with no bytes; DecodeImage then refuses the zero size.
bool ReadFile(const std::wstring& path, std::vector<char>* bytes) {
  std::ifstream in(WideToUtf8(path), std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int Add(const std::shared_ptr<Pixels>& pixels, int x, int y, int w, int h) {
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.images.push_back({pixels, x, y, w, h});
  return static_cast<int>(t.images.size() - 1);
}

int Divide(const std::shared_ptr<Pixels>& pixels, int count, int across, int down, int width,
           int height, int* handles) {
  // A failed decode arrives here as null. All checks come before the first write, which keeps the
  // caller's handles untouched on -1.
  if (!pixels || !handles || count <= 0 || across <= 0 || down <= 0 || width <= 0 ||
      height <= 0 || count > across * down)
    return -1;
  // Widened to 64 bits so that a large tile size cannot wrap around and pass the test.
  if (static_cast<long long>(across) * width > pixels->width ||
      static_cast<long long>(down) * height > pixels->height)
    return -1;
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (int i = 0; i < count; ++i) {
    // Row by row: with 4 across and tiles of 32 x 48, tile 5 starts at (32, 48).
    t.images.push_back({pixels, (i % across) * width, (i / across) * height, width, height});
    handles[i] = static_cast<int>(t.images.size() - 1);
  }
  return 0;
}

}  // namespace

int LoadImageFromMemory(const void* data, std::size_t size) {
  // Decoding happens before Add takes the lock, so a slow image does not hold up drawing or other
  // loaders.
  auto pixels = Decode(data, size);
  if (!pixels) return -1;
  return Add(pixels, 0, 0, pixels->width, pixels->height);
}

int LoadImage(const std::wstring& path) {
  std::vector<char> bytes;
  if (!ReadFile(path, &bytes)) return -1;
  return LoadImageFromMemory(bytes.data(), bytes.size());
}

int LoadDividedImageFromMemory(const void* data, std::size_t size, int count, int across,
                               int down, int width, int height, int* handles) {
  return Divide(Decode(data, size), count, across, down, width, height, handles);
}

int LoadDividedImage(const std::wstring& path, int count, int across, int down, int width,
                     int height, int* handles) {
  std::vector<char> bytes;
  if (!ReadFile(path, &bytes)) return -1;
  return LoadDividedImageFromMemory(bytes.data(), bytes.size(), count, across, down, width,
                                    height, handles);
}

int GetImageSize(int image, int* width, int* height) {
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (image < 0 || image >= static_cast<int>(t.images.size())) return -1;
  if (width) *width = t.images[image].w;
  if (height) *height = t.images[image].h;
  return 0;
}

namespace detail {

// Uploads the whole source image the first time one of its tiles is drawn. The view gives the
// texture's full size along with the tile's rectangle, because texture coordinates are fractions
// of the former. A failed upload leaves the texture at 0, so the next draw tries again.
bool ResolveImage(int image, ImageView* view) {
  if (!OnDrawingThread()) return false;
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (image < 0 || image >= static_cast<int>(t.images.size())) return false;
  Image& entry = t.images[image];
  Pixels& pixels = *entry.pixels;
  if (!pixels.texture) {
    pixels.texture = gl::CreateTexture(pixels.width, pixels.height, pixels.rgba.data());
    if (!pixels.texture) return false;
  }
  view->texture = pixels.texture;
  view->tex_w = pixels.width;
  view->tex_h = pixels.height;
  view->x = entry.x;
  view->y = entry.y;
  view->w = entry.w;
  view->h = entry.h;
  return true;
}

void ImagesReleaseGL() {
  Table& t = T();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (Image& image : t.images) {
    if (image.pixels->texture) {
      glDeleteTextures(1, &image.pixels->texture);
      // Tiles share their Pixels, so the zero stops the next tile from deleting the same name
      // again; it also makes the next draw upload from the kept pixels.
      image.pixels->texture = 0;
    }
  }
}

}  // namespace detail

}  // namespace kit
