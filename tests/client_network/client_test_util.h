// Helpers of the client network tests: a key pair made once per process, the
// real Server program in a folder of its own, and queue and log checks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "client/network/client.h"
#include "network/command.h"

struct TestKeys {
  std::string public_key;
  std::string private_key;
};

// Made on first use; key generation is the slow part of these tests.
const TestKeys& SharedKeys();

// Pops commands until `count` of them carry `header` (or a hang guard
// passes) and returns everything popped, in order.
std::vector<network::Command> DrainUntil(network::Client& client, int header, int count = 1);
std::vector<int> Headers(const std::vector<network::Command>& commands);

int CountLines(const std::string& log, const std::string& prefix);
// Every text occurs, each after the one before it.
bool InOrder(const std::string& log, const std::vector<std::string>& texts);

// $QLN_RUN_DIR/server/Server started in `folder` with a config.json giving a
// free port and `extra_config` (more members, each followed by a comma).
class ServerProcess {
 public:
  explicit ServerProcess(const std::filesystem::path& folder,
                         const std::string& extra_config = "");
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  // True once the server listens on its port.
  bool ready() const { return ready_; }
  std::string Log() const;

 private:
  std::filesystem::path folder_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};
