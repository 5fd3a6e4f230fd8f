// Starts the private local server of this client: creates the marker that
// tells the server a client started it, then spawns ./server/Server with
// working directory server/. The marker lasts exactly as long as this process
// holds it (however the process ends); the server stops soon after it goes.
#pragma once

#include <sys/types.h>

#include <optional>

#include "network/local_server_marker.h"

class LocalServer {
 public:
  // When another client of this user holds the marker, that is logged and
  // no second server is started. A marker that cannot be made in the shared
  // place is logged and made in the client's folder instead. A missing
  // server program is not reported.
  LocalServer();
  ~LocalServer() { Close(); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Lets go of the marker; the server notices on its next poll.
  void Close() { marker_.reset(); }

  bool has_marker() const { return marker_.has_value(); }
  // The spawned server's process id, or -1.
  pid_t server_pid() const { return server_pid_; }

 private:
  std::optional<LocalServerMarker> marker_;
  pid_t server_pid_ = -1;
};
