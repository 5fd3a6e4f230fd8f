/*
 * Tracks who is logged in here and where they stand, and decides which sessions get each position,
 * voice frame or account change. What a local session does goes to the sessions here and to
 * relay_, while the Deliver methods and Announce do the local half alone. With an interest radius,
 * Deliver picks receivers from a grid of cells and records in reach_ who was shown to whom, so
 * that a user who leaves the radius can be hidden again. Positions may wait in a batch per session
 * until a timer fires. Voice passes through Forward, which limits it by distance, loudness and a
 * frame allowance.
 */
#include "server/world/world.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <iterator>

#include "network/header.h"
#include "network/logger.h"
#include "network/voice.h"

namespace {

// What users say and do reaches only sessions that have proven their key.
constexpr auto kProven = network::Server::Audience::kProven;

// Rounds down for negative values too: with `by` 100, -1 and -100 give -1 and -101 gives -2. Plain
// division would send -99 to 99 all to 0 and make the cells around the origin twice as wide.
int FloorDiv(int value, int by) { return value >= 0 ? value / by : -((-value + by - 1) / by); }

}  // namespace

// A negative radius becomes 0, which turns cells, reach and rings off: every position then goes to
// everyone.
World::World(network::Server& server, AccountStore& accounts, int interest_radius)
    : server_(server),
      accounts_(accounts),
      interest_radius_(std::max(0, interest_radius)),
      tick_(server.io_context()) {}

// `radius` must not be 0, so callers first handle the case without an interest radius.
std::pair<int, int> World::Cell(int x, int z, int radius) {
  return {FloorDiv(x, radius), FloorDiv(z, radius)};
}

// Without a moderation_ nobody is refused, and likewise nobody is muted.
std::optional<Moderation::Refusal> World::RefusalFor(const std::string& fingerprint) {
  return moderation_ ? moderation_->RefusalFor(fingerprint) : std::nullopt;
}

bool World::IsOnline(int32_t id) const {
  if (HasLocalUser(id)) return true;
  const std::vector<int32_t> remote = relay_->RemoteUsers();
  // The search relies on RemoteUsers being in ascending order.
  return std::binary_search(remote.begin(), remote.end(), id);
}

bool World::IsMuted(const std::string& fingerprint) {
  return moderation_ && moderation_->IsMuted(fingerprint);
}

// The new session replaces an older one of the same user at once, so a later LogOut of the older
// one no longer matches and does nothing.
void World::LogIn(const ServerSessionPtr& session) {
  const int32_t id = session->id();
  current_sessions_[id] = session;
  accounts_.LogInFrom(id, session->global_ip_address(), session->udp_port());
  Logger::Info("Login User: %d %s from %s", id, LogText(accounts_.GetName(id), 64),
               session->global_ip_address());
  relay_->LoggedIn(id);
  // Must come before Forget, which clears the list of viewers this reads.
  HideFromViewers(id);
  Forget(id);
  // Until his first position he stands in kNowhere, a cell Deliver offers every position to. In no
  // cell at all he would be sent none. Forget has just unplaced him, so this has to follow it.
  if (interest_radius_ > 0) PlaceLocal(id, kNowhere);
  Welcome(id);
}

// He stays in the world, only not here: his place and the reach of those who see him are kept, and
// no logout is announced. With the session entry gone, a later LogOut of the old session returns
// early.
void World::LoggedInElsewhere(int32_t id) {
  current_sessions_.erase(id);
  UnplaceLocal(id);
}

void World::LogOut(int32_t id, const ServerSessionPtr& session) {
  const auto current = current_sessions_.find(id);
  // An older session of a user who has logged in again does not log him out.
  if (current == current_sessions_.end() || current->second.lock() != session) return;
  current_sessions_.erase(current);
  const std::string address = session->global_ip_address();
  accounts_.LogOut(id);
  // The revision is read after accounts_.LogOut, so it includes any change that made.
  server_.SendAll(network::BuildServerAccountRevision(static_cast<uint32_t>(id),
                                                      accounts_.GetRevision(id)),
                  kProven);
  Forget(id);
  relay_->LoggedOut(id);
  Logger::Info("Logout User: %d %s from %s", id, LogText(accounts_.GetName(id), 64), address);
}

std::vector<int32_t> World::LocalUsers() const {
  std::vector<int32_t> ids;
  ids.reserve(current_sessions_.size());
  for (const auto& [id, session] : current_sessions_) ids.push_back(id);
  return ids;
}

// Null both for a user who is not here and for one whose session object is already gone.
World::ServerSessionPtr World::SessionOf(int32_t id) const {
  const auto found = current_sessions_.find(id);
  return found == current_sessions_.end() ? nullptr : found->second.lock();
}

// Users who have not sent a position yet are left out.
std::vector<World::Place> World::LocalPlaces() const {
  std::vector<Place> places;
  for (const auto& [id, session] : current_sessions_) {
    if (const auto at = places_.find(id); at != places_.end()) places.push_back(at->second);
  }
  return places;
}

void World::Json(const network::Command& json) {
  DeliverJson(json);
  relay_->Json(json);
}

// Reaches the sessions of this server alone; Json adds the relay.
void World::DeliverJson(const network::Command& json) { server_.SendAll(json, kProven); }

void World::RevisionChanged(int32_t id) {
  Announce(id);
  relay_->RevisionChanged(id);
}

void World::Announce(int32_t id) {
  server_.SendAll(network::BuildServerAccountRevision(static_cast<uint32_t>(id),
                                                      accounts_.GetRevision(id)),
                  kProven);
}

void World::AccountUpdated(const ServerSessionPtr& session) {
  const int32_t id = session->id();
  // Who is in the world now, in one write; the others are announced when
  // they log in.
  const std::vector<int32_t> here = LocalUsers();
  const std::vector<int32_t> remote = relay_->RemoteUsers();
  std::vector<int32_t> all;
  // The union needs both lists ascending, so it depends on the order in which LocalUsers walks
  // current_sessions_. A user found in both is announced once.
  std::set_union(here.begin(), here.end(), remote.begin(), remote.end(), std::back_inserter(all));
  std::vector<network::Command> revisions;
  revisions.reserve(all.size());
  for (const int32_t user : all) {
    revisions.push_back(network::BuildServerAccountRevision(static_cast<uint32_t>(user),
                                                            accounts_.GetRevision(user)));
  }
  session->SendBatch(revisions);
  // The session itself is left out here, as its batch covers everyone in the world.
  server_.SendOthers(
      network::BuildServerAccountRevision(static_cast<uint32_t>(id), accounts_.GetRevision(id)),
      *session, kProven);
  relay_->RevisionChanged(id);
}

void World::Position(const ServerSession& sender, const network::Command& position, int16_t x,
                     int16_t z) {
  const int32_t id = sender.id();
  // Without a radius there is no grid or reach to maintain, and the relay is given no former
  // place.
  if (interest_radius_ == 0) {
    places_[id] = {x, z};
    Deliver(position, id);
    relay_->Position(position, {x, z}, std::nullopt);
    return;
  }
  // The former place is copied before it is overwritten: the relay gets it, and it shows below
  // whether he really moved.
  std::optional<Place> from;
  if (const auto old = places_.find(id); old != places_.end()) from = old->second;
  places_[id] = {x, z};
  // Only local users may enter the grid, since Deliver looks there for receivers.
  if (HasLocalUser(id)) PlaceLocal(id, Cell(x, z, interest_radius_));
  Deliver(position, id);
  relay_->Position(position, {x, z}, from);
  // A repeated position cannot change whom he reaches, so the check is skipped. A first position
  // always runs it, because until then he was shown everyone.
  if (!from || from->x != x || from->z != z) CheckReach(id);
}

// The sender is not put into the grid and his own reach is not checked, as both serve receivers on
// this server.
void World::DeliverPosition(const network::Command& position, int32_t sender, int16_t x,
                            int16_t z) {
  places_[sender] = {x, z};
  Deliver(position, sender);
}

void World::Deliver(const network::Command& position, int32_t sender) {
  if (interest_radius_ == 0) {
    for (const auto& [receiver, weak] : current_sessions_) {
      if (receiver == sender) continue;
      if (const auto session = weak.lock()) SendPosition(*session, position);
    }
    return;
  }
  const Place from = places_[sender];
  const auto now = PositionRings::Clock::now();
  // A sender's first position is measured from the clock's epoch.
  PositionRings::Clock::time_point previous{};
  if (const auto moved = moved_at_.find(sender); moved != moved_at_.end()) previous = moved->second;
  // Stored for every position, even one nobody gets, because a ring's ticks are judged against the
  // sender's previous position. Storing it before `previous` was read would compare the position
  // with itself.
  moved_at_[sender] = now;
  // Not a pure test: a yes also records the sender in the receiver's reach. A no from the rings
  // leaves the reach alone, so the receiver goes on seeing him at his last sent place.
  const auto wanted = [&](int32_t receiver) {
    const auto at = places_.find(receiver);
    // Someone who has not moved yet sees everyone until he does.
    if (at == places_.end()) {
      reach_.Add(receiver, sender);
      return true;
    }
    if (!WithinReach(at->second, from)) return false;
    // One he does not see yet is shown at once, whatever his ring.
    if (rings_.active() && reach_.Has(receiver, sender)) {
      const int64_t dx = at->second.x - from.x, dz = at->second.z - from.z;
      if (!rings_.Due(rings_.RingOf(dx * dx + dz * dz), previous, now)) return false;
    }
    reach_.Add(receiver, sender);
    return true;
  };
  const auto offer = [&](const CellKey& cell) {
    const auto users = local_cells_.find(cell);
    if (users == local_cells_.end()) return;
    for (const int32_t receiver : users->second) {
      if (receiver == sender || !wanted(receiver)) continue;
      if (const auto session = SessionOf(receiver)) SendPosition(*session, position);
    }
  };
  // A cell is as wide as the radius: whoever is within reach stands in one
  // of the nine around the sender's.
  const CellKey home = Cell(from.x, from.z, interest_radius_);
  // With a radius of 100, a sender at x 250 is in column 2, and anyone within reach has x from 150
  // to 350, which is columns 1 to 3.
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dz = -1; dz <= 1; ++dz) offer({home.first + dx, home.second + dz});
  }
  offer(kNowhere);
  // Viewers he has just left may stand outside the nine cells, so they are found through SeenBy.
  // They are collected first because Remove changes the very list being walked.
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

// The edge counts as inside: with a radius of 50, offsets of 30 and 40 give 2500 against 2500.
// Squares are taken in 64 bits, since two 16-bit coordinates can differ by 65535, whose square
// does not fit in 32.
bool World::WithinReach(const Place& a, const Place& b) const {
  const int64_t dx = a.x - b.x, dz = a.z - b.z;
  return dx * dx + dz * dz <= static_cast<int64_t>(interest_radius_) * interest_radius_;
}

// Only takes users away after the receiver has moved. Those who came near are added by Deliver
// when they next send a position.
void World::CheckReach(int32_t receiver) {
  const Place at = places_[receiver];
  std::vector<int32_t> gone;
  for (int32_t user : reach_.Of(receiver)) {
    const auto place = places_.find(user);
    if (place == places_.end() || !WithinReach(at, place->second)) gone.push_back(user);
  }
  for (int32_t user : gone) reach_.Remove(receiver, user);
  SendOutOfReach(receiver, gone);
}

void World::SendPosition(ServerSession& receiver, const network::Command& position) {
  if (!receiver.position_batches()) {
    receiver.Send(position);
    return;
  }
  // Well under what one frame may carry.
  constexpr std::size_t kMaxBatch = 16 * 1024;
  std::string& batch = receiver.position_batch();
  // Listed when its batch starts. A session flushed early for size can be listed twice in one
  // tick, which does no harm because flushing an empty batch does nothing.
  if (batch.empty()) {
    batched_.push_back(std::static_pointer_cast<ServerSession>(receiver.shared_from_this()));
  }
  batch += position.body;
  if (batch.size() >= kMaxBatch) FlushPositionsOf(receiver);
  // Later positions do not push the timer back, so the first one in a batch waits about one tick
  // at most.
  if (tick_armed_) return;
  tick_armed_ = true;
  tick_.expires_after(kPositionTick);
  tick_.async_wait([this](const boost::system::error_code& error) {
    // A cancelled wait must not touch the members, as destroying the timer along with its World
    // also ends here.
    if (error) return;
    tick_armed_ = false;
    FlushPositions();
  });
}

void World::FlushPositionsOf(ServerSession& receiver) {
  std::string& batch = receiver.position_batch();
  if (batch.empty()) return;
  receiver.Send(network::BuildServerPlayerPositions(batch));
  batch.clear();
}

void World::FlushPositions() {
  std::vector<std::weak_ptr<ServerSession>> batched;
  // Emptied before sending, so whatever is batched from then on starts a new list.
  batched.swap(batched_);
  for (const auto& weak : batched) {
    if (const auto session = weak.lock()) FlushPositionsOf(*session);
  }
}

void World::PlaceLocal(int32_t id, CellKey cell) {
  const auto [at, fresh] = local_cell_of_.try_emplace(id, cell);
  if (!fresh) {
    if (at->second == cell) return;
    // This erases the entry `at` points to, hence the fresh emplace after it.
    UnplaceLocal(id);
    local_cell_of_.emplace(id, cell);
  }
  local_cells_[cell].push_back(id);
}

void World::UnplaceLocal(int32_t id) {
  const auto at = local_cell_of_.find(id);
  if (at == local_cell_of_.end()) return;
  const auto users = local_cells_.find(at->second);
  if (users != local_cells_.end()) {
    auto& ids = users->second;
    const auto found = std::find(ids.begin(), ids.end(), id);
    // The last id fills the gap, so order within a cell is not kept: [4, 7, 9] without 4 becomes
    // [9, 7].
    if (found != ids.end()) {
      *found = ids.back();
      ids.pop_back();
    }
    // Empty cells are dropped, or the map would grow with every cell anyone has walked through.
    if (ids.empty()) local_cells_.erase(users);
  }
  local_cell_of_.erase(at);
}

// Sends only; changing reach_ is left to the caller.
void World::SendOutOfReach(int32_t receiver, const std::vector<int32_t>& users) {
  if (users.empty()) return;
  const auto session = SessionOf(receiver);
  if (!session) return;
  // After the positions he has waiting, or one of them would show a user
  // this hides again.
  FlushPositionsOf(*session);
  std::vector<network::Command> commands;
  commands.reserve(users.size());
  for (int32_t user : users) {
    commands.push_back(network::BuildServerOutOfReach(static_cast<uint32_t>(user)));
  }
  session->SendBatch(commands);
}

// Drops every user without a session here from the reach of the local ones. Their next position
// within reach counts as a first sight and is shown at once, whatever the ring.
void World::HideRemoteUsers() {
  if (interest_radius_ == 0) return;
  for (int32_t receiver : LocalUsers()) {
    std::vector<int32_t> elsewhere;
    for (int32_t user : reach_.Of(receiver)) {
      if (!HasLocalUser(user)) elsewhere.push_back(user);
    }
    for (int32_t user : elsewhere) reach_.Remove(receiver, user);
    SendOutOfReach(receiver, elsewhere);
  }
}

void World::Welcome(int32_t id) {
  if (interest_radius_ == 0) return;
  // After this step: its command 3 has not gone out yet.
  boost::asio::post(server_.io_context(), [this, id] {
    if (const auto session = SessionOf(id)) session->Send(network::BuildServerOutOfReach(0));
  });
}

// Leaves reach_ as it is, so LogIn follows it with Forget.
void World::HideFromViewers(int32_t id) {
  if (interest_radius_ == 0) return;
  const ReachMap::Ids viewers = reach_.SeenBy(id);
  for (int32_t receiver : viewers) SendOutOfReach(receiver, {id});
}

// Clears everything kept per user except his session entry, and tells nobody.
void World::Forget(int32_t id) {
  UnplaceLocal(id);
  places_.erase(id);
  moved_at_.erase(id);
  reach_.Forget(id);
  speaking_.erase(id);
  allowance_.erase(id);
}

void World::Voice(ServerSession& speaker, const network::voice::Payload& payload,
                  const std::string& plain, std::chrono::steady_clock::time_point now) {
  const int32_t id = speaker.id();
  // Checked before the relay, so a muted user is not heard through other servers either.
  if (IsMuted(speaker.handshake().fingerprint())) return;
  std::optional<Place> at;
  if (const auto place = places_.find(id); place != places_.end()) at = place->second;
  relay_->Voice(id, at, plain);
  Forward(id, payload.level, plain, now);
}

void World::DeliverVoice(int32_t speaker, const std::string& plain,
                         std::chrono::steady_clock::time_point now) {
  // A user of this front is heard from here, never through the others.
  if (HasLocalUser(speaker)) return;
  if (const auto payload = network::voice::DecodePayload(plain)) {
    Forward(speaker, payload->level, plain, now);
  }
}

void World::Forward(int32_t id, std::uint8_t level, const std::string& plain,
                    std::chrono::steady_clock::time_point now) {
  // Noted even if nobody hears this frame, because Hears ranks other speakers against it.
  speaking_[id] = {level, now};
  ++voice_counts_.in;
  std::optional<network::Command> over_session;
  for (const auto& [listener, weak] : current_sessions_) {
    if (listener == id) continue;
    const auto session = weak.lock();
    if (!session || session->voice().mode() == network::kVoiceOff) continue;
    // Hears comes first, so a frame the listener would not hear takes nothing from his allowance.
    if (!Hears(listener, id, level, now) || !Within(listener, now)) continue;
    if (session->voice().mode() == network::kVoiceTcp) {
      // Built on first need and shared by all TCP listeners, whereas a datagram is sealed for each
      // listener with his own cipher.
      if (!over_session) over_session = network::BuildServerVoice(static_cast<uint32_t>(id), plain);
      session->Send(*over_session);
      ++voice_counts_.forwarded;
    } else if (const auto& to = session->voice().endpoint()) {
      server_.SendDatagram(*to, session->voice().cipher()->Seal(network::voice::kToListener,
                                                                static_cast<uint32_t>(id), plain));
      ++voice_counts_.forwarded;
    }
  }
}

bool World::Within(int32_t listener, std::chrono::steady_clock::time_point now) {
  // voice_max_speakers_ frames each 20 ms on average, and twice that at
  // once for frames that come bunched.
  constexpr double kFrameSeconds = 0.02;
  // With 4 speakers this is 200 frames a second and `most` is 8: a new listener starts with 8, and
  // 20 ms of silence give back 4.
  const double rate = voice_max_speakers_ / kFrameSeconds;
  const double most = 2.0 * voice_max_speakers_;
  auto [it, fresh] = allowance_.try_emplace(listener, Allowance{most, now});
  Allowance& allowance = it->second;
  if (!fresh) {
    const double seconds = std::chrono::duration<double>(now - allowance.at).count();
    // A `now` earlier than the last one adds nothing, and a long silence never saves up more than
    // `most`.
    allowance.frames = std::min(most, allowance.frames + std::max(0.0, seconds) * rate);
    allowance.at = now;
  }
  if (allowance.frames < 1) return false;
  allowance.frames -= 1;
  return true;
}

bool World::WithinHearing(int32_t a, int32_t b) const {
  if (voice_radius_ == 0) return true;
  const auto at = places_.find(a), other = places_.find(b);
  // Someone who has not moved yet stands nowhere: he hears and is heard.
  if (at == places_.end() || other == places_.end()) return true;
  const int64_t dx = at->second.x - other->second.x, dz = at->second.z - other->second.z;
  return dx * dx + dz * dz <= static_cast<int64_t>(voice_radius_) * voice_radius_;
}

// True while fewer than voice_max_speakers_ others within the listener's hearing rank above the
// speaker. The listener's own voice takes up no slot.
bool World::Hears(int32_t listener, int32_t speaker, std::uint8_t level,
                  std::chrono::steady_clock::time_point now) const {
  // Three frames missed and a speaker no longer counts among the loud ones.
  constexpr auto kSpeaking = std::chrono::milliseconds(60);
  if (!WithinHearing(listener, speaker)) return false;
  int louder = 0;
  for (const auto& [other, speaking] : speaking_) {
    if (other == speaker || other == listener || now - speaking.heard > kSpeaking) continue;
    // On equal levels the lower id ranks higher, so that ties have one order. With a limit of 2,
    // speaker 5 at level 40 is cut off by user 7 at level 60 and user 3 at level 40, while user 9
    // at level 40 does not count.
    if (speaking.level < level || (speaking.level == level && other > speaker)) continue;
    if (WithinHearing(listener, other) && ++louder >= voice_max_speakers_) return false;
  }
  return true;
}
