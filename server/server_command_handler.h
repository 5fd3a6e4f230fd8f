// Everything the server does with a received command: the server's half of
// the key exchange, logging users in and out, account queries and updates,
// and the relay of positions and JSON messages.
//
// Dispatch is one table of (command, required phase, body check, handler).
// A user id is only trusted once the session has proven that it holds the
// user's private key, i.e. once its first encrypted frame decoded to a
// well-formed command under the common key sent in command 5: until then the
// session may carry an id (command 5 names it) but the account is not
// touched and nothing is relayed under it. A first encrypted frame that is
// not such a command closes the session. After the switch only encrypted
// frames are accepted.
//
// Runs on the server's event-loop thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "network/command.h"
#include "network/encrypter.h"
#include "server/account_database.h"
#include "server/server.h"

class ServerCommandHandler {
 public:
  using ServerSession = network::Server::ServerSession;
  using ServerSessionPtr = network::Server::ServerSessionPtr;

  ServerCommandHandler(network::Server& server, AccountDatabase& accounts, ServerSigner& signer);

  // `origin` is the session that delivered the command (see Server::Handler).
  // Never throws: a bad command is logged and dropped.
  void Handle(network::Command command, const ServerSessionPtr& origin);

  network::Server::Handler AsHandler() {
    return [this](network::Command command, const ServerSessionPtr& origin) {
      Handle(std::move(command), origin);
    };
  }

 private:
  struct Entry;
  static const Entry* Find(int header);

  // Each returns false when it refused the command (no receive line then).
  bool OnConnectionLost(const network::Command& command, const ServerSessionPtr& session);
  bool OnKeyReceived(const network::Command& command, const ServerSessionPtr& session);
  bool OnPublicKey(const network::Command& command, const ServerSessionPtr& session);
  bool OnPlayerPosition(const network::Command& command, const ServerSessionPtr& session);
  bool OnFingerprint(const network::Command& command, const ServerSessionPtr& session);
  bool OnRequestAccountData(const network::Command& command, const ServerSessionPtr& session);
  bool OnAccountUpdate(const network::Command& command, const ServerSessionPtr& session);
  bool OnAccountField(const network::Command& command, const ServerSessionPtr& session);
  bool OnJSON(const network::Command& command, const ServerSessionPtr& session);

  // Command 5: the common key under the user's public key, signed.
  void SendCommonKey(ServerSession& session, int32_t id, const std::string& crypted_key);
  void CompleteProof(const ServerSessionPtr& session);

  network::Server& server_;
  AccountDatabase& accounts_;
  ServerSigner& signer_;
  // Per user, the newest session that proved the key: only its loss logs the
  // user out.
  std::map<int32_t, std::weak_ptr<ServerSession>> current_sessions_;
};
