// Text conversions and base64. Wide strings hold UTF-32 on Linux; the
// "ANSI" code page is the locale's character set (UTF-8 in practice).
// Invalid input is replaced (U+FFFD or '?'), never reported.
#pragma once

#include <string>

std::string WideToUtf8(const std::wstring& text);
std::wstring Utf8ToWide(const std::string& text);
std::string AnsiToUtf8(const std::string& text);
std::string Utf8ToAnsi(const std::string& text);

// Standard base64 with '=' padding. Decoding skips white space and '=';
// any other character outside the alphabet throws std::invalid_argument.
std::string Base64Encode(const std::string& bytes);
std::string Base64Decode(const std::string& text);
