// The world qln-script runs one card in: the client's own card, command,
// roster and world code (the town stage with the own character) with no
// server behind them. What the card sends is printed as "SEND <text>", what
// becomes of the own character as "MOTION", "MODEL" and "ESCAPE" lines;
// logins, logouts, messages, typed text, function keys and clicks are played
// to it at given times of a clock that runs in real time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/cards/card.h"

class CardManager;
class CommandManager;
class PlayerManager;
class AccountManager;
class WorldManager;

// One scripted happening, `at` seconds after the card's script has run.
struct WorldEvent {
  enum Kind { kLogin, kLogout, kReceive, kType, kKey, kClick };
  Kind kind = kLogin;
  double at = 0;
  std::uint32_t id = 0;
  std::string text;  // name, message, typed text, key name or label text
};

class CardWorld {
 public:
  // `scripts` relative to `directory`; the card is made and its libraries
  // run, but not its scripts.
  CardWorld(const std::string& directory, const CardMetadata& metadata,
            const std::vector<std::string>& scripts, const std::string& library_dir);
  ~CardWorld();
  CardWorld(const CardWorld&) = delete;
  CardWorld& operator=(const CardWorld&) = delete;

  // The own user (Account.id, Player.me()), in the roster before the
  // script runs.
  void SetMe(std::uint32_t id, const std::string& name);
  // Users in the roster before the script runs (no login handler sees them).
  void AddPlayer(std::uint32_t id, const std::string& name);
  void Login(std::uint32_t id, const std::string& name);
  void Logout(std::uint32_t id);
  // A message from user `id` with the server's info JSON.
  void Receive(std::uint32_t id, const std::string& text);
  void Type(const std::string& text);
  // "F1" ... "F12"; false for another name.
  bool PressKey(const std::string& name);
  // The onclick of the first label, in tree order, showing `text`.
  void Click(const std::string& text);
  void Apply(const WorldEvent& event);

  // Runs the card's scripts.
  void Run();
  // One frame: the roster and the world, work queued for the main thread,
  // the board, storage saving; then what changed of the own character.
  void Update();
  bool TimersPending();
  // Every widget below the board, one per line, indented by depth.
  std::string DescribeBoard();
  // Runs Card.onClose and saves the storage.
  void Close();
  // Any failed script, handler or timer so far (onClose included).
  bool failed() const;

 private:
  void ReportOwnCharacter(bool print);

  std::shared_ptr<ManagerAccessor> accessor_;
  std::shared_ptr<CommandManager> command_manager_;
  std::shared_ptr<PlayerManager> player_manager_;
  std::shared_ptr<AccountManager> account_manager_;
  std::shared_ptr<WorldManager> world_manager_;
  std::shared_ptr<CardManager> card_manager_;
  CardPtr card_;
  std::uint32_t revision_ = 0;
  std::uint32_t me_ = 0;
  // The own character as last reported.
  std::string motion_, model_;
  int placements_ = 0;
  std::atomic<bool> handler_failed_{false};
  bool failed_before_close_ = false;
};

// The board's tree as text: kind, drawn rectangle, then what each kind shows.
std::string DescribeWidgetTree(const class UIBase& widget, int depth = 0);
