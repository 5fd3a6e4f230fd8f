// Screen capture of the graphics kit: reads the back buffer and writes a PNG
// with stb_image_write. Stands in for the kit's "save screen as PNG".
// Limits: the compression level is stb's default; the directory must exist.
// Depends on: libepoxy, stb_image_write.
#pragma once

#include <string>

namespace kit {

// Saves [x1, x2) × [y1, y2) of what has been drawn this frame. 0, or -1.
int SaveScreenPng(int x1, int y1, int x2, int y2, const std::wstring& path);
// Writes RGBA rows (top row first, alpha kept) as a PNG, on any thread. 0, or -1.
int SavePixelsPng(const std::wstring& path, int width, int height, const unsigned char* rgba);

}  // namespace kit
