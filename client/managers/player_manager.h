// The roster: every user the server has told us about (Player records by
// id), the drawn characters with their CharacterStates, and the frame timer.
// The local user's character and state live under id 0; every other user's
// under that user's id.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/managers/manager_accessor.h"
#include "client/managers/player.h"
#include "client/world/character_manager.h"
#include "client/world/character_state.h"
#include "client/world/field_player.h"
#include "client/world/timer.h"

class PlayerManager : public std::enable_shared_from_this<PlayerManager> {
 public:
  // The position goes to the server on the 1st call of Update and every
  // 30th after it.
  static constexpr int kPositionInterval = 30;

  explicit PlayerManager(const ManagerAccessorPtr& manager_accessor);
  ~PlayerManager();

  // One body of command 11. Throws network::MalformedBody on a short body;
  // the fields before the fault are applied.
  void ApplyUpdate(const std::string& body);
  // 0 when the player is unknown.
  std::uint32_t GetRevision(std::uint32_t id) const;
  PlayerPtr GetPlayer(std::uint32_t id) const;
  // In id order.
  std::vector<PlayerPtr> GetLoggedInPlayers() const;
  // Sets the target and vertical speed of a drawn character; the facing is
  // not used. Dropped when id has no character.
  void UpdatePosition(std::uint32_t id, const PlayerPosition& position, std::int8_t vy);
  // Command 23: the player stays logged in, but his character, name tip,
  // balloon and map dot are hidden until his next position, also when his
  // character is made after this. Id 0: this world sends positions only from
  // within reach, so everyone is hidden until his first position.
  void HideCharacter(std::uint32_t id);
  bool hidden(std::uint32_t id) const;

  // The local user's FieldPlayer and its state under id 0.
  void CreateLocalCharacter();
  void AddCharacter(std::uint32_t id, const std::string& model_name);
  void RemoveCharacter(std::uint32_t id);
  // The model a player's character wears: his own when it is here or has
  // been fetched, else the name's (the stand-in when not installed).
  std::string ShownModel(const Player& player);
  // Characters whose shared model arrived or was removed are made again.
  void ShowArrivedModels();

  // Every other player logged out (their events fired, their characters
  // removed) and forgotten, so the roster is rebuilt from what a new
  // connection sends. The local character stays.
  void Clear();
  // A connection that was up is lost, or a new one is up: every logged-in
  // player stays logged in without an event, his character gone until a
  // connection shows him again. A player that a connection's account data
  // has not confirmed (a login) by `until` is logged out then, so a
  // reconnect does not read as everyone leaving and coming back.
  void Hold(std::chrono::steady_clock::time_point until);
  bool held(std::uint32_t id) const { return held_.count(id) > 0; }

  // Once per frame: the timer, the local user's position record, and the
  // position sent to the server every kPositionInterval calls.
  void Update();
  // The name tips and balloons of the logged-in players near the camera.
  void Draw();

  // Emotes: the local character plays the motion (false when there is no
  // local character). A one-shot motion (all but stand, walk and run) plays
  // once; moving ends any of them.
  bool PlayMotion(const std::string& name);
  // Another user's emote, shown on his character at its next update;
  // nothing for the local user or a player without a character.
  void ShowMotion(std::uint32_t id, const std::string& name);
  // The motion a player's character shows now, e.g. "stand" or "wave";
  // empty when he has no character.
  std::string MotionName(std::uint32_t id) const;

  // The local user's id: the session's, or 0 without one.
  std::uint32_t local_user_id() const;

  const CharacterManagerPtr& character_manager() const { return character_manager_; }
  const std::map<std::uint32_t, CharacterState>& states() const { return states_; }
  const TimerPtr& timer() const { return timer_; }
  const std::map<std::uint32_t, PlayerPtr>& players() const { return players_; }
  // The mouth shape of user `id`'s voice for his character (0: closed).
  void SetVoiceMouth(std::uint32_t id, wchar_t vowel, float open);

 private:
  void FireLogin(const PlayerPtr& player) const;
  void FireLogout(const PlayerPtr& player) const;
  void FireUpdate(const PlayerPtr& player) const;
  void SendPosition() const;
  // Each logged-in player's position record from where its character is shown.
  void StoreShownPositions();

  TimerPtr timer_;
  ManagerAccessorPtr manager_accessor_;
  std::map<std::uint32_t, PlayerPtr> players_;
  CharacterManagerPtr character_manager_;
  // Map nodes never move, so the characters' plain pointers stay valid.
  std::map<std::uint32_t, CharacterState> states_;
  // Made by CreateLocalCharacter; its model is the one its name tip sits on.
  std::weak_ptr<FieldPlayer> local_character_;
  // Logs out, forgets and no longer holds whoever is held.
  void ReleaseHeld();

  std::set<std::uint32_t> out_of_reach_;
  std::set<std::uint32_t> held_;
  std::chrono::steady_clock::time_point held_until_;
  // Who has sent a position since his login, and whether that is needed to
  // be shown (command 23 for id 0).
  std::set<std::uint32_t> placed_;
  bool hide_unplaced_ = false;
  int update_count_ = 0;
};
