// A blocking protocol client and a handle on a real Server process, for the
// server's end-to-end tests.
#pragma once

#include <sys/types.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "network/command.h"
#include "network/encrypter.h"
#include "network/framing.h"
#include "network/key_exchange.h"
#include "tests/support/test_support.h"

namespace qln::test {

using namespace std::chrono_literals;

// One client connection, driven step by step from the test thread.
class TestClient {
 public:
  // Connects at once; `key` picks one of the fixed key pairs. A non-zero
  // `receive_buffer` shrinks the socket's receive buffer (for a client that
  // stops reading). `from` binds the socket to another loopback address
  // ("127.0.0.2"), for a second client address.
  explicit TestClient(std::uint16_t port, int key = 0, int receive_buffer = 0,
                      const char* from = nullptr);

  void Send(const network::Command& command);
  void SendRaw(const std::string& bytes);  // straight onto the socket
  void Disconnect() { socket_.close(); }
  // The next command, or nothing once `timeout` passes or the server closed.
  std::optional<network::Command> Receive(std::chrono::milliseconds timeout = 5s);
  // Receives until a command with `header` arrives (others are kept in
  // `skipped`); fails the test when none comes.
  network::Command ReceiveHeader(int header, std::chrono::milliseconds timeout = 5s);
  // True when nothing at all arrives within `quiet`.
  bool Silent(std::chrono::milliseconds quiet = 300ms);
  // Waits for the server to close the connection (frames before it are
  // dropped); false on timeout.
  bool WaitClosed(std::chrono::milliseconds timeout = 5s);

  // The whole key exchange as the real client runs it (in the version set
  // below), through command 3;
  // then the first encrypted command, 17 with `name`. Returns the user id.
  // `seen` receives the headers in the order they arrived.
  int LogIn(const std::string& name = "", std::vector<int>* seen = nullptr,
            std::uint16_t udp_port = 39391);
  // The key exchange alone: returns once command 3 has arrived; 0 when the
  // server refused (command 15, or 22, kept in reason()) or stopped answering.
  int Handshake(std::vector<int>* seen = nullptr, std::uint16_t udp_port = 39391);

  int id() const { return id_; }
  bool encrypted() const { return encrypted_; }
  // The version announced in command 8 (3 unless set).
  void set_protocol_version(std::uint32_t version) { protocol_version_ = version; }
  // Versions 2 and 3: command 2 with the proof, made when command 5 arrived.
  const network::Command& key_answer() const { return key_answer_; }
  // Command 5 as received, and its fields.
  const network::Command& common_key() const { return common_key_; }
  // Command 22 if the key exchange ended with one.
  const network::Command& reason() const { return reason_; }
  const network::CommonKeyOffer& offer() const { return offer_; }
  // The frame Send would write next (advancing the cipher), for tests that
  // tamper with it.
  std::string Frame(const network::Command& command);
  std::string fingerprint();
  Encrypter& encrypter() { return encrypter_; }
  // First raw (unstuffed) byte of every frame received so far.
  const std::vector<std::uint8_t>& first_bytes() const { return first_bytes_; }
  std::vector<network::Command> skipped;

 private:
  bool Fill(std::chrono::milliseconds timeout);

  boost::asio::io_context io_context_;
  boost::asio::ip::tcp::socket socket_;
  Encrypter encrypter_;
  network::FrameCutter cutter_;
  std::vector<std::string> frames_;
  std::vector<std::uint8_t> first_bytes_;
  bool encrypted_ = false;
  std::uint32_t protocol_version_;
  network::Command key_answer_;
  network::Command common_key_;
  network::Command reason_;
  network::CommonKeyOffer offer_;
  bool fingerprint_requested_ = false;
  bool closed_ = false;
  int id_ = 0;
};

// The real Server program in a fresh directory of its own (config.json,
// qln_log.txt), which is also its runtime directory (where the local-server
// marker is looked for) unless `runtime_dir` names another.
class ServerProcess {
 public:
  // `config` is written to config.json unless empty; "%PORT%" in it becomes
  // `port`, or a free port when `port` is 0. Waits until the port listens
  // unless `wait_listening` is false.
  // With `config_fifo`, config.json is a FIFO: the server stops at reading
  // its configuration until FeedConfig (and nothing waits for listening).
  explicit ServerProcess(const std::string& config = R"({"port": %PORT%})",
                         std::uint16_t port = 0, bool wait_listening = true,
                         const std::filesystem::path& runtime_dir = {},
                         bool config_fifo = false);
  ~ServerProcess();

  // Waits until the server opens its config.json FIFO, runs `meanwhile`
  // while the server waits for the text, then writes it. False when the
  // server never got there.
  bool FeedConfig(const std::function<void()>& meanwhile = {});

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string Log() const;
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 10s) const;
  // Exit status once the process ends, nothing on timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = 10s);
  void Signal(int signal);
  // Stops the server with SIGTERM and starts it again in the same folder on
  // the same port; false when it does not listen again.
  bool Restart();
  bool running();
  // Whether this server (not another process) listens on port().
  bool listening() const { return pid_ > 0 && ListeningBy(pid_, port_); }

 private:
  bool Spawn(const std::filesystem::path& runtime_dir);

  TempDir dir_;
  std::uint16_t port_ = 0;
  std::string config_;  // for FeedConfig
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// `config` with the per-address limits raised (connection rate unlimited,
// no bans) for every key it does not set itself.
std::string WithRoomForTests(std::string config);

// Logs in `first` and `second` as users 1 and 2 of a fresh server, reading
// the revisions their first commands 17 bring to both.
void LogInTwo(TestClient& first, const std::string& first_name, TestClient& second,
              const std::string& second_name);

// Bodies as the client builds them.
std::string AccountUpdateBody(const std::string& name, std::uint16_t udp_port = 39391);

// The reason (command 22: code and text) a refused or dismissed client was
// given, then the close.
std::pair<int, std::string> ReasonAndClose(TestClient& client);

// What the real qln-admin printed and its exit status.
struct AdminResult {
  int status = -1;
  std::string out;
  std::string err;
};
// The real qln-admin, run in `cwd` with `arguments`.
AdminResult RunAdmin(const std::filesystem::path& cwd, const std::string& arguments);
// qln-admin --dir with the server's folder.
AdminResult Admin(const ServerProcess& server, const std::string& arguments);
// Waits until the server's admin socket is there.
bool SocketReady(const ServerProcess& server);

}  // namespace qln::test
