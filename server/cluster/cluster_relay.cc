#include "server/cluster/cluster_relay.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>
#include <string_view>

#include "network/command.h"
#include "network/header.h"
#include "network/logger.h"

namespace {

using Audience = network::Server::Audience;

int FloorDiv(int value, int by) { return value >= 0 ? value / by : -((-value + by - 1) / by); }

}  // namespace

ClusterRelay::ClusterRelay(ClusterConnection& link, ClusterAccountStore& accounts,
                           network::Server& server, ServerCommandHandler& handler,
                           int interest_radius)
    : link_(link),
      accounts_(accounts),
      server_(server),
      handler_(handler),
      interest_radius_(std::max(0, interest_radius)),
      timer_(server.io_context()) {}

std::pair<int, int> ClusterRelay::Cell(int x, int z, int radius) {
  return {FloorDiv(x, radius), FloorDiv(z, radius)};
}

void ClusterRelay::Start() {
  link_.OnUp([this] { OnUp(); });
  link_.OnDown([this] {
    rejoined_ = false;
    HideRemoteUsers();
  });
  link_.Start();
  link_.Subscribe(link_.Subject("presence"), [this](auto&, auto& data) { OnPresence(data); });
  link_.Subscribe(link_.Subject("account"), [this](auto&, auto& data) { OnAccount(data); });
  link_.Subscribe(link_.Subject("json"), [this](auto&, auto& data) { OnJson(data); });
  if (interest_radius_ == 0) {
    link_.Subscribe(link_.Subject("pos"),
                    [this](auto& subject, auto& data) { OnPosition(subject, data); });
  }
  ArmTick();
}

void ClusterRelay::ArmTick() {
  timer_.expires_after(kHeartbeatEvery);
  timer_.async_wait([this](const boost::system::error_code& error) {
    if (error) return;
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
  if (!changed) return;  // the next heartbeat tries again
  rejoined_ = true;
  for (int32_t id : *changed) Announce(id);
  const std::vector<int32_t> local = handler_.LocalUsers();
  for (int32_t id : local) {
    // Logged out by the others while we could not be heard.
    if (!accounts_.LoggedIn(id)) {
      accounts_.LogIn(id);
      Announce(id);
    }
  }
  Publish(kHello, local);
}

void ClusterRelay::Tick() {
  if (!link_.connected()) return;
  if (!rejoined_ || accounts_.pending() > 0) Rejoin();
  // Our users are here even while the accounts cannot be read (JetStream
  // settling after a failover, say): others must not log them out.
  Publish(kHeartbeat, handler_.LocalUsers());
  if (!rejoined_) return;

  const Clock::time_point now = Clock::now();
  for (auto it = fronts_.begin(); it != fronts_.end();) {
    if (now - it->second.heard < kSilence) {
      ++it;
      continue;
    }
    const std::string name = it->first;
    const std::vector<int32_t> users(it->second.users.begin(), it->second.users.end());
    it = fronts_.erase(it);
    for (int32_t id : users) {
      if (const auto found = remote_.find(id); found != remote_.end() && found->second == name) {
        remote_.erase(found);
        Forget(id);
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
    if (handler_.HasLocalUser(id) || remote_.count(id)) continue;
    const auto since = unclaimed_since_.find(id);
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
    if (handler_.HasLocalUser(id) || remote_.count(id) || !accounts_.LoggedIn(id)) continue;
    accounts_.LogOut(id);
    Logger::Info("Logout User: %d (%s)", id, why);
    Announce(id);
  }
}

void ClusterRelay::Announce(int32_t id) {
  server_.SendAll(network::BuildServerAccountRevision(static_cast<uint32_t>(id),
                                                      accounts_.GetRevision(id)),
                  Audience::kProven);
  PublishAccount(id);
}

void ClusterRelay::Publish(Kind kind, const std::vector<int32_t>& ids) {
  std::string data;
  network::AppendU8(data, kind);
  network::AppendString(data, link_.front());
  network::AppendU32(data, static_cast<uint32_t>(ids.size()));
  for (int32_t id : ids) network::AppendU32(data, static_cast<uint32_t>(id));
  link_.Publish(link_.Subject("presence"), data);
}

void ClusterRelay::PublishAccount(int32_t id) {
  uint64_t sequence = 0;
  const std::string record = accounts_.Record(id, sequence);
  if (record.empty() || sequence == 0) return;
  std::string data;
  network::AppendU32(data, static_cast<uint32_t>(sequence >> 32));
  network::AppendU32(data, static_cast<uint32_t>(sequence));
  data += record;
  link_.Publish(link_.Subject("account"), data);
}

void ClusterRelay::LoggedIn(int32_t id) {
  remote_.erase(id);
  unclaimed_since_.erase(id);
  Publish(kLogin, {id});
  HideFromViewers(id);
  Forget(id);
  Welcome(id);
}

void ClusterRelay::LoggedOut(int32_t id) {
  Publish(kLogout, {id});
  PublishAccount(id);
  Forget(id);
  UpdateInterest();
}

void ClusterRelay::RevisionChanged(int32_t id) { PublishAccount(id); }

void ClusterRelay::Json(const network::Command& json) {
  link_.Publish(link_.Subject("json"), json.body);
}

void ClusterRelay::Claim(const std::string& front, int32_t id) {
  fronts_[front].users.insert(id);
  remote_[id] = front;
  unclaimed_since_.erase(id);
}

void ClusterRelay::Unclaim(const std::string& front, int32_t id) {
  fronts_[front].users.erase(id);
  if (const auto found = remote_.find(id); found != remote_.end() && found->second == front) {
    remote_.erase(found);
    if (!handler_.HasLocalUser(id)) Forget(id);
  }
}

void ClusterRelay::OnPresence(const std::string& data) {
  uint8_t kind = 0;
  std::string front;
  std::vector<int32_t> ids;
  try {
    std::string_view rest = data;
    kind = network::TakeU8(rest);
    front = network::TakeString(rest);
    const uint32_t count = network::TakeU32(rest);
    if (count > rest.size() / 4) return;
    for (uint32_t i = 0; i < count; ++i) ids.push_back(static_cast<int32_t>(network::TakeU32(rest)));
  } catch (const network::MalformedBody&) {
    return;
  }
  if (front.empty() || front == link_.front()) return;
  Front& sender = fronts_[front];
  sender.heard = Clock::now();
  switch (kind) {
    case kLogin:
      for (int32_t id : ids) {
        // A second login elsewhere: as on one server, the older session
        // here no longer logs the user out.
        if (handler_.HasLocalUser(id)) handler_.LoggedInElsewhere(id);
        HideFromViewers(id);
        Forget(id);
        Claim(front, id);
      }
      UpdateInterest();
      break;
    case kLogout:
      for (int32_t id : ids) {
        Unclaim(front, id);
        // He came here before his old session there ended.
        if (handler_.HasLocalUser(id) && !accounts_.LoggedIn(id)) {
          accounts_.LogIn(id);
          Announce(id);
          Publish(kLogin, {id});
        }
      }
      break;
    case kHeartbeat:
    case kHello: {
      const std::set<int32_t> now(ids.begin(), ids.end());
      const std::set<int32_t> before = sender.users;
      for (int32_t id : before) {
        if (!now.count(id)) Unclaim(front, id);
      }
      for (int32_t id : now) {
        if (!handler_.HasLocalUser(id)) Claim(front, id);
      }
      if (kind == kHello) Publish(kHeartbeat, handler_.LocalUsers());
      break;
    }
    default:
      break;
  }
}

void ClusterRelay::OnAccount(const std::string& data) {
  if (data.size() < 8) return;
  std::string_view rest = data;
  const uint64_t high = network::TakeU32(rest);
  const uint64_t sequence = high << 32 | network::TakeU32(rest);
  const int32_t id = accounts_.Take(sequence, std::string(rest));
  if (id == 0) return;
  if (handler_.HasLocalUser(id) && !accounts_.LoggedIn(id)) {
    // Logged out elsewhere while his current session is here.
    accounts_.LogIn(id);
    Announce(id);
    return;
  }
  server_.SendAll(network::BuildServerAccountRevision(static_cast<uint32_t>(id),
                                                      accounts_.GetRevision(id)),
                  Audience::kProven);
}

void ClusterRelay::OnJson(const std::string& data) {
  server_.SendAll(network::Command(network::ServerJSON, data), Audience::kProven);
}

void ClusterRelay::OnPosition(const std::string& subject, const std::string& data) {
  uint32_t id = 0;
  int16_t x = 0, y = 0, z = 0;
  uint8_t theta = 0;
  int8_t vy = 0;
  try {
    if (network::ParseServerPlayerPosition(data, id, x, y, z, theta, vy) != data.size()) return;
  } catch (const network::MalformedBody&) {
    return;
  }
  if (interest_radius_ > 0) {
    // The copy for the cell he left, where his new one is heard as well.
    const std::string home = PositionSubject(x, z);
    if (subject != home && cells_.count(home)) return;
  }
  places_[static_cast<int32_t>(id)] = {x, z};
  DeliverPosition(network::Command(network::ServerPlayerPosition, data), static_cast<int32_t>(id));
}

void ClusterRelay::Position(const network::Server::ServerSession& sender,
                            const network::Command& position, int16_t x, int16_t z) {
  const int32_t id = sender.id();
  if (interest_radius_ == 0) {
    server_.SendOthers(position, sender, Audience::kProven);
    link_.Publish(link_.Subject("pos"), position.body);
    return;
  }
  const auto old = places_.find(id);
  const bool first = old == places_.end();
  bool moved = first;
  std::string left_cell;
  if (!first) {
    moved = old->second.x != x || old->second.z != z;
    if (Cell(old->second.x, old->second.z, interest_radius_) != Cell(x, z, interest_radius_)) {
      left_cell = PositionSubject(old->second.x, old->second.z);
    }
  }
  places_[id] = {x, z};
  DeliverPosition(position, id);
  link_.Publish(PositionSubject(x, z), position.body);
  // Fronts that watch only the cell he left would never learn he is gone.
  if (!left_cell.empty()) link_.Publish(left_cell, position.body);
  if (moved) CheckReach(id);
  if (first || !left_cell.empty()) UpdateInterest();
}

void ClusterRelay::DeliverPosition(const network::Command& position, int32_t sender) {
  if (interest_radius_ == 0) {
    server_.SendOthers(position, sender, Audience::kProven);
    return;
  }
  const Place from = places_[sender];
  server_.SendOthers(position, sender, Audience::kProven, [&](int receiver) {
    const auto at = places_.find(receiver);
    // Someone who has not moved yet sees everyone until he does.
    if (at != places_.end() && !WithinReach(at->second, from)) return false;
    reach_.Add(receiver, sender);
    return true;
  });
  std::vector<int32_t> left;
  for (int32_t receiver : reach_.SeenBy(sender)) {
    const auto at = places_.find(receiver);
    if (at != places_.end() && !WithinReach(at->second, from)) left.push_back(receiver);
  }
  for (int32_t receiver : left) {
    reach_.Remove(receiver, sender);
    SendOutOfReach(receiver, {sender});
  }
}

bool ClusterRelay::WithinReach(const Place& a, const Place& b) const {
  const int64_t dx = a.x - b.x, dz = a.z - b.z;
  return dx * dx + dz * dz <= static_cast<int64_t>(interest_radius_) * interest_radius_;
}

void ClusterRelay::CheckReach(int32_t receiver) {
  const Place at = places_[receiver];
  std::vector<int32_t> gone;
  for (int32_t user : reach_.Of(receiver)) {
    const auto place = places_.find(user);
    if (place == places_.end() || !WithinReach(at, place->second)) gone.push_back(user);
  }
  for (int32_t user : gone) reach_.Remove(receiver, user);
  SendOutOfReach(receiver, gone);
}

void ClusterRelay::SendOutOfReach(int32_t receiver, const std::vector<int32_t>& users) {
  if (users.empty()) return;
  const auto session = handler_.SessionOf(receiver);
  if (!session) return;
  std::vector<network::Command> commands;
  commands.reserve(users.size());
  for (int32_t user : users) {
    commands.push_back(network::BuildServerOutOfReach(static_cast<uint32_t>(user)));
  }
  session->SendBatch(commands);
}

void ClusterRelay::HideRemoteUsers() {
  if (interest_radius_ == 0) return;
  for (int32_t receiver : handler_.LocalUsers()) {
    std::vector<int32_t> elsewhere;
    for (int32_t user : reach_.Of(receiver)) {
      if (!handler_.HasLocalUser(user)) elsewhere.push_back(user);
    }
    for (int32_t user : elsewhere) reach_.Remove(receiver, user);
    SendOutOfReach(receiver, elsewhere);
  }
}

void ClusterRelay::Welcome(int32_t id) {
  if (interest_radius_ == 0) return;
  // After this step: its command 3 has not gone out yet.
  boost::asio::post(server_.io_context(), [this, id] {
    if (const auto session = handler_.SessionOf(id)) {
      session->Send(network::BuildServerOutOfReach(0));
    }
  });
}

void ClusterRelay::HideFromViewers(int32_t id) {
  if (interest_radius_ == 0) return;
  const ReachMap::Ids viewers = reach_.SeenBy(id);
  for (int32_t receiver : viewers) SendOutOfReach(receiver, {id});
}

void ClusterRelay::Forget(int32_t id) {
  places_.erase(id);
  reach_.Forget(id);
}

std::string ClusterRelay::PositionSubject(int16_t x, int16_t z) const {
  const auto [cx, cz] = Cell(x, z, interest_radius_);
  return link_.Subject("pos." + std::to_string(cx) + "." + std::to_string(cz));
}

void ClusterRelay::UpdateInterest() {
  if (interest_radius_ == 0) return;
  // The cells around each user here: whoever is within the radius of him
  // stands in one of them, since a cell is as wide as the radius.
  std::set<std::string> wanted;
  for (int32_t id : handler_.LocalUsers()) {
    const auto at = places_.find(id);
    if (at == places_.end()) continue;
    const auto [cx, cz] = Cell(at->second.x, at->second.z, interest_radius_);
    for (int dx = -1; dx <= 1; ++dx) {
      for (int dz = -1; dz <= 1; ++dz) {
        wanted.insert(
            link_.Subject("pos." + std::to_string(cx + dx) + "." + std::to_string(cz + dz)));
      }
    }
  }
  for (const std::string& subject : cells_) {
    if (!wanted.count(subject)) link_.Unsubscribe(subject);
  }
  for (const std::string& subject : wanted) {
    if (!cells_.count(subject)) {
      link_.Subscribe(subject, [this](auto& on, auto& data) { OnPosition(on, data); });
    }
  }
  cells_ = std::move(wanted);
}

std::vector<int32_t> ClusterRelay::RemoteUsers() const {
  std::vector<int32_t> ids;
  ids.reserve(remote_.size());
  for (const auto& [id, front] : remote_) ids.push_back(id);
  return ids;
}
