// The relay between the fronts of one world, on NATS subjects
// "qln.<world>.*":
//
//   presence     logins (with when they were made), logouts and every second a heartbeat with the users
//                whose current session is on the sending front; a front
//                silent for 8 s has its users logged out by the others, so
//                they are gone everywhere within 10 s of its end
//   account      a user's new record, whenever a front told its clients a new
//                revision (command 13)
//   json         command 21, made once by the sender's front
//   pos[.cx.cz]  command 6; with interest_radius above 0 the stage is cut
//                into cells of that size, and a front listens to the cells
//                around its users (counted per cell, CellInterest). A
//                position that leaves a cell goes to the old cell's subject
//                too, so fronts that watch only that one learn he has gone.
//                What a pass of the event loop has for one subject goes out
//                as one message: the position bodies one after another.
//
// Who hears whose positions is World's: the relay only carries them.
//
// What comes in goes to this server's sessions as one server would send it.
// When the link comes back after an outage, the front reads the accounts
// again, writes what it changed meanwhile and announces its users, so every
// front's roster is whole again.
//
// Event-loop thread only.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/cluster/cell_interest.h"
#include "server/cluster/cluster_account_store.h"
#include "server/cluster/cluster_connection.h"
#include "server/world/world.h"
#include "server/world/world_relay.h"

class ClusterRelay : public WorldRelay {
 public:
  static constexpr std::chrono::seconds kHeartbeatEvery{1};
  // Under 10 s with the check and the last heartbeat before a death.
  static constexpr std::chrono::seconds kSilence{8};

  // Takes the interest radius of `world`, whose relay it becomes.
  ClusterRelay(ClusterConnection& link, ClusterAccountStore& accounts, World& world,
               boost::asio::io_context& io_context);

  // Subscribes, starts the heartbeat and connects the link.
  void Start();

  void LoggedIn(int32_t id) override;
  void LoggedOut(int32_t id) override;
  void RevisionChanged(int32_t id) override;
  void Json(const network::Command& json) override;
  void Position(const network::Command& position, Place at, std::optional<Place> from) override;
  std::vector<int32_t> RemoteUsers() const override;
  void Voice(int32_t speaker, std::optional<Place> at, const std::string& payload) override;

 private:
  using Clock = std::chrono::steady_clock;
  enum Kind : uint8_t { kLogin = 1, kLogout = 2, kHeartbeat = 3, kHello = 4 };
  struct Front {
    std::set<int32_t> users;
    Clock::time_point heard;
  };

  void OnUp();
  void Rejoin();
  void Tick();
  void ArmTick();
  void Publish(Kind kind, const std::vector<int32_t>& ids);
  void PublishAccount(int32_t id);
  // Command 13 to this server's clients, and the record to the other fronts.
  void Announce(int32_t id);
  void OnPresence(const std::string& data);
  void OnAccount(const std::string& data);
  void OnJson(const std::string& data);
  void OnPosition(const std::string& subject, const std::string& data);
  // Whether his login here came after the one `front` made at `at`.
  bool NewerHere(int32_t id, uint64_t at, const std::string& front) const;
  void Claim(const std::string& front, int32_t id);
  void Unclaim(const std::string& front, int32_t id);
  // Logs out users that no live front holds.
  void LogOutStale(const std::vector<int32_t>& ids, const char* why);
  std::string PositionSubject(int16_t x, int16_t z) const;
  std::string CellSubject(CellInterest::Cell cell) const;
  // The voice subject of the cell a position subject names.
  std::string VoiceSubject(const std::string& position_subject) const;
  void OnVoice(const std::string& data);
  // Follows the cells around the users here (positions and voice alike):
  // whoever is within the radius of one stands in one of them, since a cell
  // is as wide as the radius.
  void Follow(const CellInterest::Change& change);
  // Into the subject's batch, which goes out at the end of this pass or
  // before anything else is published, so the order stays the users'.
  void QueuePosition(const std::string& subject, const std::string& body);
  void FlushPositions();

  ClusterConnection& link_;
  ClusterAccountStore& accounts_;
  World& world_;
  const int interest_radius_;
  boost::asio::steady_timer timer_;
  bool rejoined_ = false;
  Clock::time_point up_since_{};
  std::map<std::string, Front> fronts_;
  std::map<int32_t, std::string> remote_;                  // user → front
  std::map<int32_t, Clock::time_point> unclaimed_since_;   // logged in, on no front
  CellInterest interest_;  // the cells subscribed to
  boost::asio::io_context& io_context_;
  std::map<std::string, std::string> batches_;  // subject → position bodies
  bool flush_posted_ = false;
  std::map<int32_t, uint64_t> logins_;  // when his current session here logged in (µs, UTC)
};
