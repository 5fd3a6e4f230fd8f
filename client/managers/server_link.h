// What the roster needs of the connection: the own user's id and a way to
// send. The command handling implements it; the roster reaches it through
// this interface because the command handling is what drives the roster.
#pragma once

#include <cstdint>

#include "network/command.h"

class ModelSharing;

class ServerLink {
 public:
  virtual ~ServerLink() = default;
  // The session's user id, 0 without a session.
  virtual std::uint32_t local_user_id() const = 0;
  // Sends when the session has started encryption; false otherwise.
  virtual bool Send(const network::Command& command) = 0;
  // Which models to show for others, and their fetching; none without a server.
  virtual ModelSharing* model_sharing() { return nullptr; }
};
