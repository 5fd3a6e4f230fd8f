/*
 * Plays both ends of a server test: a client speaking the wire protocol over a blocking loopback
 * socket, and a real server process started in a directory of its own. Incoming bytes are cut into
 * queued frames, and taking one off the queue also updates the client's key and encryption state,
 * so frames must be consumed in arrival order. The login helpers drive that receive path and
 * answer what it yields. On the process side, a config is completed and written before the program
 * is spawned, and waiting works by polling the child, its port or its log.
 */
#include "tests/server/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "network/admin_request.h"
#include "network/header.h"
#include "network/key_exchange.h"
#include "network/text.h"
#include "tests/server/test_keys.h"

extern char** environ;

namespace qln::test {

using boost::asio::ip::tcp;

// The key argument indexes the built-in test key table, so two clients with the same index present
// the same fingerprint. A source address, if given, is bound with port 0, which leaves the port to
// the system.
TestClient::TestClient(std::uint16_t port, int key, int receive_buffer, const char* from)
    : socket_(io_context_), protocol_version_(network::kProtocolVersion) {
  socket_.open(tcp::v4());
  if (from) socket_.bind(tcp::endpoint(boost::asio::ip::make_address_v4(from), 0));
  // Set before connect, because TCP settles the window scale while the connection is being opened;
  // a small buffer set later would not limit the window in the same way.
  if (receive_buffer > 0) {
    socket_.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer));
  }
  socket_.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  socket_.set_option(tcp::no_delay(true));
  encrypter_.SetPublicKey(Base64Decode(kTestKeys[key].public_key));
  encrypter_.SetPrivateKey(Base64Decode(kTestKeys[key].private_key));
}

std::string TestClient::fingerprint() { return Encrypter::GetHash(encrypter_.GetPublicKey()); }

void TestClient::Send(const network::Command& command) { SendRaw(Frame(command)); }

// Encryption is decided when the frame is built, not when it is sent: a frame made before
// ServerStartEncryption has been received stays plain even if its bytes go out through SendRaw
// afterwards.
std::string TestClient::Frame(const network::Command& command) {
  return network::SerializeFrame(command, encrypted_ ? &encrypter_ : nullptr);
}

void TestClient::SendRaw(const std::string& bytes) {
  boost::system::error_code ignored;  // a closed connection shows on the next read
  boost::asio::write(socket_, boost::asio::buffer(bytes), ignored);
}

// Returns true once at least one frame is queued, without touching the socket if one is there
// already. A read that completes no frame starts another round with the time that is left, so the
// timeout covers the whole call. Frames queued before a close are still reported.
bool TestClient::Fill(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (frames_.empty() && !closed_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    boost::system::error_code error;
    const std::size_t size = socket_.read_some(boost::asio::buffer(buffer), error);
    if (error) {
      closed_ = true;
      break;
    }
    for (auto& frame : cutter_.Feed(buffer, size)) frames_.push_back(std::move(frame));
  }
  return !frames_.empty();
}

std::optional<network::Command> TestClient::Receive(std::chrono::milliseconds timeout) {
  if (!Fill(timeout)) return std::nullopt;
  const std::string frame = frames_.front();
  frames_.erase(frames_.begin());
  // Unstuffed here only to look at the first byte; decoding below starts from the raw frame. An
  // empty packet is recorded as 0, which keeps first_bytes_ at one entry per received frame.
  const std::string packet = network::Unstuff(frame);
  first_bytes_.push_back(packet.empty() ? 0 : static_cast<std::uint8_t>(packet[0]));
  network::Command command = network::DeserializeFrame(frame, encrypter_);
  // The client side of the exchange, as the real client does it.
  if (command.header == network::ServerCryptedKey) {
    // Stored before parsing, so a test can inspect the body even when the offer turns out to be
    // unusable.
    common_key_ = command;
    try {
      if (protocol_version_ == network::kProtocolVersion1) {
        std::uint32_t id = 0;
        network::ParseServerCryptedKey(command.body, offer_.crypted_key, offer_.server_signature,
                                       id);
        offer_.id = id;
        encrypter_.SetCryptedKey(offer_.crypted_key);
      } else {
        offer_ = network::ParseCommonKeyOffer(protocol_version_, command.body);
        key_answer_ =
            network::AnswerCommonKey(encrypter_, protocol_version_, fingerprint(), offer_);
      }
      // Reached only if parsing and answering did not throw; otherwise id_ keeps its earlier
      // value.
      id_ = static_cast<int>(offer_.id);
    } catch (const std::exception&) {
      // Not our key: an impostor goes on with the wrong cipher state.
    }
  } else if (command.header == network::ServerRequestFingerprint) {
    fingerprint_requested_ = true;
  } else if (command.header == network::ServerStartEncryption) {
    // Switched after this frame was decoded, so it affects what is sent from the next Frame call
    // on.
    encrypted_ = true;
  }
  return command;
}

// Commands with another header are not lost but moved to skipped, in order. On timeout or close
// the test is marked failed and a default Command returned, so callers continue and need no check
// of their own.
network::Command TestClient::ReceiveHeader(int header, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto command = left.count() > 0 ? Receive(left) : std::nullopt;
    if (!command) {
      ADD_FAILURE() << "no command " << header << " arrived";
      return network::Command();
    }
    if (command->header == header) return *command;
    skipped.push_back(*command);
  }
}

// A frame that breaks the silence stays queued for the next Receive. A connection that closes
// meanwhile counts as silent too, at once.
bool TestClient::Silent(std::chrono::milliseconds quiet) { return !Fill(quiet); }

bool TestClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    // Fill returns immediately while a frame is queued, so without this the read that notices the
    // close would never happen. Whatever arrived before the close is discarded.
    frames_.clear();
    if (std::chrono::steady_clock::now() > deadline) return false;
    Fill(50ms);
  }
  return true;
}

// The account update goes out only after a successful handshake, when Send already encrypts. A
// refusal, with id 0, sends nothing more.
int TestClient::LogIn(const std::string& name, std::vector<int>* seen, std::uint16_t udp_port) {
  const int id = Handshake(seen, udp_port);
  if (id > 0) Send(network::BuildClientAccountUpdate(AccountUpdateBody(name, udp_port)));
  return id;
}

int TestClient::Handshake(std::vector<int>* seen, std::uint16_t udp_port) {
  std::vector<int> local;
  std::vector<int>& headers = seen ? *seen : local;
  // Records each header taken during the handshake, including those the loop ignores, so the
  // caller can compare the exact order. Commands the test read beforehand are not in the list.
  const auto next = [&]() -> network::Command {
    auto command = Receive();
    if (!command) {
      ADD_FAILURE() << "the server stopped answering during the key exchange";
      return network::Command();
    }
    headers.push_back(command->header);
    return *command;
  };
  // Already asked (the test read command 10 itself): answer straight away.
  if (fingerprint_requested_) {
    Send(network::BuildClientFingerprint(fingerprint(), protocol_version_, udp_port));
  }
  // Ends with the id at ServerStartEncryption, or with 0 on a refusal or when next gave up and
  // returned an empty command. Others, such as ServerReadLimit, are passed over.
  for (;;) {
    const network::Command command = next();
    switch (command.header) {
      case network::ServerRequestFingerprint:
        Send(network::BuildClientFingerprint(fingerprint(), protocol_version_, udp_port));
        break;
      case network::ServerRequestPublicKey:
        Send(network::BuildClientPublicKey(encrypter_.GetPublicKey()));
        break;
      case network::ServerCryptedKey:
        // Receive has already built key_answer_ while handling this command; version 1 has no such
        // answer and only confirms receipt.
        Send(protocol_version_ == network::kProtocolVersion1 ? network::BuildClientKeyReceived()
                                                              : key_answer_);
        break;
      case network::ServerStartEncryption:
        return id_;
      case network::ServerReason:
        reason_ = command;
        return 0;
      case network::ServerFull:  // refused, the server closes the connection
      case 0:
        return 0;
      default:
        break;
    }
  }
}

// Needs a fresh server, since the ids must come out as 1 and 2. The second login yields two
// revisions for the second client and one more for the first; all are consumed here so that later
// reads start after them.
void LogInTwo(TestClient& first, const std::string& first_name, TestClient& second,
              const std::string& second_name) {
  ASSERT_EQ(first.LogIn(first_name), 1);
  first.ReceiveHeader(network::ServerAccountRevision);
  ASSERT_EQ(second.LogIn(second_name), 2);
  second.ReceiveHeader(network::ServerAccountRevision);
  second.ReceiveHeader(network::ServerAccountRevision);
  first.ReceiveHeader(network::ServerAccountRevision);
}

std::string AccountUpdateBody(const std::string& name, std::uint16_t udp_port) {
  std::string body;
  if (!name.empty()) {
    network::AppendU16(body, network::FieldName);
    network::AppendString(body, name);
  }
  network::AppendU16(body, network::FieldUdpPort);
  network::AppendU16(body, udp_port);
  return body;
}

std::string WithRoomForTests(std::string config) {
  // Every test client comes from 127.0.0.1: the per-address defences would
  // take the other tests for one attacker. Tests of a defence set its key.
  static const std::pair<const char*, const char*> kRoomy[] = {
      {"max_sessions_per_address", "1000"},
      {"max_unproven_per_address", "1000"},
      {"max_connects_per_minute", "0"},
      {"max_sessions_per_key", "0"},
      {"ban_seconds", "0"},
  };
  const auto open = config.find('{');
  if (open == std::string::npos) return config;
  for (const auto& [key, value] : kRoomy) {
    // A plain text search for the quoted key, so a value set by the test wins over the roomy one.
    if (config.find(std::string("\"") + key + "\"") != std::string::npos) continue;
    const auto next = config.find_first_not_of(" \t\r\n", open + 1);
    // Worked out anew for each key: "{}" first becomes {"max_sessions_per_address": 1000} without
    // a comma, and the next key then goes in front of it with one.
    const bool empty = next != std::string::npos && config[next] == '}';
    config.insert(open + 1, std::string("\"") + key + "\": " + value + (empty ? "" : ", "));
  }
  return config;
}

ServerProcess::ServerProcess(const std::string& config, std::uint16_t port, bool wait_listening,
                             const std::filesystem::path& runtime_dir, bool config_fifo) {
  // A port found free can be taken before the server binds it: outgoing
  // connections of tests running in parallel draw from the same range. A
  // server that lost its port that way is started again on another one.
  const bool pick = port == 0 && wait_listening && !config_fifo;
  for (int attempt = 1;; ++attempt) {
    port_ = port ? port : FreeTcpAndUdpPort();
    config_ = config;
    // Starts from the untouched config on each attempt, so the placeholder, 6 characters long, is
    // there again for the new port.
    for (auto at = config_.find("%PORT%"); at != std::string::npos; at = config_.find("%PORT%")) {
      config_.replace(at, 6, std::to_string(port_));
    }
    config_ = WithRoomForTests(config_);
    if (config_fifo) {
      // The server gets its config only when FeedConfig writes it, after construction, so waiting
      // for the port here could not succeed.
      if (::mkfifo((dir() / "config.json").c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo";
      wait_listening = false;
    } else if (!config_.empty()) {
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before the server is spawned.
      std::ofstream(dir() / "config.json") << config_;
    }
    if (!Spawn(runtime_dir) || !wait_listening) return;
    // Our own server, not another test's that happens to hold the port. The
    // signing key alone can take seconds on a loaded machine.
    WaitFor([this] { return !running() || ListeningBy(pid_, port_); }, 30s);
    if (running() && ListeningBy(pid_, port_)) return;
    const std::string log = Log();
    if (!pick || attempt == 5 || log.find("Address already in use") == std::string::npos) {
      ADD_FAILURE() << "server not listening on " << port_ << ":\n" << log;
      return;
    }
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    status_.reset();
    // A log left behind would still contain "Address already in use" and could make the next
    // attempt's failure look like another lost port.
    std::filesystem::remove(dir() / "qln_log.txt");
  }
}

bool ServerProcess::Spawn(const std::filesystem::path& runtime_dir) {
  const char* run_dir = std::getenv("QLN_RUN_DIR");
  const std::string program = std::string(run_dir ? run_dir : ".") + "/server/Server";
  // The marker lives in the runtime directory: give each server its own.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("XDG_RUNTIME_DIR=", 0) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("XDG_RUNTIME_DIR=" + (runtime_dir.empty() ? dir() : runtime_dir).string());
  // These pointers refer into the strings of env_text, which therefore must not grow or change
  // from here until the spawn.
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  const std::string dir_text = dir().string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  if (SpawnInDir(program.c_str(), dir_text.c_str(), argv, env.data(), pid_) != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << program;
    return false;
  }
  return true;
}

bool ServerProcess::FeedConfig(const std::function<void()>& meanwhile) {
  const std::string path = (dir() / "config.json").string();
  int fd = -1;
  // A writer's non-blocking open fails until a reader has the FIFO open.
  WaitFor(
      [&] {
        fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0 || !running();
      },
      30s);
  if (fd < 0) return false;
  // At this point the server has the FIFO open but has received no byte of its config, which is
  // the state the callback gets to observe.
  if (meanwhile) meanwhile();
  ::fcntl(fd, F_SETFL, 0);
  // The descriptor is blocking again, so a config larger than the pipe's buffer waits for the
  // reader instead of being cut short.
  const bool written = ::write(fd, config_.data(), config_.size()) ==
                       static_cast<ssize_t>(config_.size());
  ::close(fd);
  return written;
}

ServerProcess::~ServerProcess() {
  // A set status_ means the child was already reaped, and its pid may belong to another process by
  // now.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string ServerProcess::Log() const {
  return qln::test::WithoutLogTimes(ReadFile(dir() / "qln_log.txt"));
}

// Searches the whole log each time, so a line written before the call satisfies it at once.
bool ServerProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return Log().find(text) != std::string::npos; }, timeout);
}

// Also reaps the child. The exit status can be collected only once, so it is kept in status_: the
// exit code, or 128 plus the signal, such as 137 for SIGKILL (9).
bool ServerProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  WaitFor([this] { return !running(); }, timeout);
  return status_;
}

bool ServerProcess::Restart() {
  Signal(SIGTERM);
  // Tests whether a status exists, not its value: an exit code of 0 passes as well.
  if (!WaitExit(30s)) return false;
  pid_ = -1;
  status_.reset();
  if (!Spawn({})) return false;
  return WaitFor([this] { return !running() || ListeningBy(pid_, port_); }, 30s) && running();
}

void ServerProcess::Signal(int signal) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

// Handshake may have consumed the reason already and stored it, in which case waiting for another
// would fail; otherwise it is read from the connection.
std::pair<int, std::string> ReasonAndClose(TestClient& client) {
  const network::Command command = client.reason().header == network::ServerReason
                                       ? client.reason()
                                       : client.ReceiveHeader(network::ServerReason);
  std::uint8_t code = 0;
  std::string text;
  if (command.header == network::ServerReason) network::ParseServerReason(command.body, code, text);
  EXPECT_TRUE(client.WaitClosed());
  return {code, text};
}

// The arguments reach the shell unquoted, so callers quote them as needed. The pipe carries
// standard output only; standard error goes through a file in scratch, which has to live until it
// is read back.
AdminResult RunAdmin(const std::filesystem::path& cwd, const std::string& arguments) {
  const char* run_dir = std::getenv("QLN_RUN_DIR");
  TempDir scratch;
  const std::string err_file = (scratch.path() / "stderr.txt").string();
  const std::string command = "cd '" + cwd.string() + "' && timeout 60 '" +
                              std::string(run_dir ? run_dir : ".") + "/qln-admin' " + arguments +
                              " 2>'" + err_file + "'";
  AdminResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.err = ReadFile(err_file);
  return result;
}

AdminResult Admin(const ServerProcess& server, const std::string& arguments) {
  return RunAdmin("/", "--dir '" + server.dir().string() + "' " + arguments);
}

bool SocketReady(const ServerProcess& server) {
  return WaitFor([&] { return std::filesystem::exists(server.dir() / network::kAdminSocketName); },
                 30s);
}

}  // namespace qln::test
