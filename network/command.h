// One protocol message and the big-endian field codecs used inside bodies.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace network {

class Session;

struct Command {
  Command() = default;
  Command(int header, std::string body) : header(header), body(std::move(body)) {}
  explicit Command(int header) : header(header) {}

  int header = 0;     // command number, one unsigned byte on the wire
  std::string body;   // payload, any bytes
  std::weak_ptr<Session> session;  // where it arrived; empty for outgoing commands
  bool encrypted = false;          // the frame carried the encrypted marker
};

// A field that runs past the end of a body. The working body is left as it was.
class MalformedBody : public std::runtime_error {
 public:
  explicit MalformedBody(const std::string& what) : std::runtime_error(what) {}
};

// Writers append to the end of a body.
void AppendU8(std::string& body, std::uint8_t value);
void AppendU16(std::string& body, std::uint16_t value);
void AppendU32(std::string& body, std::uint32_t value);
void AppendString(std::string& body, const std::string& value);  // u32 length + bytes

// Readers remove one field from the front of a working body and return it;
// they throw MalformedBody when the field does not fit. The view forms only
// move the view, so walking a long body costs no copy per field.
std::uint8_t TakeU8(std::string_view& body);
std::uint16_t TakeU16(std::string_view& body);
std::uint32_t TakeU32(std::string_view& body);
std::string TakeString(std::string_view& body);
std::uint8_t TakeU8(std::string& body);
std::uint16_t TakeU16(std::string& body);
std::uint32_t TakeU32(std::string& body);
std::string TakeString(std::string& body);

}  // namespace network
