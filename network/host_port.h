// A server address as a user types it: "host", "host:port", "[v6]:port",
// "[v6]" or a bare IPv6 address ("::1"), with white space around it allowed.
// Shared by the client's title and the tools that take a server address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace network {

struct HostPort {
  std::string host;                    // without brackets
  std::optional<std::uint16_t> port;   // empty when none was typed
};

// Throws std::invalid_argument with a message for the user ("no port after
// ':'", "port 70000 is out of range", ...).
HostPort ParseHostPort(const std::string& text);

// "host:port", with brackets around an IPv6 address; the host alone when
// there is no port.
std::string FormatHostPort(const std::string& host, std::optional<std::uint16_t> port);

}  // namespace network
