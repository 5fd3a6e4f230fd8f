// A real nats-server with JetStream on a free port of 127.0.0.1, its store in
// a temporary folder of its own, for the cluster tests: alone, or one of a
// NATS cluster whose servers are joined by routes. It can be stopped and
// started again on the same ports and store, as when NATS is restarted.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace qln::test {

std::string FrontSettings(const std::string& url);

class NatsServer {
 public:
  // Starts it unless the program is missing (see Program).
  NatsServer();
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // `count` servers of the cluster "qln", each with routes to all the
  // others, started (unless the program is missing); JetStream elects its
  // leader among them by itself a moment later.
  static std::vector<std::unique_ptr<NatsServer>> Cluster(int count);

  // The nats-server program on this machine, empty when there is none.
  static std::string Program();

  // Waits until it listens for clients; false when it did not come up.
  bool Start();
  // SIGTERM and wait.
  void Stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  // Clients (and fronts) log in with these; the tests' own, on loopback.
  static constexpr const char* kUser = "qln";
  static constexpr const char* kPassword = "test-password";
  // With the credentials: what a front's nats_url holds.
  std::string url() const {
    return std::string("nats://") + kUser + ":" + kPassword + "@127.0.0.1:" +
           std::to_string(port_);
  }
  // FrontSettings for this server.
  std::string settings() const { return FrontSettings(url()); }

 private:
  struct Routes {
    std::string name;                  // the server's, unique in the cluster
    std::uint16_t port = 0;            // where the others connect
    std::vector<std::uint16_t> peers;  // the others' route ports
  };
  explicit NatsServer(Routes routes);

  TempDir dir_;
  std::uint16_t port_;
  Routes routes_;
  pid_t pid_ = -1;
};

// "nats://127.0.0.1:P1,nats://127.0.0.1:P2,..." of `servers`, as nats_url
// takes a cluster.
std::string Urls(const std::vector<std::unique_ptr<NatsServer>>& servers);

// The world key every front of this test process shares: a file made once,
// owner-only, in a folder of its own.
std::string WorldKeyFile();

// The config.json keys that make a server a front on the NATS at `url`:
// `"nats_url": "...", "world_key_file": "..."`, without braces or commas
// around them.
std::string FrontSettings(const std::string& url);

}  // namespace qln::test
