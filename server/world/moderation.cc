/*
 * Decides whether a key is refused or muted, from two list files and two in-memory maps of timed
 * entries, and turns local changes into Change records for the share callback. Local edits of a
 * list go to its file first; ShareFileChanges then compares the file with shared_, the lines last
 * handed on or applied, and shares the difference. ApplyAll works the other way: it takes in
 * changes made elsewhere and records them in shared_ so that they are not sent out again. List
 * changes set unenforced_, which stays set until TakeUnenforced reads it.
 */
#include "server/world/moderation.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "network/command.h"
#include "network/logger.h"
#include "network/text.h"

namespace {

constexpr char kTimeFormat[] = "%Y-%m-%dT%H:%M:%SZ";
// The length of 2026-12-26T03:00:00Z. strptime also accepts unpadded numbers, so the length check
// in BanEnd is what demands the full form.
constexpr size_t kTimeLength = 20;

// The end of a ban from its line's text: the first word when it is a time.
std::optional<Moderation::Clock::time_point> BanEnd(const std::string& text) {
  // Without a blank, find_first_of gives npos and the whole text is the word. A word that is no
  // time yields nothing, which BannedUntil reads as a ban without end.
  const std::string word = text.substr(0, text.find_first_of(" \t"));
  if (word.size() != kTimeLength) return std::nullopt;
  std::tm utc{};
  const char* end = ::strptime(word.c_str(), kTimeFormat, &utc);
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the end by the local time zone.
  const std::time_t seconds = ::timegm(&utc);
  // The clock ends in 2262; a ban beyond that lasts as long as it can.
  if (seconds >= Moderation::Clock::to_time_t(Moderation::Clock::time_point::max()) - 1) {
    // One second short of max(), because max() itself stands for a ban without end.
    return Moderation::Clock::time_point::max() - std::chrono::seconds(1);
  }
  return Moderation::Clock::from_time_t(seconds);
}

// Written for time_point::max(). Decode needs no test for it, since it lies above the last time it
// converts.
constexpr uint64_t kForever = ~uint64_t{0};

void AppendU64(std::string& out, uint64_t value) {
  network::AppendU32(out, static_cast<uint32_t>(value >> 32));
  network::AppendU32(out, static_cast<uint32_t>(value));
}

// The high half is read in a statement of its own: within one expression the two reads could run
// in either order and swap the halves.
uint64_t TakeU64(std::string_view& in) {
  const uint64_t high = network::TakeU32(in);
  return high << 32 | network::TakeU32(in);
}

}  // namespace

uint64_t Moderation::StampNow() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   Clock::now().time_since_epoch())
                                   .count());
}

// The order of the fields must match Decode. The end is written in whole seconds, and one before
// 1970 becomes 0, since a negative number cast to unsigned would read back as a far end.
std::string Moderation::Change::Encode() const {
  std::string out;
  network::AppendU8(out, static_cast<uint8_t>(kind));
  network::AppendU8(out, lifted ? 1 : 0);
  network::AppendString(out, fingerprint);
  AppendU64(out, stamp);
  AppendU64(out, until == Clock::time_point::max()
                     ? kForever
                     : static_cast<uint64_t>(std::max<std::time_t>(0, Clock::to_time_t(until))));
  network::AppendString(out, text);
  return out;
}

// Returns nothing if the bytes end early, name an unknown kind, leave a rest, or hold a
// fingerprint that is not 64 bytes or a text with a line break.
std::optional<Moderation::Change> Moderation::Change::Decode(const std::string& bytes) {
  std::string_view in = bytes;
  Change change;
  try {
    const uint8_t kind = network::TakeU8(in);
    // Checked before the cast because Key uses the kind as an index into its names.
    if (kind < static_cast<uint8_t>(Kind::kBan) || kind > static_cast<uint8_t>(Kind::kKick)) {
      return std::nullopt;
    }
    change.kind = static_cast<Kind>(kind);
    change.lifted = network::TakeU8(in) != 0;
    change.fingerprint = network::TakeString(in);
    change.stamp = TakeU64(in);
    const uint64_t until = TakeU64(in);
    // Far ends last as long as the clock can tell.
    const uint64_t last = static_cast<uint64_t>(
        Clock::to_time_t(Clock::time_point::max() - std::chrono::hours(24)));
    // from_time_t scales seconds up to the clock's finer ticks, which would overflow for ends past
    // its range.
    change.until = until >= last ? Clock::time_point::max()
                                 : Clock::from_time_t(static_cast<std::time_t>(until));
    change.text = network::TakeString(in);
  } catch (const network::MalformedBody&) {
    return std::nullopt;
  }
  if (!in.empty() || change.fingerprint.size() != 64) return std::nullopt;
  // A line's text is one line of the file.
  if (change.text.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return change;
}

// The names are indexed by the enum's values, which start at 1, hence the empty first one. A mute
// has value 3 and gives "mute." and the hex fingerprint. New kinds must extend the array.
std::string Moderation::Change::Key() const {
  static const char* const kNames[] = {"", "ban", "allow", "mute", "banish", "kick"};
  return std::string(kNames[static_cast<int>(kind)]) + "." + HexEncode(fingerprint);
}

std::optional<Moderation::Access> Moderation::ParseAccess(const std::string& text) {
  if (text == "open") return Access::kOpen;
  if (text == "invite") return Access::kInvite;
  return std::nullopt;
}

Moderation::Moderation(Access access, const std::filesystem::path& dir)
    : access_(access), allowed_(dir / kAllowedFile), banned_(dir / kBannedFile) {
  allowed_.Refresh();
  banned_.Refresh();
  ShareFileChanges();  // nobody to share with yet: only what is handed on later
}

// Both lists are read before the results are combined, so a change in one never keeps the other
// from being read.
bool Moderation::Refresh() {
  const bool allowed = allowed_.Refresh();
  const bool banned = banned_.Refresh();
  if (allowed && access_ == Access::kInvite) {
    Logger::Info("%s changed: %d users", kAllowedFile, allowed_.entries().size());
  }
  if (banned) Logger::Info("%s changed: %d users", kBannedFile, banned_.entries().size());
  unenforced_ = unenforced_ || allowed || banned;
  if (allowed || banned) ShareFileChanges();
  return allowed || banned;
}

bool Moderation::TakeUnenforced() { return std::exchange(unenforced_, false); }

std::string Moderation::TimeText(Clock::time_point time) {
  if (time == Clock::time_point::max()) return "until lifted";
  const std::time_t seconds = Clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, kTimeFormat, &utc);
  return text;
}

// A line whose end has passed counts as no ban although it is still in the file. A line without a
// readable end gives max().
std::optional<Moderation::Clock::time_point> Moderation::BannedUntil(
    const std::string& fingerprint) {
  const UserList::Entry* entry = banned_.Find(fingerprint);
  if (!entry) return std::nullopt;
  const auto end = BanEnd(entry->text);
  if (!end) return Clock::time_point::max();
  if (*end <= Clock::now()) return std::nullopt;
  return end;
}

size_t Moderation::allowed_count() const { return allowed_.entries().size(); }
size_t Moderation::banned_count() const { return banned_.entries().size(); }

bool Moderation::IsAllowed(const std::string& fingerprint) {
  return access_ == Access::kOpen || allowed_.Find(fingerprint) != nullptr;
}

// The order decides which reason the user sees: a ban in the file, then a banishment, then a
// missing invitation. A banned key is therefore refused even if it is on the allowed list.
std::optional<Moderation::Refusal> Moderation::RefusalFor(const std::string& fingerprint) {
  Refresh();
  if (const auto until = BannedUntil(fingerprint)) {
    std::string text = "You are banned from this world";
    if (*until != Clock::time_point::max()) text += " until " + TimeText(*until);
    return Refusal{network::kReasonBanned, text + "."};
  }
  if (IsBanished(fingerprint)) return Refusal{network::kReasonBanned, kBanishedText};
  if (!IsAllowed(fingerprint)) {
    return Refusal{network::kReasonNotInvited,
                   "This world is private. Ask its operator to add your key: " +
                       HexEncode(fingerprint)};
  }
  return std::nullopt;
}

Moderation::Clock::time_point Moderation::Ban(const std::string& fingerprint, int minutes,
                                              const std::string& name) {
  Clock::time_point until = Clock::time_point::max();
  std::string text = name;
  if (minutes > 0) {
    // Whole seconds, as the file keeps them.
    until = Clock::from_time_t(Clock::to_time_t(Clock::now()) + std::time_t{minutes} * 60);
    // The time has to come first, since BanEnd looks only at the first word of the text.
    text = TimeText(until) + (name.empty() ? "" : " " + name);
  }
  // If the write throws, ShareFileChanges is not reached and the ban is not handed on.
  banned_.Set(fingerprint, text);
  ShareFileChanges();
  return until;
}

// The banishment lives only in memory, so its lifting is shared directly; the removed line is
// found and shared by ShareFileChanges.
bool Moderation::Unban(const std::string& fingerprint) {
  const bool banished = IsBanished(fingerprint);
  if (banished) {
    banished_.erase(fingerprint);
    Share({Change::Kind::kBanish, fingerprint, true});
  }
  const bool listed = banned_.Remove(fingerprint);
  ShareFileChanges();
  return listed || banished;
}

void Moderation::Allow(const std::string& fingerprint, const std::string& name) {
  allowed_.Set(fingerprint, name);
  ShareFileChanges();
}

bool Moderation::Deny(const std::string& fingerprint) {
  const bool listed = allowed_.Remove(fingerprint);
  ShareFileChanges();
  return listed;
}

void Moderation::Mute(const std::string& fingerprint, int minutes) {
  // Zero or fewer minutes mute until lifted. The map and the shared change carry the same stamp,
  // so Current later reports the mute with the stamp it was first shared with.
  const Timed mute{minutes > 0 ? Clock::now() + std::chrono::minutes(minutes)
                               : Clock::time_point::max(),
                   StampNow()};
  mutes_[fingerprint] = mute;
  Share({Change::Kind::kMute, fingerprint, false, {}, mute.until, mute.stamp});
}

bool Moderation::Unmute(const std::string& fingerprint) {
  // Asked before the erase: a mute that has already run out counts as none and no lifting is
  // shared.
  const bool was = IsMuted(fingerprint);
  mutes_.erase(fingerprint);
  if (was) Share({Change::Kind::kMute, fingerprint, true});
  return was;
}

// Entries are not cleared by a timer; an expired one stays in the map until it is looked up here
// or replaced. An end equal to the current time counts as expired.
bool Moderation::Holds(std::map<std::string, Timed>& entries, const std::string& fingerprint) {
  const auto found = entries.find(fingerprint);
  if (found == entries.end()) return false;
  if (found->second.until > Clock::now()) return true;
  entries.erase(found);
  return false;
}

bool Moderation::IsMuted(const std::string& fingerprint) { return Holds(mutes_, fingerprint); }

void Moderation::Kick(const std::string& fingerprint) {
  Share({Change::Kind::kKick, fingerprint});
}

void Moderation::Banish(const std::string& fingerprint, std::chrono::seconds duration) {
  const Timed ban{Clock::now() + duration, StampNow()};
  banished_[fingerprint] = ban;
  Share({Change::Kind::kBanish, fingerprint, false, {}, ban.until, ban.stamp});
}

bool Moderation::IsBanished(const std::string& fingerprint) {
  return Holds(banished_, fingerprint);
}

// A stamp of 0 means not set, so callers may leave it out and get the current time.
void Moderation::Share(Change change) {
  if (change.stamp == 0) change.stamp = StampNow();
  if (share_) share_(change);
}

// Per list, lifts what is gone, then shares what is new or has another text. If shared_ holds A
// "x" and B "y" and the file now holds A "z" and C, it shares B lifted, A with "z", and C. A
// second call without a change in between shares nothing.
void Moderation::ShareFileChanges() {
  for (const Change::Kind kind : {Change::Kind::kBan, Change::Kind::kAllow}) {
    std::map<std::string, std::string> now;
    for (const auto& entry : ListOf(kind).entries()) now.emplace(entry.fingerprint, entry.text);
    // The empty string sorts before every fingerprint, so this starts at the first entry of the
    // kind. The loop header does not advance, because erase returns the next entry itself.
    for (auto it = shared_.lower_bound({kind, std::string()});
         it != shared_.end() && it->first.first == kind;) {
      if (now.count(it->first.second)) {
        ++it;
        continue;
      }
      Share({kind, it->first.second, true});
      it = shared_.erase(it);
    }
    for (const auto& [fingerprint, text] : now) {
      auto [at, added] = shared_.try_emplace({kind, fingerprint}, text);
      if (!added && at->second == text) continue;
      at->second = text;
      // The end of a ban travels inside the text; the until field keeps its default.
      Share({kind, fingerprint, false, text});
    }
  }
}

// Mutes, banishments and kicks are handled at once, while list changes are gathered so that each
// file gets a single Update. The result therefore holds the list changes last, not in the order
// they came in.
std::vector<Moderation::Change> Moderation::ApplyAll(const std::vector<Change>& changes) {
  std::vector<Change> applied;
  std::map<Change::Kind, std::vector<const Change*>> listed;
  for (const Change& change : changes) {
    switch (change.kind) {
      case Change::Kind::kBan:
      case Change::Kind::kAllow: {
        const UserList::Entry* entry = ListOf(change.kind).Find(change.fingerprint);
        // Skips a lifting of a line that is not there and a line that already has this text, so
        // neither causes a write or is returned.
        if (change.lifted ? !entry : entry && entry->text == change.text) break;
        listed[change.kind].push_back(&change);
        break;
      }
      case Change::Kind::kMute:
      case Change::Kind::kBanish: {
        auto& entries = change.kind == Change::Kind::kMute ? mutes_ : banished_;
        if (change.lifted) {
          if (entries.erase(change.fingerprint) > 0) applied.push_back(change);
        } else if (change.until > Clock::now()) {
          entries[change.fingerprint] = Timed{change.until, change.stamp};
          applied.push_back(change);
        }
        break;
      }
      case Change::Kind::kKick:
        applied.push_back(change);
        break;
    }
  }
  for (const auto& [kind, list_changes] : listed) {
    std::vector<UserList::Edit> edits;
    for (const Change* change : list_changes) {
      edits.emplace_back(change->fingerprint,
                         change->lifted ? std::nullopt : std::optional<std::string>(change->text));
    }
    try {
      ListOf(kind).Update(edits);
    } catch (const std::runtime_error& e) {
      // Nothing changed here, so nothing is handed back either.
      Logger::Error("Cannot take %d changes of %s from the world: %s", edits.size(),
                    ListOf(kind).path().filename().string(), e.what());
      // Only this list is given up; the other one is still written.
      continue;
    }
    // shared_ must be brought up to date before ShareFileChanges runs below, or these changes
    // would go out again as if made here.
    for (const Change* change : list_changes) {
      if (change->lifted) {
        shared_.erase({kind, change->fingerprint});
      } else {
        shared_[{kind, change->fingerprint}] = change->text;
      }
      applied.push_back(*change);
    }
  }
  // Edits by hand that the writes above found are this front's own.
  if (!listed.empty()) ShareFileChanges();
  if (!applied.empty()) unenforced_ = true;
  return applied;
}

std::vector<Moderation::Change> Moderation::Current() {
  Refresh();
  std::vector<Change> current;
  for (const Change::Kind kind : {Change::Kind::kBan, Change::Kind::kAllow}) {
    // Lines carry no time of their own, so all lines of a list get the same stamp.
    const uint64_t stamp = ListOf(kind).modified();
    for (const auto& entry : ListOf(kind).entries()) {
      current.push_back({kind, entry.fingerprint, false, entry.text, Clock::time_point::max(),
                         stamp});
    }
  }
  const Clock::time_point now = Clock::now();
  for (const Change::Kind kind : {Change::Kind::kMute, Change::Kind::kBanish}) {
    for (const auto& [fingerprint, timed] : kind == Change::Kind::kMute ? mutes_ : banished_) {
      // Expired entries are passed over here but not erased; Holds does that.
      if (timed.until > now) current.push_back({kind, fingerprint, false, {}, timed.until, timed.stamp});
    }
  }
  return current;
}
