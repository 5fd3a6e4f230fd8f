// Helpers of the client network tests: a key pair made once per process, the
// real Server program in a folder of its own, and queue and log checks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/network/client.h"
#include "network/command.h"
#include "network/key_exchange.h"
#include "network/server_signer.h"
#include "network/session.h"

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
// The headers up to and including the first `last`: what follows it (the
// first user's new read limit after command 3, say) is not the handshake's.
std::vector<int> UpTo(std::vector<int> headers, int last);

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

// A scripted server end built from the real Session: one accepted connection
// on 127.0.0.1, on `port` or one the system chooses.
class FakePeer {
 public:
  explicit FakePeer(std::uint16_t port = 0);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool accepted() const { return accepted_; }
  network::Session& session() { return *session_; }
  void Disconnect();

  // Waits for the next command from the client, running `meanwhile` (the
  // client's frame, say) while it waits.
  network::Command Next(const std::function<void()>& meanwhile = nullptr);
  // Every command received so far.
  std::vector<network::Command> Received();

  // The server key peers sign with unless told otherwise: one fixed key, so
  // what a client remembers for a port never goes stale between tests.
  static const ServerSigner& TestServerKey();

  // Command 5 as a server with `signer` makes it: the common key for
  // `client_public_key`, the server key, the signature, the user id and a
  // nonce, with this end's frame keys derived. `change` may alter the offer
  // after it is signed.
  network::CommonKeyOffer SendOffer(
      const std::string& client_public_key, std::uint32_t id,
      const ServerSigner& signer = TestServerKey(),
      const std::function<void(network::CommonKeyOffer&)>& change = nullptr);
  // SendOffer, the check of the client's key proof, and the switch to
  // encryption on both ends: what a server does before it relays.
  void Handshake(const std::string& client_public_key, std::uint32_t id);
  // Bytes straight onto the socket.
  void SendRaw(const std::string& bytes);

 private:
  class PeerSession;

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<network::Session> session_;
  std::atomic<bool> accepted_{false};
  std::mutex mutex_;
  std::vector<network::Command> received_;
  std::size_t taken_ = 0;
  std::thread thread_;
};
