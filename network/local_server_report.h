// What a local server tells the client that started it, and where it listens.
//
// The client names, in the environment, the address its server listens on
// (kLocalServerAddressVariable: loopback unless the user says otherwise) and
// the descriptor of a pipe (kLocalServerReportVariable) on which the server
// writes one line once it has tried to open its port: "listening PORT", or
// "failed PORT CAUSE" when it could not ("bind: Address already in use").
// So the client can say why its server is not there, and start it again
// once the port is free, instead of retrying a connection that cannot work.
//
// Header-only, like local_server_marker.h.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

inline constexpr char kLocalServerAddressVariable[] = "QLN_LOCAL_SERVER_ADDRESS";
inline constexpr char kLocalServerReportVariable[] = "QLN_LOCAL_SERVER_REPORT";
// Set when the client's user asked for another port than the configured
// one: "0", any free one (the "listening" line names it).
inline constexpr char kLocalServerPortVariable[] = "QLN_LOCAL_SERVER_PORT";

// Server: the line to the client that started it; nothing for a server
// started by hand. The descriptor is closed after it.
inline void ReportToStarter(const std::string& line) {
  const char* variable = std::getenv(kLocalServerReportVariable);
  if (!variable || !*variable) return;
  char* end = nullptr;
  const long fd = std::strtol(variable, &end, 10);
  if (*end != '\0' || fd < 3) return;
  const std::string text = line + "\n";
  // A client that went away meanwhile only costs the line.
  [[maybe_unused]] const ssize_t written = ::write(static_cast<int>(fd), text.data(), text.size());
  ::close(static_cast<int>(fd));
  ::unsetenv(kLocalServerReportVariable);
}
