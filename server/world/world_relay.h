// What the fronts of one world tell each other. World calls it beside its
// own sends to this server's sessions: LocalRelay on a single server (there
// is nobody else to tell), ClusterRelay on a front of a world on NATS.
// Event-loop thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "network/command.h"

class WorldRelay {
 public:
  struct Place {
    int16_t x = 0, z = 0;
  };

  virtual ~WorldRelay() = default;

  // The user's session here has proven its key, or his current one has ended.
  virtual void LoggedIn(int32_t id) = 0;
  virtual void LoggedOut(int32_t id) = 0;
  // Clients here were told the user's new revision (command 13).
  virtual void RevisionChanged(int32_t id) = 0;
  // Command 21 as this server sent it to its own sessions.
  virtual void Json(const network::Command& json) = 0;
  // Command 6 of a user here, already delivered to the users here, now at
  // `at`; `from` is where he was before, none at his first position.
  virtual void Position(const network::Command& position, Place at,
                        std::optional<Place> from) = 0;
  // Users logged in on other fronts, ascending.
  virtual std::vector<int32_t> RemoteUsers() const = 0;
  // A voice frame (voice.h's payload) of a user here who stands at `at`,
  // for the listeners on the other fronts.
  virtual void Voice(int32_t speaker, std::optional<Place> at, const std::string& payload) = 0;
};

// A world of one server.
class LocalRelay : public WorldRelay {
 public:
  void LoggedIn(int32_t) override {}
  void LoggedOut(int32_t) override {}
  void RevisionChanged(int32_t) override {}
  void Json(const network::Command&) override {}
  void Position(const network::Command&, Place, std::optional<Place>) override {}
  std::vector<int32_t> RemoteUsers() const override { return {}; }
  void Voice(int32_t, std::optional<Place>, const std::string&) override {}
};
