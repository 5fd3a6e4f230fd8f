// Image handles of the graphics kit. Stands in for the kit's image loading.
// Files and memory images are decoded with stb_image (PNG, BMP, TGA, JPEG) on
// any thread; the pixels stay on the CPU until the first draw, which uploads
// them on the drawing (main) thread. A divided image gives one handle per tile,
// all sharing one texture. Images are never released (the client caches them
// for the life of the process).
// Depends on: stb_image, libepoxy (upload only).
#pragma once

#include <cstddef>
#include <string>

namespace kit {

// A handle, or -1 when the file cannot be read or decoded.
int LoadImage(const std::wstring& path);
int LoadImageFromMemory(const void* data, std::size_t size);

// Cuts the image into `count` tiles of width × height, `across` per row, row
// by row from the top left, and writes their handles into handles[0..count).
// 0 on success; -1 (handles untouched) when the file fails or the tiles do not
// fit in the image.
int LoadDividedImage(const std::wstring& path, int count, int across, int down,
                     int width, int height, int* handles);
int LoadDividedImageFromMemory(const void* data, std::size_t size, int count,
                               int across, int down, int width, int height,
                               int* handles);

// Size of the image or tile; 0, or -1 for an invalid handle.
int GetImageSize(int image, int* width, int* height);

}  // namespace kit
