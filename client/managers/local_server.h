// Starts the private local server of this client: creates the marker that
// tells the server a client started it, then spawns ./server/Server with
// working directory server/. The marker lasts exactly as long as this process
// holds it (however the process ends); the server stops soon after it goes.
//
// The server listens on the address this client names (loopback unless the
// user says otherwise) and reports on a pipe whether it could open its port.
// When it could not, the cause is kept for the status line, the port is
// tried every kPortCheck, and the server is started again once it is free,
// or at once on another port when the user asks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "network/local_server_marker.h"

class LocalServer {
 public:
  static constexpr std::chrono::seconds kPortCheck{2};

  // When another client of this user holds the marker, that is logged and
  // no second server is started. A marker that cannot be made in the shared
  // place is logged and made in the client's folder instead. A missing
  // server program is not reported.
  explicit LocalServer(const std::string& address = "127.0.0.1");
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Lets go of the marker; the server notices on its next poll.
  void Close();

  // Main thread, now and then (every frame): reads the server's report and,
  // while its port is taken, tests the port and starts it again when free.
  void Update();
  // Why the local server does not listen, for the status line: "The local
  // server cannot listen on 127.0.0.1:39390 (bind: Address already in use);
  // it starts again once the port is free"; empty while nothing is wrong.
  std::wstring StatusLine() const;
  // While the port is taken, the user may have the server started again on
  // any free port instead (the status line's button). Not saved: the next
  // start tries the configured port again.
  bool blocked() const { return blocked_port_.has_value(); }
  void UseAnotherPort();
  // The port the server said it listens on, once it has; empty before and
  // while it cannot listen.
  std::optional<std::uint16_t> listening_port() const { return listening_port_; }
  // Where to connect to it: the address it listens on, loopback for "every
  // address".
  std::string ConnectAddress() const;

  bool has_marker() const { return marker_.has_value(); }
  // The spawned server's process id, or -1.
  pid_t server_pid() const { return server_pid_; }
  const std::string& address() const { return address_; }

 private:
  void Spawn();
  void ReadReport();
  void StopReading();

  std::optional<LocalServerMarker> marker_;
  std::string address_;
  pid_t server_pid_ = -1;
  int report_fd_ = -1;  // the pipe's read end while the report is awaited
  std::string report_;
  // Set while the server could not listen: its port, and why.
  std::optional<std::uint16_t> blocked_port_;
  std::optional<std::uint16_t> listening_port_;
  bool any_port_ = false;  // started again on a port of the system's choice
  std::string blocked_cause_;
  std::chrono::steady_clock::time_point next_check_;
};
