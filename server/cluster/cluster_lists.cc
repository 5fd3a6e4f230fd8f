/*
 * Keeps Moderation's lists and the shared bucket in step in both directions. A change made here
 * enters through Share, which writes it to the bucket or parks it in pending_ and then publishes
 * it. A change from another front enters through OnMessage and Take, which drops what stamps_
 * already covers before Moderation applies the rest. Load merges bucket and local lists whenever
 * the link comes up, and hands its results to the same Share and Take. Until it succeeds loaded_
 * stays false, and Share parks list changes instead of writing them.
 */
#include "server/cluster/cluster_lists.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "network/text.h"

ClusterLists::ClusterLists(ClusterConnection& link, Moderation& moderation,
                           boost::asio::io_context& io_context, Applied applied)
    : link_(link), moderation_(moderation), applied_(std::move(applied)), retry_(io_context) {}

// The hook set in Start captures this, so it is replaced by an empty one before the object goes.
ClusterLists::~ClusterLists() { moderation_.SetShare({}); }

void ClusterLists::Start() {
  moderation_.SetShare([this](const Change& change) { Share(change); });
  link_.OnUp([this] {
    // Cleared first, so a change made before the merge is parked rather than written over a newer
    // entry.
    loaded_ = false;
    if (!Load()) ArmRetry();
  });
  link_.Subscribe(link_.Subject("lists"), [this](auto&, auto& data) { OnMessage(data); });
}

void ClusterLists::ArmRetry() {
  // Setting a new expiry cancels a wait still pending, so arming again replaces the earlier retry.
  retry_.expires_after(std::chrono::seconds(1));
  retry_.async_wait([this](const boost::system::error_code& error) {
    if (error || !link_.connected()) return;  // the next OnUp loads
    if (!Load()) ArmRetry();
  });
}

// Seal and Open must use the same string: a value copied under another key has another context and
// does not open.
std::string ClusterLists::Context(const std::string& key) const {
  return link_.Subject("lists." + key);
}

void ClusterLists::Share(const Change& change) {
  if (change.kind != Change::Kind::kKick) {
    uint64_t& known = stamps_[change.Key()];
    known = std::max(known, change.stamp);
    // After a failed write, later changes queue behind this one and the retried Load writes them
    // in order. If loaded_ was already false, a retry or the next OnUp brings the Load.
    if (!loaded_ || !Write(change)) {
      if (pending_.empty()) Logger::Error("List changes wait for NATS at %s", link_.url());
      pending_.push_back(change);
      if (loaded_) {
        loaded_ = false;
        ArmRetry();
      }
    }
  }
  link_.Publish(link_.Subject("lists"), change.Encode());
}

bool ClusterLists::Write(const Change& change) {
  kvStore* bucket = link_.lists_bucket();
  if (!bucket || !link_.connected()) return false;
  const std::string key = change.Key();
  const std::string value = link_.seal().Seal(Context(key), change.Encode());
  uint64_t revision = 0;
  return kvStore_Put(&revision, bucket, key.c_str(), value.data(),
                     static_cast<int>(value.size())) == NATS_OK;
}

std::optional<Moderation::Change> ClusterLists::Opened(const std::string& key,
                                                       const std::string& value) {
  const auto opened = link_.seal().Open(Context(key), value);
  auto change = opened ? Change::Decode(*opened) : std::nullopt;
  // The seal alone is not enough: the decoded change must also name the key it was stored under.
  if (!change || change->kind == Change::Kind::kKick || change->Key() != key) {
    if (refused_log_.Allow("bucket")) {
      Logger::Error("Refused the entry under %s in the list bucket: %s", LogText(key, 24),
                    opened ? "it is not the key's" : "not sealed with this world's key");
    }
    return std::nullopt;
  }
  return change;
}

bool ClusterLists::Load() {
  kvStore* bucket = link_.lists_bucket();
  if (!bucket || !link_.connected()) return false;
  const auto values = ClusterConnection::ReadAll(bucket);
  if (!values) {
    Logger::Error("Cannot read the list bucket on NATS at %s yet: retrying", link_.url());
    return false;
  }
  std::map<std::string, Change> world;
  const auto now = Moderation::Clock::now();
  for (const auto& value : *values) {
    auto change = Opened(value.key, value.value);
    if (!change) continue;
    // A mute or banishment whose time is up holds nowhere: the bucket need
    // not keep it.
    if (!change->lifted && change->until <= now) {
      kvStore_Delete(bucket, value.key.c_str());
      continue;
    }
    world.emplace(value.key, std::move(*change));
  }
  // What was changed here while the bucket was away goes first.
  std::vector<Change> pending = std::move(pending_);
  pending_.clear();
  for (size_t i = 0; i < pending.size(); ++i) {
    const Change& change = pending[i];
    const auto there = world.find(change.Key());
    // With stamps 5 and 9 pending for one key and 7 in the bucket, 5 is skipped and 9 is written.
    if (there != world.end() && there->second.stamp >= change.stamp) continue;
    if (!Write(change)) {
      // If the third of five fails, the third to the fifth stay pending; the first two are done
      // with.
      pending_.assign(pending.begin() + static_cast<std::ptrdiff_t>(i), pending.end());
      return false;
    }
    world[change.Key()] = change;
    link_.Publish(link_.Subject("lists"), change.Encode());
  }
  if (!pending.empty()) Logger::Info("Wrote the %d list changes made without NATS", pending.size());

  std::map<std::string, Change> here;
  for (Change& change : moderation_.Current()) here.emplace(change.Key(), std::move(change));
  // Set before the merge, because Share writes only when this is true. A write that fails below
  // clears it again, which the return value reports.
  loaded_ = true;
  std::vector<Change> take;
  for (const auto& [key, change] : world) {
    const auto local = here.find(key);
    if (local == here.end()) {
      if (!change.lifted) take.push_back(change);
      continue;
    }
    const Change& mine = local->second;
    // Equal content only raises the known stamp, so nothing is rewritten because of a file's date
    // alone.
    const bool same = !change.lifted && change.text == mine.text && change.until == mine.until;
    if (same) {
      uint64_t& known = stamps_[key];
      known = std::max({known, change.stamp, mine.stamp});
    } else if (change.stamp > mine.stamp) {
      take.push_back(change);
    } else {
      Share(mine);
    }
  }
  for (const auto& [key, mine] : here) {
    if (!world.count(key)) Share(mine);
  }
  Take(take);
  return loaded_;
}

void ClusterLists::OnMessage(const std::string& data) {
  const auto change = Change::Decode(data);
  if (!change) return;
  Take({*change});
}

void ClusterLists::Take(const std::vector<Change>& changes) {
  std::vector<Change> newer;
  for (const Change& change : changes) {
    if (change.kind != Change::Kind::kKick) {
      uint64_t& known = stamps_[change.Key()];
      // With 7 known, stamps 5 and 7 are dropped and 9 passes, becoming the known one. This also
      // stops a front's own message, since Share has recorded its stamp.
      if (change.stamp <= known) continue;
      known = change.stamp;
    }
    newer.push_back(change);
  }
  if (newer.empty()) return;
  const std::vector<Change> applied = moderation_.ApplyAll(newer);
  if (applied.empty()) return;
  // A front joining a world with long lists says so once.
  constexpr size_t kLinesAtMost = 20;
  if (applied.size() > kLinesAtMost) {
    Logger::Info("From the world: %d changes of the lists", applied.size());
  } else {
    for (const Change& change : applied) {
      if (change.kind == Change::Kind::kKick) continue;
      Logger::Info("From the world: %s%s", change.Key(), change.lifted ? " lifted" : "");
    }
  }
  applied_(applied);
}
