// Text conversions and base64. Wide strings hold UTF-32 on Linux; the
// "ANSI" code page is the locale's character set (UTF-8 in practice).
// Invalid input is replaced (U+FFFD or '?'), never reported.
#pragma once

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

std::string WideToUtf8(const std::wstring& text);
std::wstring Utf8ToWide(const std::string& text);
std::string AnsiToUtf8(const std::string& text);
std::string Utf8ToAnsi(const std::string& text);

// Converts text between two iconv character sets ("UTF-8", "CP932", ...).
// Each input byte that does not convert, and a character cut off at the end,
// becomes `replacement` (empty drops it). When iconv cannot open the
// conversion at all, the text comes back unchanged.
std::string ConvertCharset(const std::string& text, const char* to, const char* from,
                           const std::string& replacement);
// The same for text that must convert (names written into files): input that
// does not convert, or a conversion iconv cannot open, throws
// std::runtime_error.
std::string ConvertCharsetOrThrow(const std::string& text, const char* to, const char* from);

// Text from the network on its way to a log, a console or the screen:
// the length in bytes of the control character at `at` (C0, DEL, or a C1
// control U+0080-U+009F as UTF-8, which terminals obey as well), 0 for any
// other byte.
std::size_t ControlLength(std::string_view text, std::size_t at);
// The text without its control characters: a line feed cannot forge a log
// line nor an escape sequence reach a terminal.
std::string WithoutControls(std::string_view text);

// Standard base64 with '=' padding. Decoding skips white space and '=';
// any other character outside the alphabet throws std::invalid_argument.
std::string Base64Encode(const std::string& bytes);
std::string Base64Decode(const std::string& text);

// Lower-case hexadecimal, two digits a byte: how fingerprints are written
// for people (titles, logs, allowed_users.txt). Decoding takes either case and
// gives nothing for an odd length or any other character.
std::string HexEncode(const std::string& bytes);
std::optional<std::string> HexDecode(std::string_view text);

// A setting's text as a number of type T, only when the whole text is one:
// "12x", "1.5" for an int, "-1" or "70000" for a u16 and "nan" give nothing,
// so the caller's default stays instead of a wrapped or cut value.
template <class T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  if (text.empty() || result.ec != std::errc() || result.ptr != end) return std::nullopt;
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(value)) return std::nullopt;
  }
  return value;
}

// A setting's text as a flag: "true" or "1", "false" or "0", else nothing.
inline std::optional<bool> ParseBool(std::string_view text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::nullopt;
}
