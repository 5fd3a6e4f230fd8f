#include "network/command.h"

namespace network {
namespace {

void Need(const std::string& body, std::size_t offset, std::size_t size, const char* field) {
  if (body.size() < offset || body.size() - offset < size) {
    throw MalformedBody(std::string("Body too short for ") + field);
  }
}

std::uint32_t PeekU32(const std::string& body) {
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
  AppendU32(body, static_cast<std::uint32_t>(value.size()));
  body += value;
}

std::uint8_t TakeU8(std::string& body) {
  Need(body, 0, 1, "u8");
  const auto value = static_cast<std::uint8_t>(body[0]);
  body.erase(0, 1);
  return value;
}

std::uint16_t TakeU16(std::string& body) {
  Need(body, 0, 2, "u16");
  const auto value = static_cast<std::uint16_t>(static_cast<unsigned char>(body[0]) << 8 |
                                                static_cast<unsigned char>(body[1]));
  body.erase(0, 2);
  return value;
}

std::uint32_t TakeU32(std::string& body) {
  Need(body, 0, 4, "u32");
  const std::uint32_t value = PeekU32(body);
  body.erase(0, 4);
  return value;
}

std::string TakeString(std::string& body) {
  Need(body, 0, 4, "str length");
  const std::uint32_t length = PeekU32(body);
  Need(body, 4, length, "str");
  std::string value = body.substr(4, length);
  body.erase(0, 4 + static_cast<std::size_t>(length));
  return value;
}

}  // namespace network
