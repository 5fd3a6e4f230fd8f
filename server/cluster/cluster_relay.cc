/*
 * Carries this front's logins, accounts, JSON commands, positions and voice to the other fronts,
 * and hands theirs to World. Local events enter through the WorldRelay overrides and are
 * published; incoming messages reach the subscribed handlers, which settle who is where before
 * telling World. Three maps hold that state: fronts_ has each front's users, remote_ the front
 * that currently holds a user, and logins_ the login times used when two fronts claim him. A timer
 * publishes the heartbeat and logs out users whose front fell silent. Positions are batched, and
 * the other publishing paths flush them first to keep the order.
 */
#include "server/cluster/cluster_relay.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "network/command.h"
#include "network/header.h"
#include "network/logger.h"

ClusterRelay::ClusterRelay(ClusterConnection& link, ClusterAccountStore& accounts, World& world,
                           boost::asio::io_context& io_context)
    : link_(link),
      accounts_(accounts),
      world_(world),
      interest_radius_(world.interest_radius()),
      timer_(io_context),
      io_context_(io_context) {
  world.SetRelay(*this);
}

void ClusterRelay::Start() {
  // Both handlers are in place before the link starts, so its first connection is not missed.
  link_.OnUp([this] { OnUp(); });
  link_.OnDown([this] {
    // Only the view is hidden: fronts_ and remote_ stay, so a front heard again keeps its users
    // and one that is not is timed out by Tick.
    rejoined_ = false;
    world_.HideRemoteUsers();
  });
  link_.Start();
  link_.Subscribe(link_.Subject("presence"), [this](auto&, auto& data) { OnPresence(data); });
  link_.Subscribe(link_.Subject("account"), [this](auto&, auto& data) { OnAccount(data); });
  link_.Subscribe(link_.Subject("json"), [this](auto&, auto& data) { OnJson(data); });
  // With a radius, no position or voice subject is taken here; Follow subscribes to cells as users
  // move.
  if (interest_radius_ == 0) {
    link_.Subscribe(link_.Subject("pos"),
                    [this](auto& subject, auto& data) { OnPosition(subject, data); });
    link_.Subscribe(link_.Subject("voice"), [this](auto&, auto& data) { OnVoice(data); });
  }
  ArmTick();
}

void ClusterRelay::ArmTick() {
  timer_.expires_after(kHeartbeatEvery);
  timer_.async_wait([this](const boost::system::error_code& error) {
    if (error) return;
    // An exception leaving this handler would skip ArmTick and end the heartbeat for good.
    try {
      Tick();
    } catch (const std::exception& e) {
      Logger::Error("%s in the cluster heartbeat", e.what());
    }
    ArmTick();
  });
}

void ClusterRelay::OnUp() {
  up_since_ = Clock::now();
  // Nobody could be heard while we were away: everyone gets the full time.
  for (auto& [name, front] : fronts_) front.heard = up_since_;
  Rejoin();
}

void ClusterRelay::Rejoin() {
  const auto changed = accounts_.Rejoin();
  // No value means the attempt failed, while an empty list is a success with nothing to announce.
  if (!changed) return;  // the next heartbeat tries again
  rejoined_ = true;
  for (int32_t id : *changed) Announce(id);
  const std::vector<int32_t> local = world_.LocalUsers();
  for (int32_t id : local) {
    // Logged out by the others while we could not be heard.
    if (!accounts_.LoggedIn(id)) {
      accounts_.LogIn(id);
      Announce(id);
    }
  }
  // A hello lists the users as a heartbeat does, but the other fronts answer it at once with their
  // own lists.
  Publish(kHello, local);
}

void ClusterRelay::Tick() {
  link_.Tick();
  if (!link_.connected()) return;
  if (!rejoined_ || accounts_.pending() > 0) Rejoin();
  // Our users are here even while the accounts cannot be read (JetStream
  // settling after a failover, say): others must not log them out.
  Publish(kHeartbeat, world_.LocalUsers());
  // Without a rejoin the accounts here may be out of date, so nobody is logged out on their word.
  if (!rejoined_) return;

  const Clock::time_point now = Clock::now();
  for (auto it = fronts_.begin(); it != fronts_.end();) {
    // A front last heard 7 s ago stays; at 8 s it is removed.
    if (now - it->second.heard < kSilence) {
      ++it;
      continue;
    }
    // Name and users are copied because erase destroys the entry they belong to.
    const std::string name = it->first;
    const std::vector<int32_t> users(it->second.users.begin(), it->second.users.end());
    it = fronts_.erase(it);
    for (int32_t id : users) {
      // He may have moved to another front since, so only a claim that still names the silent one
      // is dropped.
      if (const auto found = remote_.find(id); found != remote_.end() && found->second == name) {
        remote_.erase(found);
        world_.Forget(id);
      }
    }
    Logger::Info("Front %s silent for %d s: its %d users are logged out", name,
                 static_cast<int>(kSilence.count()), users.size());
    LogOutStale(users, "silent front");
  }

  // Logged in by a front that died before anyone heard of it, or before the
  // whole world was restarted.
  if (now - up_since_ < kSilence) return;
  std::vector<int32_t> stale;
  std::map<int32_t, Clock::time_point> unclaimed;
  for (int32_t id : accounts_.LoggedInUsers()) {
    if (world_.HasLocalUser(id) || remote_.count(id)) continue;
    const auto since = unclaimed_since_.find(id);
    // The wait runs from the first tick that finds him on no front: found at second 20, he is
    // logged out at 28. Rebuilding the map each time forgets those who were claimed or logged out
    // meanwhile.
    const Clock::time_point first = since == unclaimed_since_.end() ? now : since->second;
    if (now - first >= kSilence) {
      stale.push_back(id);
    } else {
      unclaimed[id] = first;
    }
  }
  unclaimed_since_ = std::move(unclaimed);
  if (!stale.empty()) LogOutStale(stale, "on no front");
}

void ClusterRelay::LogOutStale(const std::vector<int32_t>& ids, const char* why) {
  for (int32_t id : ids) {
    // Users of a silent front may by now be here or on another front, and those keep their login.
    if (world_.HasLocalUser(id) || remote_.count(id) || !accounts_.LoggedIn(id)) continue;
    accounts_.LogOut(id);
    Logger::Info("Logout User: %d (%s)", id, why);
    Announce(id);
  }
}

void ClusterRelay::Announce(int32_t id) {
  world_.Announce(id);
  PublishAccount(id);
}

// The layout is kind, sending front, count and ids; a login adds one 64-bit time per id after all
// the ids, high half first. OnPresence must read in this same order.
void ClusterRelay::Publish(Kind kind, const std::vector<int32_t>& ids) {
  FlushPositions();  // what went before goes out before
  std::string data;
  network::AppendU8(data, kind);
  network::AppendString(data, link_.front());
  network::AppendU32(data, static_cast<uint32_t>(ids.size()));
  for (int32_t id : ids) network::AppendU32(data, static_cast<uint32_t>(id));
  if (kind == kLogin) {
    for (int32_t id : ids) {
      // A login without a recorded time is sent as 0, which loses to any real one.
      const uint64_t at = logins_.count(id) ? logins_[id] : 0;
      network::AppendU32(data, static_cast<uint32_t>(at >> 32));
      network::AppendU32(data, static_cast<uint32_t>(at));
    }
  }
  link_.Publish(link_.Subject("presence"), data);
}

bool ClusterRelay::NewerHere(int32_t id, uint64_t at, const std::string& front) const {
  const auto here = logins_.find(id);
  if (here == logins_.end()) return false;
  // Both fronts weigh the same two logins alike, so exactly one keeps him.
  return std::make_pair(here->second, link_.front()) > std::make_pair(at, front);
}

void ClusterRelay::PublishAccount(int32_t id) {
  FlushPositions();  // what went before goes out before
  uint64_t sequence = 0;
  const std::string record = accounts_.Record(id, sequence);
  if (record.empty() || sequence == 0) return;
  std::string data;
  // The sequence goes in two halves, high first, so 0x100000002 is sent as 1 and 2; OnAccount
  // joins them again.
  network::AppendU32(data, static_cast<uint32_t>(sequence >> 32));
  network::AppendU32(data, static_cast<uint32_t>(sequence));
  data += record;
  link_.Publish(link_.Subject("account"), data);
}

void ClusterRelay::LoggedIn(int32_t id) {
  // Wall-clock time, because other fronts compare it with theirs and a steady clock has no epoch
  // shared between machines.
  logins_[id] = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  remote_.erase(id);
  unclaimed_since_.erase(id);
  Publish(kLogin, {id});
}

void ClusterRelay::LoggedOut(int32_t id) {
  logins_.erase(id);
  Publish(kLogout, {id});
  PublishAccount(id);
  Follow(interest_.Remove(id));
}

void ClusterRelay::RevisionChanged(int32_t id) { PublishAccount(id); }

void ClusterRelay::Json(const network::Command& json) {
  FlushPositions();  // what went before goes out before
  link_.Publish(link_.Subject("json"), json.body);
}

void ClusterRelay::Claim(const std::string& front, int32_t id) {
  fronts_[front].users.insert(id);
  // This overwrites an earlier claim, but the former front's own set may still name him. Hence the
  // checks against remote_ before a user is dropped for a front.
  remote_[id] = front;
  unclaimed_since_.erase(id);
}

void ClusterRelay::Unclaim(const std::string& front, int32_t id) {
  fronts_[front].users.erase(id);
  // A late logout from his former front must not remove the claim of the front that holds him now.
  if (const auto found = remote_.find(id); found != remote_.end() && found->second == front) {
    remote_.erase(found);
    if (!world_.HasLocalUser(id)) world_.Forget(id);
  }
}

void ClusterRelay::OnPresence(const std::string& data) {
  uint8_t kind = 0;
  std::string front;
  std::vector<int32_t> ids;
  std::vector<uint64_t> stamps;  // of each login
  try {
    std::string_view rest = data;
    kind = network::TakeU8(rest);
    front = network::TakeString(rest);
    const uint32_t count = network::TakeU32(rest);
    // Each id takes 4 bytes, so with 40 bytes left a count above 10 is refused before anything is
    // read.
    if (count > rest.size() / 4) return;
    for (uint32_t i = 0; i < count; ++i) ids.push_back(static_cast<int32_t>(network::TakeU32(rest)));
    if (kind == kLogin) {
      for (uint32_t i = 0; i < count; ++i) {
        const uint64_t high = network::TakeU32(rest);
        stamps.push_back(high << 32 | network::TakeU32(rest));
      }
    }
  } catch (const network::MalformedBody&) {
    return;
  }
  if (front.empty() || front == link_.front()) return;
  Front& sender = fronts_[front];
  // Any presence message counts as a sign of life, not just a heartbeat.
  sender.heard = Clock::now();
  switch (kind) {
    case kLogin:
      for (size_t i = 0; i < ids.size(); ++i) {
        const int32_t id = ids[i];
        if (world_.HasLocalUser(id)) {
          // Logins at once on two fronts: the later one holds him, the
          // other front hears ours and gives way.
          if (NewerHere(id, stamps[i], front)) continue;
          // A second login elsewhere: as on one server, the older session
          // here no longer logs the user out.
          world_.LoggedInElsewhere(id);
          logins_.erase(id);
        }
        world_.HideFromViewers(id);
        world_.Forget(id);
        // His session is elsewhere now, so the cells followed only for him are given up.
        Follow(interest_.Remove(id));
        Claim(front, id);
      }
      break;
    case kLogout:
      for (int32_t id : ids) {
        Unclaim(front, id);
        // He came here before his old session there ended.
        if (world_.HasLocalUser(id) && !accounts_.LoggedIn(id)) {
          accounts_.LogIn(id);
          Announce(id);
          // Sent with the time already in logins_, so it does not pass for a newer login.
          Publish(kLogin, {id});
        }
      }
      break;
    case kHeartbeat:
    case kHello: {
      // The list is complete, so it replaces what was known: with {1, 2} before and {2, 3} now, 1
      // is unclaimed and 3 claimed. This makes good a lost login or logout message.
      const std::set<int32_t> now(ids.begin(), ids.end());
      // A copy, because Unclaim erases from sender.users while this is walked.
      const std::set<int32_t> before = sender.users;
      for (int32_t id : before) {
        if (!now.count(id)) Unclaim(front, id);
      }
      for (int32_t id : now) {
        // A heartbeat carries no login times, so it cannot take a user who is here; only a login
        // message can.
        if (!world_.HasLocalUser(id)) Claim(front, id);
      }
      // The answer is a heartbeat, not a hello, or two fronts would answer each other without end.
      if (kind == kHello) Publish(kHeartbeat, world_.LocalUsers());
      break;
    }
    default:
      break;
  }
}

void ClusterRelay::OnAccount(const std::string& data) {
  // Both halves of the sequence must be there, so the reads below cannot run short.
  if (data.size() < 8) return;
  std::string_view rest = data;
  const uint64_t high = network::TakeU32(rest);
  const uint64_t sequence = high << 32 | network::TakeU32(rest);
  const int32_t id = accounts_.Take(sequence, std::string(rest));
  if (id == 0) return;
  if (world_.HasLocalUser(id) && !accounts_.LoggedIn(id)) {
    // Logged out elsewhere while his current session is here.
    accounts_.LogIn(id);
    Announce(id);
    return;
  }
  // Only this server's clients are told: publishing a record that came from another front would
  // send it round again.
  world_.Announce(id);
}

void ClusterRelay::OnJson(const std::string& data) {
  world_.DeliverJson(network::Command(network::ServerJSON, data));
}

void ClusterRelay::OnPosition(const std::string& subject, const std::string& data) {
  // A batch: command 6 bodies one after another.
  constexpr std::size_t kBody = 12;
  // Only whole bodies are taken: 36 bytes are three positions, 40 are refused.
  if (data.empty() || data.size() % kBody != 0) return;
  for (std::size_t at = 0; at < data.size(); at += kBody) {
    const std::string body = data.substr(at, kBody);
    uint32_t id = 0;
    int16_t x = 0, y = 0, z = 0;
    uint8_t theta = 0;
    int8_t vy = 0;
    try {
      // A bad body ends the batch; the positions before it have already been delivered.
      if (network::ParseServerPlayerPosition(body, id, x, y, z, theta, vy) != kBody) return;
    } catch (const network::MalformedBody&) {
      return;
    }
    if (interest_radius_ > 0) {
      // The copy for the cell he left, where his new one is heard as well.
      const auto home = World::Cell(x, z, interest_radius_);
      // A move from cell (0, 0) to (1, 0) is sent on both subjects. A front following both skips
      // the copy on (0, 0); one following only (0, 0) delivers it and so sees him leave.
      if (subject != CellSubject(home) && interest_.wanted(home)) continue;
    }
    world_.DeliverPosition(network::Command(network::ServerPlayerPosition, body),
                           static_cast<int32_t>(id), x, z);
  }
}

void ClusterRelay::Position(const network::Command& position, Place at,
                            std::optional<Place> from) {
  if (interest_radius_ == 0) {
    QueuePosition(link_.Subject("pos"), position.body);
    return;
  }
  const auto cell = World::Cell(at.x, at.z, interest_radius_);
  QueuePosition(CellSubject(cell), position.body);
  const bool left = from && World::Cell(from->x, from->z, interest_radius_) != cell;
  // Fronts that watch only the cell he left would never learn he is gone.
  if (left) QueuePosition(PositionSubject(from->x, from->z), position.body);
  uint32_t id = 0;
  int16_t x, y, z;
  uint8_t theta;
  int8_t vy;
  // Only the id is used from the body, since the arguments do not carry it and the interest is
  // kept per user.
  network::ParseServerPlayerPosition(position.body, id, x, y, z, theta, vy);
  Follow(interest_.Move(static_cast<int32_t>(id), cell));
}

void ClusterRelay::QueuePosition(const std::string& subject, const std::string& body) {
  // Well under what one NATS message may carry.
  constexpr std::size_t kMaxBatch = 16 * 1024;
  std::string& batch = batches_[subject];
  batch += body;
  // With 12-byte bodies the batch goes out at the 1366th, at 16392 bytes, and the next one starts
  // empty.
  if (batch.size() >= kMaxBatch) {
    link_.Publish(subject, batch);
    batch.clear();
  }
  // One posted flush serves all subjects queued in this pass.
  if (flush_posted_) return;
  flush_posted_ = true;
  boost::asio::post(io_context_, [this] { FlushPositions(); });
}

void ClusterRelay::FlushPositions() {
  // After an early flush the posted one still runs, and sends whatever was queued since, or
  // nothing.
  flush_posted_ = false;
  for (auto& [subject, batch] : batches_) {
    if (!batch.empty()) link_.Publish(subject, batch);
  }
  // The subjects go too, so cells nobody moves in any more do not pile up in the map.
  batches_.clear();
}

std::string ClusterRelay::PositionSubject(int16_t x, int16_t z) const {
  return CellSubject(World::Cell(x, z, interest_radius_));
}

std::string ClusterRelay::CellSubject(CellInterest::Cell cell) const {
  return link_.Subject("pos." + std::to_string(cell.first) + "." + std::to_string(cell.second));
}

void ClusterRelay::Follow(const CellInterest::Change& change) {
  for (const CellInterest::Cell& cell : change.unsubscribe) {
    const std::string subject = CellSubject(cell);
    link_.Unsubscribe(subject);
    link_.Unsubscribe(VoiceSubject(subject));
  }
  for (const CellInterest::Cell& cell : change.subscribe) {
    const std::string subject = CellSubject(cell);
    // The position handler needs the subject to recognise the copy sent to a cell that was left;
    // voice goes to one cell only.
    link_.Subscribe(subject, [this](auto& on, auto& data) { OnPosition(on, data); });
    link_.Subscribe(VoiceSubject(subject), [this](auto&, auto& data) { OnVoice(data); });
  }
}

std::string ClusterRelay::VoiceSubject(const std::string& position_subject) const {
  // The tail after "pos" is kept, so the position subject ending in "pos.2.-1" gives the voice
  // subject ending in "voice.2.-1".
  return link_.Subject("voice") + position_subject.substr(link_.Subject("pos").size());
}

void ClusterRelay::Voice(int32_t speaker, std::optional<Place> at, const std::string& payload) {
  FlushPositions();  // what went before goes out before
  std::string data;
  network::AppendU32(data, static_cast<uint32_t>(speaker));
  data += payload;
  if (interest_radius_ == 0) {
    link_.Publish(link_.Subject("voice"), data);
  } else if (at) {
    // Without a place he is in no cell: nobody elsewhere can be near him.
    link_.Publish(VoiceSubject(PositionSubject(at->x, at->z)), data);
  }
}

void ClusterRelay::OnVoice(const std::string& data) {
  std::string_view rest = data;
  uint32_t speaker = 0;
  try {
    speaker = network::TakeU32(rest);
  } catch (const network::MalformedBody&) {
    return;
  }
  // The arrival time is taken here, as the sender's steady clock would mean nothing on this
  // machine.
  world_.DeliverVoice(static_cast<int32_t>(speaker), std::string(rest),
                      std::chrono::steady_clock::now());
}

std::vector<int32_t> ClusterRelay::RemoteUsers() const {
  std::vector<int32_t> ids;
  ids.reserve(remote_.size());
  for (const auto& [id, front] : remote_) ids.push_back(id);
  return ids;
}
