// A real nats-server with JetStream on a free port of 127.0.0.1, its store in
// a temporary folder of its own, for the cluster tests. It can be stopped and
// started again on the same port and store, as when NATS is restarted.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "tests/support/test_support.h"

namespace qln::test {

class NatsServer {
 public:
  // Starts it unless the program is missing (see Program).
  NatsServer();
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // The nats-server program on this machine, empty when there is none.
  static std::string Program();

  // Waits until it listens; false when it did not come up.
  bool Start();
  // SIGTERM and wait.
  void Stop();
  bool running() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace qln::test
