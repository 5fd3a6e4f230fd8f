// What the roster and the command handling tell the cards: a user logging
// in or out or changing his name, trip or model, and a JSON message relayed by the server. The card manager
// implements it; a client without cards simply has none registered.
#pragma once

#include <memory>
#include <string>

class Player;

class CardEvents {
 public:
  virtual ~CardEvents() = default;
  // Once per logging in, when both the login flag and the name are known.
  virtual void OnLogin(const std::shared_ptr<Player>& player) = 0;
  // When the login flag goes from true to false, before the character goes.
  virtual void OnLogout(const std::shared_ptr<Player>& player) = 0;
  // When one account update changes the name, trip or model of a user whose
  // login was already told; the player holds the new values.
  virtual void OnUpdate(const std::shared_ptr<Player>& player) = 0;
  // Command 21: the server's info JSON and the text as the sender gave it.
  virtual void OnReceiveJSON(const std::string& info_json, const std::string& json) = 0;
  // When a user starts or stops speaking (the local user too).
  virtual void OnVoice(const std::shared_ptr<Player>& player, bool speaking) {
    (void)player;
    (void)speaking;
  }
};
