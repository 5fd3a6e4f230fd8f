// What a front shares with the other fronts of its world (see ClusterRelay).
// The command handling calls it, when set, beside its own sends to this
// server's sessions. Event-loop thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "network/command.h"
#include "server/net/server.h"

class WorldRelay {
 public:
  virtual ~WorldRelay() = default;

  // The user's session here has proven its key, or his current one has ended.
  virtual void LoggedIn(int32_t id) = 0;
  virtual void LoggedOut(int32_t id) = 0;
  // Clients were told the user's new revision (command 13).
  virtual void RevisionChanged(int32_t id) = 0;
  // Command 21 as this server sent it to its own sessions.
  virtual void Json(const network::Command& json) = 0;
  // Command 6 of `sender`'s position: to the others here and on the other
  // fronts, all within reach of it.
  virtual void Position(const network::Server::ServerSession& sender,
                        const network::Command& position, int16_t x, int16_t z) = 0;
  // Users logged in on other fronts, ascending.
  virtual std::vector<int32_t> RemoteUsers() const = 0;
};
