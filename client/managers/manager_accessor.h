// The hub through which the client's managers find one another. It holds weak
// references only: a manager lives as long as a scene or another manager holds
// it, and a user that finds it gone skips its work.
#pragma once

#include <memory>

class CardManager;
class PlayerManager;
class CommandManager;
class WorldManager;
class AccountManager;
class ConfigManager;
class CardEvents;
class ServerLink;
class LocalServer;
class VoiceManager;

class ManagerAccessor {
 public:
  std::shared_ptr<CardManager> card_manager() const { return card_manager_.lock(); }
  std::shared_ptr<PlayerManager> player_manager() const { return player_manager_.lock(); }
  std::shared_ptr<CommandManager> command_manager() const { return command_manager_.lock(); }
  std::shared_ptr<WorldManager> world_manager() const { return world_manager_.lock(); }
  std::shared_ptr<AccountManager> account_manager() const { return account_manager_.lock(); }
  std::shared_ptr<ConfigManager> config_manager() const { return config_manager_.lock(); }
  // The card manager as the roster and the command handling see it.
  std::shared_ptr<CardEvents> card_events() const { return card_events_.lock(); }
  // The command manager as the roster sees it.
  std::shared_ptr<ServerLink> server_link() const { return server_link_.lock(); }
  // The local server this client started; empty in tests and tools.
  std::shared_ptr<LocalServer> local_server() const { return local_server_.lock(); }
  // Voice in the world; empty before the main loop and in tools.
  std::shared_ptr<VoiceManager> voice_manager() const { return voice_manager_.lock(); }

  // A template so that this header needs only the declaration of
  // CardManager; the caller, which knows it is a CardEvents, instantiates it.
  template <class Manager>
  void set_card_manager(const std::shared_ptr<Manager>& m) {
    card_manager_ = m;
    card_events_ = m;
  }
  void set_card_events(const std::weak_ptr<CardEvents>& events) { card_events_ = events; }
  void set_player_manager(const std::weak_ptr<PlayerManager>& m) { player_manager_ = m; }
  // A template for the same reason: the caller knows it is a ServerLink.
  template <class Manager>
  void set_command_manager(const std::shared_ptr<Manager>& m) {
    command_manager_ = m;
    server_link_ = m;
  }
  void set_world_manager(const std::weak_ptr<WorldManager>& m) { world_manager_ = m; }
  void set_account_manager(const std::weak_ptr<AccountManager>& m) { account_manager_ = m; }
  void set_config_manager(const std::weak_ptr<ConfigManager>& m) { config_manager_ = m; }
  void set_local_server(const std::weak_ptr<LocalServer>& s) { local_server_ = s; }
  void set_voice_manager(const std::weak_ptr<VoiceManager>& m) { voice_manager_ = m; }

 private:
  std::weak_ptr<CardManager> card_manager_;
  std::weak_ptr<PlayerManager> player_manager_;
  std::weak_ptr<CommandManager> command_manager_;
  std::weak_ptr<WorldManager> world_manager_;
  std::weak_ptr<AccountManager> account_manager_;
  std::weak_ptr<ConfigManager> config_manager_;
  std::weak_ptr<CardEvents> card_events_;
  std::weak_ptr<VoiceManager> voice_manager_;
  std::weak_ptr<ServerLink> server_link_;
  std::weak_ptr<LocalServer> local_server_;
};

using ManagerAccessorPtr = std::shared_ptr<ManagerAccessor>;
