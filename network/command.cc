/*
 * Writes and reads the fields of a message body as big-endian numbers and length-prefixed strings.
 * The writers append to the end and the readers take from the front, so fields must be read in the
 * order they were written. Each reader checks the size before it removes anything, and the
 * std::string forms run the view forms and then erase what those consumed.
 */
#include "network/command.h"

namespace network {
namespace {

void Need(std::string_view body, std::size_t offset, std::size_t size, const char* field) {
  // Comparing before subtracting keeps the unsigned difference from wrapping, and offset + size is
  // never formed, so a huge length can't overflow it.
  if (body.size() < offset || body.size() - offset < size) {
    throw MalformedBody(std::string("Body too short for ") + field);
  }
}

std::uint32_t PeekU32(std::string_view body) {
  // Going through unsigned char stops a byte such as 0xFF from being sign-extended into the upper
  // bits.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(body[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(body[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(body[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(body[3]));
}

}  // namespace

void AppendU8(std::string& body, std::uint8_t value) { body.push_back(static_cast<char>(value)); }

void AppendU16(std::string& body, std::uint16_t value) {
  body.push_back(static_cast<char>(value >> 8));
  body.push_back(static_cast<char>(value));
}

void AppendU32(std::string& body, std::uint32_t value) {
  body.push_back(static_cast<char>(value >> 24));
  body.push_back(static_cast<char>(value >> 16));
  body.push_back(static_cast<char>(value >> 8));
  body.push_back(static_cast<char>(value));
}

void AppendString(std::string& body, const std::string& value) {
  // "abc" becomes 00 00 00 03 followed by its three bytes.
  AppendU32(body, static_cast<std::uint32_t>(value.size()));
  body += value;
}

std::uint8_t TakeU8(std::string_view& body) {
  Need(body, 0, 1, "u8");
  const auto value = static_cast<std::uint8_t>(body[0]);
  body.remove_prefix(1);
  return value;
}

std::uint16_t TakeU16(std::string_view& body) {
  Need(body, 0, 2, "u16");
  const auto value = static_cast<std::uint16_t>(static_cast<unsigned char>(body[0]) << 8 |
                                                static_cast<unsigned char>(body[1]));
  body.remove_prefix(2);
  return value;
}

std::uint32_t TakeU32(std::string_view& body) {
  Need(body, 0, 4, "u32");
  const std::uint32_t value = PeekU32(body);
  body.remove_prefix(4);
  return value;
}

std::string TakeString(std::string_view& body) {
  Need(body, 0, 4, "str length");
  // The length is only peeked at, so a string that doesn't fit leaves the view where it was.
  const std::uint32_t length = PeekU32(body);
  Need(body, 4, length, "str");
  std::string value(body.substr(4, length));
  body.remove_prefix(4 + static_cast<std::size_t>(length));
  return value;
}

namespace {

// The string forms read through a view and drop what it consumed.
template <class Take>
auto TakeFront(std::string& body, Take take) {
  std::string_view view(body);
  auto value = take(view);
  // Reached only if take did not throw, so a failed read leaves body whole.
  body.erase(0, body.size() - view.size());
  return value;
}

}  // namespace

std::uint8_t TakeU8(std::string& body) {
  return TakeFront(body, [](std::string_view& v) { return TakeU8(v); });
}
std::uint16_t TakeU16(std::string& body) {
  return TakeFront(body, [](std::string_view& v) { return TakeU16(v); });
}
std::uint32_t TakeU32(std::string& body) {
  return TakeFront(body, [](std::string_view& v) { return TakeU32(v); });
}
std::string TakeString(std::string& body) {
  return TakeFront(body, [](std::string_view& v) { return TakeString(v); });
}

}  // namespace network
