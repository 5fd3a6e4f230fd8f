/*
 * Converts text between wide strings, UTF-8 and named character sets, codes bytes as base64 and
 * hex, and strips control characters. Wide and UTF-8 conversion is done by hand, and a round trip
 * through both repairs invalid UTF-8; other character sets go through one iconv loop. Bad input is
 * handled per function: U+FFFD, a given replacement or an exception for text, an exception for
 * base64, an empty optional for hex.
 */
#include "network/text.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <stdexcept>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC splits into 2, 2 and 0x2C and becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The locale's character set, or UTF-8 when the program never set a locale.
std::string LocaleCharset() {
  const char* name = nl_langinfo(CODESET);
  if (!name || !*name || std::strcmp(name, "ANSI_X3.4-1968") == 0) return "UTF-8";
  return name;
}

bool IsUtf8(const std::string& charset) {
  return charset == "UTF-8" || charset == "utf8" || charset == "UTF8";
}

// The one iconv loop: each byte that does not convert becomes *replacement,
// or throws when replacement is null.
std::string Iconv(const std::string& text, const char* to, const char* from,
                  const std::string* replacement) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // When iconv does not know the conversion, the lenient form hands the text back unconverted.
    if (replacement) return text;
    throw std::runtime_error(std::string("iconv cannot convert from ") + from + " to " + to);
  }
  std::string out;
  std::string in = text;
  char* in_ptr = in.data();
  size_t in_left = in.size();
  char buffer[1024];
  while (in_left > 0) {
    char* out_ptr = buffer;
    size_t out_left = sizeof buffer;
    size_t r = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    // Appended before the error check, since the bytes ahead of a bad one are already converted.
    // E2BIG just means the buffer is full; the next pass goes on from in_ptr.
    out.append(buffer, sizeof buffer - out_left);
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      if (!replacement) {
        // The descriptor has no destructor to free it, so it is closed before the throw.
        iconv_close(cd);
        throw std::runtime_error(std::string("cannot convert text from ") + from + " to " + to +
                                 ": " + text);
      }
      out += *replacement;  // EILSEQ or EINVAL: skip one byte
      ++in_ptr;
      --in_left;
    }
  }
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  iconv_close(cd);
  return out;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string WideToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) AppendUtf8(out, static_cast<char32_t>(c));
  return out;
}

std::wstring Utf8ToWide(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // The lead byte gives the top bits and the number of continuation bytes: C3 A9 starts with 3
    // and one extra byte, then (3 << 6) | 0x29 makes U+00E9.
    const unsigned char b = static_cast<unsigned char>(text[i]);
    int extra = 0;
    char32_t c = 0;
    if (b < 0x80) { c = b; }
    else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; extra = 1; }
    else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; extra = 2; }
    else if ((b & 0xF8) == 0xF0) { c = b & 0x07; extra = 3; }
    else { out += static_cast<wchar_t>(kReplacement); ++i; continue; }
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      if (i + k >= n || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    // Reject truncated, overlong and surrogate sequences.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (!ok || c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += static_cast<wchar_t>(kReplacement);
      // Just the lead byte is passed over, so a character right after the damage survives: E2 41
      // gives U+FFFD and 'A'. The overlong C0 AF decodes to 0x2F, below the minimum of 0x80, and
      // gives U+FFFD twice, as AF cannot lead either.
      ++i;
      continue;
    }
    out += static_cast<wchar_t>(c);
    i += extra + 1;
  }
  return out;
}

std::string AnsiToUtf8(const std::string& text) {
  const std::string charset = LocaleCharset();
  if (IsUtf8(charset)) return WideToUtf8(Utf8ToWide(text));
  return ConvertCharset(text, "UTF-8", charset.c_str(), "\xEF\xBF\xBD");
}

std::string Utf8ToAnsi(const std::string& text) {
  const std::string charset = LocaleCharset();
  if (IsUtf8(charset)) return WideToUtf8(Utf8ToWide(text));
  // The replacement is '?' because the locale's character set may have no U+FFFD.
  return ConvertCharset(text, charset.c_str(), "UTF-8", "?");
}

std::string ConvertCharset(const std::string& text, const char* to, const char* from,
                           const std::string& replacement) {
  return Iconv(text, to, from, &replacement);
}

std::string ConvertCharsetOrThrow(const std::string& text, const char* to, const char* from) {
  return Iconv(text, to, from, nullptr);
}

std::string Base64Encode(const std::string& bytes) {
  if (bytes.empty()) return {};
  // The largest size allowed gives 4294967292 characters, the last multiple of four below 2^32.
  if (bytes.size() > 0xBFFFFFFDull) {
    throw std::length_error("Converting too large a string to base64.");
  }
  // Filling with '=' up front leaves the padding in place where nothing is written later: 4 bytes
  // give 8 characters, and the last two stay '='.
  std::string out(((bytes.size() + 2) / 3) * 4, '=');
  size_t o = 0;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The bytes 01 02 03 make 0x010203, cut into 0, 16, 8 and 3: "AQID".
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  const size_t left = bytes.size() - i;
  if (left > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    if (left == 2) out[o++] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string Base64Decode(const std::string& text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned accumulator = 0;
  int bits = 0;
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      continue;
    }
    int value;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    else if (c >= '0' && c <= '9') value = c - '0' + 52;
    else if (c == '+') value = 62;
    else if (c == '/') value = 63;
    else throw std::invalid_argument("This contains characters not legal in a base64 encoded string.");
    // Used bits are not masked off; they shift out at the top, and the 0xFF below picks the wanted
    // byte. At most 6 bits wait here, so at most 12 matter after the shift.
    accumulator = (accumulator << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((accumulator >> bits) & 0xFF);
    }
  }
  // Fewer than 8 leftover bits are dropped: "AQ" carries 12 bits, giving the byte 01 and losing
  // four. Missing '=' is no error.
  return out;
}

std::string HexEncode(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view text) {
  // Empty text passes and decodes to an empty string, which is distinct from nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high << 4 | low));
  }
  return out;
}

// Gives the byte length of the control character at `at`, or 0 if none starts there; `at` must lie
// inside the text. U+0080 to U+009F take two bytes in UTF-8, C2 80 to C2 9F, while C2 A9 is a
// printable character and gives 0.
std::size_t ControlLength(std::string_view text, std::size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && at + 1 < text.size()) {
    const unsigned char next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

std::string WithoutControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t control = ControlLength(text, i);
    // Either an ordinary byte is copied and i moves by one, or a control is skipped by its length,
    // so each pass advances. Tabs and newlines go too. Multi-byte characters stay whole, since
    // their later bytes lie in 80 to BF, for which ControlLength gives 0.
    if (control == 0) out += text[i++];
    i += control;
  }
  return out;
}
