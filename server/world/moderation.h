// Who may be in the world: the access setting ("open" or "invite"), the
// allowed and banned users in their files in the server's folder, the keys
// banished for sending too much, and the mutes. Policy only: the command
// handler asks it at every login and before relaying a JSON message, the
// operator's commands and the server's banishments change it.
//
// banned_users.txt lines are "FINGERPRINT [UNTIL] [NAME]", UNTIL in the form
// 2026-12-26T03:00:00Z (UTC); without it the ban lasts until it is lifted.
// Banishments and mutes last until their time is up or the server stops.
//
// On a front of a world every change is handed to the world (SetShare) and
// the other fronts' changes come back through Apply, which writes a list's
// lines into this front's file, so the files of all fronts stay alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "network/header.h"
#include "server/net/key_bans.h"
#include "server/world/user_list.h"

class Moderation : public KeyBans {
 public:
  enum class Access { kOpen, kInvite };
  using Clock = std::chrono::system_clock;
  static constexpr const char* kAllowedFile = "allowed_users.txt";
  static constexpr const char* kBannedFile = "banned_users.txt";
  static constexpr const char* kBanishedText =
      "Your key sent more than this world allows and is refused for a while.";

  // One change of who may be in the world or be heard, as the fronts of a
  // world hand it on. A kick is no state: it only closes sessions.
  struct Change {
    enum class Kind : uint8_t { kBan = 1, kAllow = 2, kMute = 3, kBanish = 4, kKick = 5 };
    Kind kind = Kind::kBan;
    std::string fingerprint;  // 64 raw bytes
    bool lifted = false;
    std::string text;  // a list line's text after the fingerprint
    Clock::time_point until = Clock::time_point::max();  // mutes and banishments
    uint64_t stamp = 0;  // when it was made, microseconds UTC: the newer wins
    // What a bucket or message holds, and back; nothing for bytes that do not read.
    std::string Encode() const;
    static std::optional<Change> Decode(const std::string& bytes);
    // "ban.HEX": one key per kind and user.
    std::string Key() const;
  };
  static uint64_t StampNow();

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
  // Lifts a ban of the file and a banishment; false when there was neither.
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
  // Hands a kick on to the other fronts; here the caller closes the sessions.
  void Kick(const std::string& fingerprint);

  // KeyBans: the server's banishments are bans of this store.
  void Banish(const std::string& fingerprint, std::chrono::seconds duration) override;
  bool IsBanished(const std::string& fingerprint) override;

  // Every change made here from now on, for the other fronts.
  void SetShare(std::function<void(const Change&)> share) { share_ = std::move(share); }
  // Changes from other fronts, those of a list written to its file at once:
  // the ones that changed something here.
  std::vector<Change> ApplyAll(const std::vector<Change>& changes);
  bool Apply(const Change& change) { return !ApplyAll({change}).empty(); }
  // Everything in force, a list's lines stamped with their file's time.
  std::vector<Change> Current();

  // 2026-12-26T03:00:00Z, or "until lifted" for time_point::max().
  static std::string TimeText(Clock::time_point time);

 private:
  struct Timed {
    Clock::time_point until;
    uint64_t stamp = 0;
  };
  UserList& ListOf(Change::Kind kind) { return kind == Change::Kind::kBan ? banned_ : allowed_; }
  void Share(Change change);
  // Hands on what the files hold now that differs from what was handed on
  // or applied last (edits by hand and through qln-admin alike).
  void ShareFileChanges();
  // Whether an unexpired entry is in `entries`, erasing an expired one.
  static bool Holds(std::map<std::string, Timed>& entries, const std::string& fingerprint);

  Access access_;
  UserList allowed_;
  UserList banned_;
  std::map<std::string, Timed> mutes_;
  std::map<std::string, Timed> banished_;
  bool unenforced_ = false;
  std::function<void(const Change&)> share_;
  // The lines as last handed on or applied, by kind and fingerprint.
  std::map<std::pair<Change::Kind, std::string>, std::string> shared_;
};
