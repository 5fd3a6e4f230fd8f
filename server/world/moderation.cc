#include "server/world/moderation.h"

#include <ctime>
#include <utility>

#include "network/logger.h"
#include "network/text.h"

namespace {

constexpr char kTimeFormat[] = "%Y-%m-%dT%H:%M:%SZ";
constexpr size_t kTimeLength = 20;

// The end of a ban from its line's text: the first word when it is a time.
std::optional<Moderation::Clock::time_point> BanEnd(const std::string& text) {
  const std::string word = text.substr(0, text.find_first_of(" \t"));
  if (word.size() != kTimeLength) return std::nullopt;
  std::tm utc{};
  const char* end = ::strptime(word.c_str(), kTimeFormat, &utc);
  if (!end || *end != '\0') return std::nullopt;
  const std::time_t seconds = ::timegm(&utc);
  // The clock ends in 2262; a ban beyond that lasts as long as it can.
  if (seconds >= Moderation::Clock::to_time_t(Moderation::Clock::time_point::max()) - 1) {
    return Moderation::Clock::time_point::max() - std::chrono::seconds(1);
  }
  return Moderation::Clock::from_time_t(seconds);
}

}  // namespace

std::optional<Moderation::Access> Moderation::ParseAccess(const std::string& text) {
  if (text == "open") return Access::kOpen;
  if (text == "invite") return Access::kInvite;
  return std::nullopt;
}

Moderation::Moderation(Access access, const std::filesystem::path& dir)
    : access_(access), allowed_(dir / kAllowedFile), banned_(dir / kBannedFile) {
  allowed_.Refresh();
  banned_.Refresh();
}

bool Moderation::Refresh() {
  const bool allowed = allowed_.Refresh();
  const bool banned = banned_.Refresh();
  if (allowed && access_ == Access::kInvite) {
    Logger::Info("%s changed: %d users", kAllowedFile, allowed_.entries().size());
  }
  if (banned) Logger::Info("%s changed: %d users", kBannedFile, banned_.entries().size());
  unenforced_ = unenforced_ || allowed || banned;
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

std::optional<Moderation::Refusal> Moderation::RefusalFor(const std::string& fingerprint) {
  Refresh();
  if (const auto until = BannedUntil(fingerprint)) {
    std::string text = "You are banned from this world";
    if (*until != Clock::time_point::max()) text += " until " + TimeText(*until);
    return Refusal{network::kReasonBanned, text + "."};
  }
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
    text = TimeText(until) + (name.empty() ? "" : " " + name);
  }
  banned_.Set(fingerprint, text);
  return until;
}

bool Moderation::Unban(const std::string& fingerprint) { return banned_.Remove(fingerprint); }

void Moderation::Allow(const std::string& fingerprint, const std::string& name) {
  allowed_.Set(fingerprint, name);
}

bool Moderation::Deny(const std::string& fingerprint) { return allowed_.Remove(fingerprint); }

void Moderation::Mute(const std::string& fingerprint, int minutes) {
  mutes_[fingerprint] = minutes > 0 ? Clock::now() + std::chrono::minutes(minutes)
                                    : Clock::time_point::max();
}

bool Moderation::Unmute(const std::string& fingerprint) {
  const bool was = IsMuted(fingerprint);
  mutes_.erase(fingerprint);
  return was;
}

bool Moderation::IsMuted(const std::string& fingerprint) {
  const auto found = mutes_.find(fingerprint);
  if (found == mutes_.end()) return false;
  if (found->second > Clock::now()) return true;
  mutes_.erase(found);
  return false;
}
