/*
 * Runs tables of typed addresses through ParseHostPort and checks the host and optional port that
 * come back, or the exact text of the std::invalid_argument it throws. The last test goes the
 * other way: FormatHostPort's output is compared with fixed strings and then parsed again, so both
 * functions have to agree on where brackets belong.
 */
#include "network/host_port.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace {

using network::FormatHostPort;
using network::ParseHostPort;

TEST(HostPort, TheFormsATitleTakes) {
  struct Case {
    std::string typed;
    std::string host;
    std::optional<std::uint16_t> port;
  };
  // Leading zeros do not count against the range: 065535 reads as 65535. A bare address with
  // several colons is all host, so ::1 has no port; brackets make room for one and are stripped
  // from the host.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", std::nullopt},
      {"127.0.0.1:39790", "127.0.0.1", 39790},
      {"  example.org:1 ", "example.org", 1},
      {"example.org:065535", "example.org", 65535},
      {"localhost", "localhost", std::nullopt},
      {"[::1]:39390", "::1", 39390},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", 80},
      {"[::1]", "::1", std::nullopt},
      {"::1", "::1", std::nullopt},
      {"2001:db8::7", "2001:db8::7", std::nullopt},
  };
  for (const Case& c : cases) {
    const network::HostPort parsed = ParseHostPort(c.typed);
    EXPECT_EQ(parsed.host, c.host) << c.typed;
    EXPECT_EQ(parsed.port, c.port) << c.typed;
  }
}

TEST(HostPort, ABadAddressSaysWhatIsWrong) {
  struct Case {
    std::string typed;
    std::string message;
  };
  const Case cases[] = {
      {"", "no host given"},
      {"   ", "no host given"},
      {"127.0.0.1:", "no port after ':'"},
      {"127.0.0.1:39790:39690",
       "\"127.0.0.1:39790:39690\" is neither host:port nor an IPv6 address"},
      {"host:http", "the port \"http\" is not a number"},
      {"host:70000", "the port 70000 is out of range (1 to 65535)"},
      {"host:0", "the port 0 is out of range (1 to 65535)"},
      {"host:-1", "the port \"-1\" is not a number"},
      {":39390", "no host before ':'"},
      {"[::1", "no ']' after the IPv6 address"},
      {"[::1]39390", "only \":port\" may follow ']'"},
      {"[example.org]:80", "\"example.org\" is not an IPv6 address"},
      {"[]:80", "\"\" is not an IPv6 address"},
      {"my host", "a host has no spaces, control characters or '/'"},
      {"http://example.org", "a host has no spaces, control characters or '/'"},
  };
  for (const Case& c : cases) {
    try {
      ParseHostPort(c.typed);
      ADD_FAILURE() << "accepted: " << c.typed;
    } catch (const std::invalid_argument& e) {
      // c.message is a std::string, so this compares the text and not two pointers.
      EXPECT_EQ(e.what(), c.message) << c.typed;
    }
  }
}

TEST(HostPort, FormatBracketsIPv6OnlyBeforeAPort) {
  EXPECT_EQ(FormatHostPort("127.0.0.1", 39390), "127.0.0.1:39390");
  EXPECT_EQ(FormatHostPort("::1", 39390), "[::1]:39390");
  EXPECT_EQ(FormatHostPort("::1", std::nullopt), "::1");
  EXPECT_EQ(FormatHostPort("example.org", std::nullopt), "example.org");
  // What it writes reads back the same.
  for (const std::string& host : {"::1", "example.org"}) {
    // Unbracketed, ::1:443 would itself be a valid IPv6 address and the port would be lost in the
    // host.
    const network::HostPort back = ParseHostPort(FormatHostPort(host, 443));
    EXPECT_EQ(back.host, host);
    EXPECT_EQ(back.port, 443);
  }
}

}  // namespace
