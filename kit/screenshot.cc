// Back-buffer capture to PNG (see screenshot.h).
#include "kit/screenshot.h"

#include <stb_image_write.h>

#include <algorithm>
#include <vector>

#include "kit/graphics2d.h"
#include "kit/internal2d.h"
#include "kit/window.h"
#include "network/text.h"

namespace kit {

// Copies a rectangle of the back buffer into a PNG. The rectangle is clamped to the drawing area,
// scaled to framebuffer pixels, read, turned upright and handed to SavePixelsPng; an empty one
// gives -1.
int SaveScreenPng(int x1, int y1, int x2, int y2, const std::wstring& path) {
  if (!detail::OnDrawingThread()) return -1;
  int w, h;
  GetDrawSize(&w, &h);
  x1 = std::clamp(x1, 0, w), x2 = std::clamp(x2, 0, w);
  y1 = std::clamp(y1, 0, h), y2 = std::clamp(y2, 0, h);
  if (x2 <= x1 || y2 <= y1) return -1;
  // Queued 2D drawing has to reach the back buffer before it is read.
  Flush2D();
  // A full-screen window may be larger than the drawing area: read the
  // matching framebuffer pixels.
  int fw = w, fh = h;
  SDL_GL_GetDrawableSize(detail::Window(), &fw, &fh);
  if (fw != w || fh != h) {
    // With fw twice w, x1 = 100 becomes 200. A smaller framebuffer can round a thin strip to
    // nothing, hence the second test for an empty rectangle.
    x1 = x1 * fw / w, x2 = x2 * fw / w, y1 = y1 * fh / h, y2 = y2 * fh / h;
    w = fw, h = fh;
    if (x2 <= x1 || y2 <= y1) return -1;
  }
  int width = x2 - x1, height = y2 - y1;
  std::vector<unsigned char> rows(static_cast<std::size_t>(width) * height * 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  // GL counts rows from the bottom: for h = 480 and y from 0 to 100 the read starts at row 380.
  glReadPixels(x1, h - y2, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
  // GL rows run bottom-up; the file is opaque like the screen.
  std::vector<unsigned char> image(rows.size());
  for (int y = 0; y < height; ++y) {
    const unsigned char* src = rows.data() + static_cast<std::size_t>(height - 1 - y) * width * 4;
    unsigned char* dst = image.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      dst[x * 4 + 0] = src[x * 4 + 0];
      dst[x * 4 + 1] = src[x * 4 + 1];
      dst[x * 4 + 2] = src[x * 4 + 2];
      dst[x * 4 + 3] = 255;
    }
  }
  return SavePixelsPng(path, width, height, image.data());
}

int SavePixelsPng(const std::wstring& path, int width, int height, const unsigned char* rgba) {
  if (!rgba || width <= 0 || height <= 0) return -1;
  // stb returns 0 on failure, so its result is turned round here.
  return stbi_write_png(WideToUtf8(path).c_str(), width, height, 4, rgba, width * 4) ? 0 : -1;
}

}  // namespace kit
