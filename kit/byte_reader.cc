/*
 * Converts CP932 and UTF-16LE text to UTF-8; the UTF-16 path first joins surrogate pairs into
 * whole code points.
 */
#include "kit/byte_reader.h"

#include "network/text.h"

namespace kit {

std::string Cp932ToUtf8(const std::string& text) {
  return ConvertCharset(text, "UTF-8", "CP932", "");
}

std::string Utf16LeToUtf8(const uint8_t* data, size_t size) {
  static_assert(sizeof(wchar_t) == 4, "wide strings hold UTF-32");
  std::wstring code_points;
  // An odd last byte is ignored.
  size_t n = size / 2;
  code_points.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = data[2 * i] | (data[2 * i + 1] << 8);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
      uint32_t d = data[2 * i + 2] | (data[2 * i + 3] << 8);
      if (d >= 0xDC00 && d < 0xE000) {
        // Hex example: D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
        ++i;
      }
    }
    code_points += static_cast<wchar_t>(c);  // WideToUtf8 replaces unpaired surrogates
  }
  return WideToUtf8(code_points);
}

}  // namespace kit
