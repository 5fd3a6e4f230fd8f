/*
 * Turns typed text into a host with an optional port, and such a pair back into text. Parsing
 * trims the ends, refuses inner white space and slashes, then picks a form by a leading '[' and
 * the number of colons. Bad input leaves as std::invalid_argument, so the caller never gets a
 * half-filled result.
 */
#include "network/host_port.h"

#include <algorithm>
#include <boost/asio/ip/address_v6.hpp>
#include <stdexcept>

namespace network {

namespace {

std::uint16_t ParsePort(const std::string& text) {
  if (text.empty()) throw std::invalid_argument("no port after ':'");
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw std::invalid_argument("the port \"" + text + "\" is not a number");
    // The cap keeps a long digit string from overflowing and wrapping round into the valid range:
    // "9999999" stops at 100000, which the range check below still refuses.
    value = std::min(value * 10 + (c - '0'), 100000ul);
  }
  if (value < 1 || value > 65535) {
    throw std::invalid_argument("the port " + text + " is out of range (1 to 65535)");
  }
  return static_cast<std::uint16_t>(value);
}

void CheckV6(const std::string& host) {
  boost::system::error_code error;
  boost::asio::ip::make_address_v6(host, error);
  if (error) throw std::invalid_argument("\"" + host + "\" is not an IPv6 address");
}

}  // namespace

HostPort ParseHostPort(const std::string& typed) {
  const auto first = typed.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) throw std::invalid_argument("no host given");
  const std::string text = typed.substr(first, typed.find_last_not_of(" \t\r\n") + 1 - first);
  // Bytes are compared unsigned; as negative chars, the bytes of a UTF-8 name would count as
  // control characters.
  if (std::any_of(text.begin(), text.end(),
                  [](unsigned char c) { return c <= ' ' || c == 0x7f || c == '/'; })) {
    throw std::invalid_argument("a host has no spaces, control characters or '/'");
  }

  HostPort result;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) throw std::invalid_argument("no ']' after the IPv6 address");
    // For "[::1]:80", close is 4, so the host is "::1" and the rest ":80".
    result.host = text.substr(1, close - 1);
    CheckV6(result.host);
    const std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') throw std::invalid_argument("only \":port\" may follow ']'");
      result.port = ParsePort(rest.substr(1));
    }
    return result;
  }
  const auto colon = text.find(':');
  if (colon == std::string::npos) {
    result.host = text;
  } else if (text.find(':', colon + 1) != std::string::npos) {
    // Two or more colons: an IPv6 address without a port.
    result.host = text;
    boost::system::error_code error;
    boost::asio::ip::make_address_v6(text, error);
    if (error) {
      throw std::invalid_argument("\"" + text + "\" is neither host:port nor an IPv6 address");
    }
  } else {
    result.host = text.substr(0, colon);
    if (result.host.empty()) throw std::invalid_argument("no host before ':'");
    result.port = ParsePort(text.substr(colon + 1));
  }
  return result;
}

std::string FormatHostPort(const std::string& host, std::optional<std::uint16_t> port) {
  const bool v6 = host.find(':') != std::string::npos;
  // Without brackets the port would read as one more group of the address: "::1" with port 80
  // becomes "[::1]:80".
  const std::string shown = v6 && port ? "[" + host + "]" : host;
  return port ? shown + ":" + std::to_string(*port) : shown;
}

}  // namespace network
