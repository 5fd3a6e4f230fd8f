// The world as this server holds it: the users whose current session is
// here, who hears whose positions, who may log in and whose messages are
// dropped, and every send that reaches all users. What the other fronts of a
// world must hear goes through its WorldRelay, so nothing here asks whether
// there are other fronts.
//
// With interest_radius above 0 a user hears the positions of those within
// that distance only, the nearer more often (PositionRings), and is told (command 23) that someone is out of his
// reach: when someone he was shown is no longer within it, whether that one
// or he himself moved; at his first position, of everyone he was not shown
// from within it; at another's login, of the newcomer; and when the other
// fronts are lost, of the users elsewhere. His client hides them until their
// next position.
//
// A client that reads them (command 27) gets the positions of a tick as one
// command 28 instead of a frame each: a frame costs a seal and its share of
// a write, whatever it holds.
//
// Event-loop thread only.
#pragma once

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "network/command.h"
#include "network/voice.h"
#include "server/accounts/account_store.h"
#include "server/net/server.h"
#include "server/world/moderation.h"
#include "server/world/position_rings.h"
#include "server/world/reach_map.h"
#include "server/world/world_relay.h"

class World {
 public:
  using ServerSession = network::Server::ServerSession;
  using ServerSessionPtr = network::Server::ServerSessionPtr;
  using Place = WorldRelay::Place;

  World(network::Server& server, AccountStore& accounts, int interest_radius = 0);

  // The other fronts; until set (and on a single server) a LocalRelay.
  void SetRelay(WorldRelay& relay) { relay_ = &relay; }
  // Who may log in and whose messages are dropped; without one everybody
  // may and nobody's are.
  void SetModeration(Moderation* moderation) { moderation_ = moderation; }
  std::optional<Moderation::Refusal> RefusalFor(const std::string& fingerprint);
  bool IsMuted(const std::string& fingerprint);

  int interest_radius() const { return interest_radius_; }
  // The cell of a position for `radius` (floor division).
  static std::pair<int, int> Cell(int x, int z, int radius);

  // The session has proven its key: it is the user's current one here.
  void LogIn(const ServerSessionPtr& session);
  // The session has ended; logs the user out when it was his current one.
  void LogOut(int32_t id, const ServerSessionPtr& session);
  // He logged in on another front: the session here no longer logs him out.
  void LoggedInElsewhere(int32_t id);

  // Users whose current session is here, ascending.
  std::vector<int32_t> LocalUsers() const;
  bool HasLocalUser(int32_t id) const { return current_sessions_.count(id) > 0; }
  // Logged in here or on another front.
  bool IsOnline(int32_t id) const;
  int users_logged_in() const { return static_cast<int>(current_sessions_.size()); }
  // The user's current session here, or none.
  ServerSessionPtr SessionOf(int32_t id) const;
  // Where each user here last was; users without a position yet are left out.
  std::vector<Place> LocalPlaces() const;

  // Command 21 to everyone in the world.
  void Json(const network::Command& json);
  // Command 21 from another front: to the users here.
  void DeliverJson(const network::Command& json);
  // Command 13 of the user's revision to everyone in the world.
  void RevisionChanged(int32_t id);
  // The user's account changed elsewhere: command 13 to the users here.
  void Announce(int32_t id);
  // The session's own account update: it is told every user's revision in
  // one write, the others its new one.
  void AccountUpdated(const ServerSessionPtr& session);
  // Command 6 of a user here at (x, z).
  void Position(const ServerSession& sender, const network::Command& position, int16_t x,
                int16_t z);
  // Command 6 of a user on another front.
  void DeliverPosition(const network::Command& position, int32_t sender, int16_t x, int16_t z);

  // Within the interest radius, `rings` rings heard at `rate` positions a
  // second in the first and half as often each ring out.
  void SetPositionRings(int rings, int rate) {
    rings_ = PositionRings(interest_radius_, rings, rate);
  }

  // Who hears a voice: those within `radius` world units of the speaker
  // (0: everyone), at most the `max_speakers` loudest at a time each.
  void SetVoice(int radius, int max_speakers) {
    voice_radius_ = std::max(0, radius);
    voice_max_speakers_ = std::max(1, max_speakers);
  }
  // A voice frame of a user here, its origin already checked: to every
  // listener here within the hearing radius who has him among his loudest
  // speakers, as datagram or command 26 as the listener asked. A muted
  // user's voice goes nowhere.
  void Voice(ServerSession& speaker, const network::voice::Payload& payload,
             const std::string& plain, std::chrono::steady_clock::time_point now);
  // A voice frame of a user on another front: to the listeners here, by
  // the same rules.
  void DeliverVoice(int32_t speaker, const std::string& plain,
                    std::chrono::steady_clock::time_point now);
  // A frame of a user here dropped for passing his voice budget.
  void VoiceOverBudget() { ++voice_counts_.over_budget; }
  // Voice frames since the last call: taken from users here and from other
  // fronts, copies sent to listeners here, and frames over a budget.
  struct VoiceCounts {
    std::uint64_t in = 0;
    std::uint64_t forwarded = 0;
    std::uint64_t over_budget = 0;
  };
  VoiceCounts TakeVoiceCounts() { return std::exchange(voice_counts_, {}); }

  // A login elsewhere that starts afresh: those shown him here hide him
  // until his next position, since they keep his character where it stood.
  void HideFromViewers(int32_t id);
  // Nothing is heard of the users elsewhere: they are hidden until their
  // positions come again, not left standing where they were.
  void HideRemoteUsers();
  // His place and who saw whom: a logout, or a login that starts afresh.
  void Forget(int32_t id);

  // Positions wait this long at most for their receiver's command 28.
  static constexpr std::chrono::milliseconds kPositionTick{50};

 private:
  using CellKey = std::pair<int, int>;
  // Where users here without a position yet stand in the index of cells.
  static constexpr CellKey kNowhere{INT_MIN, INT_MIN};

  // Command 6 to those here who are within reach of the sender.
  void Deliver(const network::Command& position, int32_t sender);
  // Command 6 to one receiver: into his batch when his client reads them,
  // else at once.
  void SendPosition(ServerSession& receiver, const network::Command& position);
  // Every batch waiting goes out, one command 28 each.
  void FlushPositions();
  // What waits for him goes before anything else sent to him.
  void FlushPositionsOf(ServerSession& receiver);
  // The users here by cell, so a position is weighed only against those
  // who can be within reach (interest only).
  void PlaceLocal(int32_t id, CellKey cell);
  void UnplaceLocal(int32_t id);
  bool WithinReach(const Place& a, const Place& b) const;
  // After the receiver moved, or at his first position: command 23 for
  // those he was shown and who are now beyond his reach.
  void CheckReach(int32_t receiver);
  void SendOutOfReach(int32_t receiver, const std::vector<int32_t>& users);
  // A new session here: command 23 for id 0, so its client keeps everyone
  // hidden until his first position. Cheaper than telling everyone of every
  // login, which costs the square of the users when a crowd arrives.
  void Welcome(int32_t id);

  void Forward(int32_t speaker, std::uint8_t level, const std::string& plain,
               std::chrono::steady_clock::time_point now);
  // Whether `listener` hears `speaker`'s frame at `level` now.
  bool Hears(int32_t listener, int32_t speaker, std::uint8_t level,
             std::chrono::steady_clock::time_point now) const;
  bool WithinHearing(int32_t a, int32_t b) const;
  // Takes one frame of `listener`'s allowance: the loudest can change hands
  // from one frame to the next as levels wander, and each change would let
  // one frame more through; the allowance keeps what he receives within
  // voice_max_speakers_ streams, whatever the crowd.
  bool Within(int32_t listener, std::chrono::steady_clock::time_point now);

  network::Server& server_;
  AccountStore& accounts_;
  const int interest_radius_;
  int voice_radius_ = 0;
  int voice_max_speakers_ = 4;
  VoiceCounts voice_counts_;
  struct Speaking {
    std::uint8_t level = 0;
    std::chrono::steady_clock::time_point heard;
  };
  std::map<int32_t, Speaking> speaking_;  // the latest frame of each speaker
  struct Allowance {
    double frames = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::unordered_map<int32_t, Allowance> allowance_;  // per listener here
  LocalRelay local_relay_;
  WorldRelay* relay_ = &local_relay_;
  Moderation* moderation_ = nullptr;
  // Per user, the newest session that proved the key: only its loss logs the
  // user out.
  std::map<int32_t, std::weak_ptr<ServerSession>> current_sessions_;
  std::unordered_map<int32_t, Place> places_;  // last position of each user
  ReachMap reach_;                   // with interest only
  PositionRings rings_;
  // When each user's previous position came, for the rings.
  std::unordered_map<int32_t, PositionRings::Clock::time_point> moved_at_;
  std::map<CellKey, std::vector<int32_t>> local_cells_;
  std::unordered_map<int32_t, CellKey> local_cell_of_;
  // Sessions with positions waiting, and the tick that sends them.
  std::vector<std::weak_ptr<ServerSession>> batched_;
  boost::asio::steady_timer tick_;
  bool tick_armed_ = false;
};
