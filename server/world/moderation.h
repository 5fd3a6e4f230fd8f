// Who may be in the world: the access setting ("open" or "invite"), the
// allowed and banned users in their files in the server's folder, and the
// mutes. Policy only: the command handler asks it at every login and before
// relaying a JSON message, the operator's commands change it.
//
// banned_users.txt lines are "FINGERPRINT [UNTIL] [NAME]", UNTIL in the form
// 2026-12-26T03:00:00Z (UTC); without it the ban lasts until it is lifted.
// Mutes last until their time is up or the server stops.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "network/header.h"
#include "server/world/user_list.h"

class Moderation {
 public:
  enum class Access { kOpen, kInvite };
  using Clock = std::chrono::system_clock;
  static constexpr const char* kAllowedFile = "allowed_users.txt";
  static constexpr const char* kBannedFile = "banned_users.txt";

  // "open" or "invite"; nothing for any other text.
  static std::optional<Access> ParseAccess(const std::string& text);

  explicit Moderation(Access access, const std::filesystem::path& dir = ".");

  Access access() const { return access_; }
  size_t allowed_count() const;
  size_t banned_count() const;
  // Reads the files again where they changed on disk; true when one did.
  bool Refresh();
  // Whether a list changed since the last call, whoever read the change
  // (a login reads the files too): the users in the world must then be
  // checked against them again.
  bool TakeUnenforced();

  struct Refusal {
    network::ReasonCode code;
    std::string text;  // for the user
  };
  // Why the key may not be in the world now, or nothing. Reads changed files first.
  std::optional<Refusal> RefusalFor(const std::string& fingerprint);

  // `minutes` 0 bans until the ban is lifted. Returns the ban's end
  // (Clock::time_point::max() for none). Throws std::runtime_error when the
  // file cannot be written.
  Clock::time_point Ban(const std::string& fingerprint, int minutes, const std::string& name);
  bool Unban(const std::string& fingerprint);
  void Allow(const std::string& fingerprint, const std::string& name);
  bool Deny(const std::string& fingerprint);
  // Ends when the ban ends; nothing for a key that is not banned now.
  std::optional<Clock::time_point> BannedUntil(const std::string& fingerprint);
  bool IsAllowed(const std::string& fingerprint);

  void Mute(const std::string& fingerprint, int minutes);
  bool IsMuted(const std::string& fingerprint);
  // False when the key was not muted.
  bool Unmute(const std::string& fingerprint);

  // 2026-12-26T03:00:00Z, or "until lifted" for time_point::max().
  static std::string TimeText(Clock::time_point time);

 private:
  Access access_;
  UserList allowed_;
  UserList banned_;
  std::map<std::string, Clock::time_point> mutes_;
  bool unenforced_ = false;
};
