// The relay between the fronts of one world, on NATS subjects
// "qln.<world>.*":
//
//   presence     logins, logouts and every second a heartbeat with the users
//                whose current session is on the sending front; a front
//                silent for 8 s has its users logged out by the others, so
//                they are gone everywhere within 10 s of its end
//   account      a user's new record, whenever a front told its clients a new
//                revision (command 13)
//   json         command 21, made once by the sender's front
//   pos[.cx.cz]  command 6; with interest_radius above 0 the stage is cut
//                into cells of that size, and a front listens to the cells
//                around its users. A position that leaves a cell goes to the
//                old cell's subject too, so fronts that watch only that one
//                learn he has gone.
//
// With interest, a user here is told (command 23) that someone is out of his
// reach: when someone he was shown is no longer within it, whether that one
// or he himself moved; at his first position, of everyone he was not shown
// from within it; at another's login, of the newcomer; and when NATS is
// lost, of the users elsewhere. His client hides them until their next
// position.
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
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server/cluster/cluster_account_store.h"
#include "server/cluster/cluster_connection.h"
#include "server/world/reach_map.h"
#include "server/net/server.h"
#include "server/protocol/server_command_handler.h"
#include "server/world/world_relay.h"

class ClusterRelay : public WorldRelay {
 public:
  static constexpr std::chrono::seconds kHeartbeatEvery{1};
  // Under 10 s with the check and the last heartbeat before a death.
  static constexpr std::chrono::seconds kSilence{8};

  ClusterRelay(ClusterConnection& link, ClusterAccountStore& accounts, network::Server& server,
               ServerCommandHandler& handler, int interest_radius);

  // Subscribes, starts the heartbeat and connects the link.
  void Start();

  void LoggedIn(int32_t id) override;
  void LoggedOut(int32_t id) override;
  void RevisionChanged(int32_t id) override;
  void Json(const network::Command& json) override;
  void Position(const network::Server::ServerSession& sender, const network::Command& position,
                int16_t x, int16_t z) override;
  std::vector<int32_t> RemoteUsers() const override;

  // The cell of a position for `radius` (floor division).
  static std::pair<int, int> Cell(int x, int z, int radius);

 private:
  using Clock = std::chrono::steady_clock;
  enum Kind : uint8_t { kLogin = 1, kLogout = 2, kHeartbeat = 3, kHello = 4 };
  struct Front {
    std::set<int32_t> users;
    Clock::time_point heard;
  };
  struct Place {
    int16_t x = 0, z = 0;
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
  void Claim(const std::string& front, int32_t id);
  void Unclaim(const std::string& front, int32_t id);
  // Logs out users that no live front holds.
  void LogOutStale(const std::vector<int32_t>& ids, const char* why);
  // Delivers command 6 here: to everyone but the sender, or to those within
  // the radius of where the sender is.
  void DeliverPosition(const network::Command& position, int32_t sender);
  std::string PositionSubject(int16_t x, int16_t z) const;
  void UpdateInterest();
  bool WithinReach(const Place& a, const Place& b) const;
  // After the receiver moved, or at his first position: command 23 for
  // those he was shown and who are now beyond his reach.
  void CheckReach(int32_t receiver);
  void SendOutOfReach(int32_t receiver, const std::vector<int32_t>& users);
  // A new session here: command 23 for id 0, so its client keeps everyone
  // hidden until his first position. Cheaper than telling everyone of every
  // login, which costs the square of the users when a crowd arrives.
  void Welcome(int32_t id);
  // A login that starts afresh: those shown him hide him until his next
  // position, since they keep his character where it stood.
  void HideFromViewers(int32_t id);
  // Without NATS nothing is heard of the users elsewhere: they are hidden
  // until their positions come again, not left standing where they were.
  void HideRemoteUsers();
  // His place and who saw whom: a logout, or a login that starts afresh.
  void Forget(int32_t id);

  ClusterConnection& link_;
  ClusterAccountStore& accounts_;
  network::Server& server_;
  ServerCommandHandler& handler_;
  const int interest_radius_;
  boost::asio::steady_timer timer_;
  bool rejoined_ = false;
  Clock::time_point up_since_{};
  std::map<std::string, Front> fronts_;
  std::map<int32_t, std::string> remote_;                  // user → front
  std::map<int32_t, Clock::time_point> unclaimed_since_;   // logged in, on no front
  std::map<int32_t, Place> places_;                        // last position of each user
  ReachMap reach_;                                         // with interest only
  std::set<std::string> cells_;                            // subscribed position subjects
};
