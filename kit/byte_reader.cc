#include "kit/byte_reader.h"

#include <iconv.h>

#include <cerrno>

#include "network/text.h"

namespace kit {

std::string Cp932ToUtf8(const std::string& text) {
  if (text.empty()) return {};
  iconv_t cd = iconv_open("UTF-8", "CP932");
  if (cd == reinterpret_cast<iconv_t>(-1)) return text;
  std::string out;
  out.resize(text.size() * 3 + 4);
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* dst = out.data();
  size_t out_left = out.size();
  while (in_left > 0) {
    size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == EILSEQ) {
      // Skip the byte that does not convert and go on with the rest.
      ++in;
      --in_left;
    } else {
      break;  // EINVAL: a character cut off at the end; E2BIG cannot happen
    }
  }
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

std::string Utf16LeToUtf8(const uint8_t* data, size_t size) {
  static_assert(sizeof(wchar_t) == 4, "wide strings hold UTF-32");
  std::wstring code_points;
  size_t n = size / 2;
  code_points.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = data[2 * i] | (data[2 * i + 1] << 8);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
      uint32_t d = data[2 * i + 2] | (data[2 * i + 3] << 8);
      if (d >= 0xDC00 && d < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
        ++i;
      }
    }
    code_points += static_cast<wchar_t>(c);  // WideToUtf8 replaces unpaired surrogates
  }
  return WideToUtf8(code_points);
}

}  // namespace kit
