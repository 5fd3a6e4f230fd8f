// The operator's commands, as qln-admin sends them over the admin socket:
// list, kick, ban, unban, mute, allow, deny and say. Each change is logged
// with who it hit. Also watches allowed_users.txt and banned_users.txt, so an
// edit by hand takes effect within a few seconds, for users already in the
// world too. Event loop thread only.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "server/accounts/account_store.h"
#include "server/content/model_exchange.h"
#include "server/operator/admin_socket.h"
#include "server/world/moderation.h"
#include "server/net/server.h"
#include "server/world/world.h"

class AdminCommands {
 public:
  AdminCommands(network::Server& server, AccountStore& accounts, World& world,
                Moderation& moderation, size_t max_json_bytes);

  // One request's words, the command first.
  AdminSocket::Answer Run(const std::vector<std::string>& words);

  // Reads the files again every two seconds and applies what changed.
  void StartWatching();
  // Closes the sessions of users the lists no longer let in.
  void Enforce();
  // What another front's operator or server changed, for the users here:
  // a kick closes their sessions, a mute tells them, a list or ban is enforced.
  void Applied(const std::vector<Moderation::Change>& changes);

  // Command 21 from id 0 in the chat card's form, which it shows as
  // "[server] TEXT".
  static network::Command ServerMessage(const std::string& text);

  // For remove-model; without it the command fails.
  void SetModelExchange(ModelExchange* models) { models_ = models; }

  static constexpr const char* kKickText = "You were removed from this world by its operator.";

 private:
  using Words = std::vector<std::string>;
  using ServerSessionPtr = network::Server::ServerSessionPtr;
  AdminSocket::Answer List();
  AdminSocket::Answer Kick(const Words& words);
  AdminSocket::Answer Ban(const Words& words);
  AdminSocket::Answer Unban(const Words& words);
  AdminSocket::Answer Mute(const Words& words);
  AdminSocket::Answer Unmute(const Words& words);
  AdminSocket::Answer Allow(const Words& words);
  AdminSocket::Answer Deny(const Words& words);
  AdminSocket::Answer Say(const Words& words);
  AdminSocket::Answer RemoveModel(const Words& words);

  // Proven sessions of a user id, or of a fingerprint.
  std::vector<ServerSessionPtr> SessionsOf(int id) const;
  std::vector<ServerSessionPtr> SessionsWith(const std::string& fingerprint) const;
  // The key of a user online here or on another front, or nothing.
  std::optional<std::string> OnlineKey(int id) const;
  std::string NameOf(int id) const;
  // "5 (alice)" for the log and the answers.
  std::string Who(int id) const;
  void Watch();

  network::Server& server_;
  AccountStore& accounts_;
  World& world_;
  Moderation& moderation_;
  size_t max_json_bytes_;
  boost::asio::steady_timer watch_timer_;
  ModelExchange* models_ = nullptr;
};
