/*
 * Runs the two kinds of server a client test can talk to, and reads what came of it. ServerProcess
 * starts the real program in a given folder on a free port and ends it on destruction. FakePeer
 * accepts one connection on its own thread, where received commands are stored under a mutex for
 * the test thread to fetch, while the test decides what is sent back. The free functions collect a
 * client's queued commands and search its log.
 */
#include <algorithm>
#include "tests/client_network/client_test_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

#include <gtest/gtest.h>

#include "network/encrypter.h"
#include "network/header.h"
#include "network/key_exchange.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

// Made on the first call and then shared by the whole process, so two clients using these keys
// appear to the server as the same user.
const TestKeys& SharedKeys() {
  static const TestKeys keys = [] {
    Encrypter encrypter;
    return TestKeys{encrypter.GetPublicKey(), encrypter.GetPrivateKey()};
  }();
  return keys;
}

// Empties the whole queue on each poll, so the result can hold commands that came after the wanted
// one. After 30 seconds it returns what it has without a failure; the caller must check the
// contents.
std::vector<network::Command> DrainUntil(network::Client& client, int header, int count) {
  std::vector<network::Command> popped;
  int seen = 0;
  qln::test::WaitFor(
      [&] {
        while (!client.CommandQueueEmpty()) {
          popped.push_back(client.PopCommand());
          if (popped.back().header == header) ++seen;
        }
        return seen >= count;
      },
      std::chrono::seconds(30));
  return popped;
}

std::vector<int> Headers(const std::vector<network::Command>& commands) {
  std::vector<int> headers;
  for (const auto& c : commands) headers.push_back(c.header);
  return headers;
}

// Cuts behind the first `last`: {10, 14, 9, 5, 3, 7} with 3 gives {10, 14, 9, 5, 3}. Without a
// match the list stays whole.
std::vector<int> UpTo(std::vector<int> headers, int last) {
  const auto end = std::find(headers.begin(), headers.end(), last);
  if (end != headers.end()) headers.erase(end + 1, headers.end());
  return headers;
}

int CountLines(const std::string& log, const std::string& prefix) {
  std::istringstream in(qln::test::WithoutLogTimes(log));
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

// Each search starts behind the previous match, so a text listed twice must occur twice; other
// text may stand between.
bool InOrder(const std::string& log, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const auto& text : texts) {
    at = log.find(text, at);
    if (at == std::string::npos) return false;
    at += text.size();
  }
  return true;
}

// Problems are recorded as test failures and leave ready() false instead of throwing.
// `extra_config` is pasted in front of the port, so it must be empty or end with a comma.
ServerProcess::ServerProcess(const fs::path& folder, const std::string& extra_config)
    : folder_(folder) {
  const char* run_dir = std::getenv("QLN_RUN_DIR");
  if (!run_dir) {
    ADD_FAILURE() << "QLN_RUN_DIR is not set";
    return;
  }
  const std::string program = (fs::path(run_dir) / "server" / "Server").string();
  if (!fs::exists(program)) {
    ADD_FAILURE() << program << " is not built";
    return;
  }
  // A runtime folder of its own: a client's marker elsewhere on this machine
  // (another test's, or a person's) must not make this server wait for it.
  const fs::path runtime = folder / "runtime";
  fs::create_directories(runtime);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    if (std::string(*entry).rfind("XDG_RUNTIME_DIR=", 0) != 0) environment.push_back(*entry);
  }
  environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
  std::vector<char*> envp;
  // These pointers lead into the strings of `environment`, which must not change from here until
  // the server is spawned.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const std::string dir = folder.string();
  // A port found free may be taken by a parallel test before the server
  // binds it; the server then ends at once, and the next port is tried.
  for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
    port_ = qln::test::FreeTcpAndUdpPort();
    std::ofstream(folder / "config.json")
        << "{" << extra_config << "\"port\": " << port_ << "}\n";
    std::string program_text = program;
    char* argv[] = {program_text.data(), nullptr};
    if (qln::test::SpawnInDir(program.c_str(), dir.c_str(), argv, envp.data(), pid_) != 0) {
      ADD_FAILURE() << "fork failed";
      return;
    }
    // The limit only guards against a hang: the first start makes the
    // server's signing key, slow on a busy machine.
    qln::test::WaitFor(
        [&] {
          int status = 0;
          // An exited server is reaped here, and clearing pid_ keeps the destructor from
          // signalling a process that is gone.
          if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return true;  // gone; not ready
          }
          ready_ = qln::test::ListeningBy(pid_, port_);
          return ready_;
        },
        std::chrono::seconds(60));
  }
  if (!ready_) ADD_FAILURE() << "the server did not start:\n" << Log();
}

ServerProcess::~ServerProcess() {
  // Essential after a failed start: kill with -1 would signal every process this user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  bool ended = qln::test::WaitFor(
      [&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(10));
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ServerProcess::Log() const {
  return qln::test::WithoutLogTimes(qln::test::ReadFile(folder_ / "qln_log.txt"));
}

class FakePeer::PeerSession : public network::Session {
 public:
  using Session::Session;
  // Only begins reading, so the peer says nothing until the test tells it to.
  void Start() override { BeginRead(); }
};

namespace asio = boost::asio;
using asio::ip::tcp;

FakePeer::FakePeer(std::uint16_t port)
    : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), port)),
      work_(asio::make_work_guard(io_)),
      session_(std::make_shared<PeerSession>(io_)) {
  // Runs on the peer's thread, hence the lock shared with Next and Received.
  session_->SetHandler(std::make_shared<network::CommandHandler>([this](network::Command c) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(std::move(c));
  }));
  acceptor_.async_accept(session_->socket(), [this](const boost::system::error_code& error) {
    if (!error) {
      session_->Start();
      accepted_ = true;
    }
  });
  // Started last, when the handler and the accept are in place. The work guard keeps run() from
  // returning while nothing is pending.
  thread_ = std::thread([this] { io_.run(); });
}

FakePeer::~FakePeer() {
  // The socket belongs to the peer's thread, so it is closed there. Closing cancels the pending
  // operations, and with the guard released run() can return and the join finishes.
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    session_->socket().close(ignored);
    acceptor_.close(ignored);
  });
  work_.reset();
  thread_.join();
}

void FakePeer::Disconnect() {
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    session_->socket().shutdown(tcp::socket::shutdown_both, ignored);
    session_->socket().close(ignored);
  });
}

// `meanwhile` is called on each poll before the lock is taken, so it may itself call Received.
// Commands are counted off with taken_ rather than removed, so Received still lists them all.
network::Command FakePeer::Next(const std::function<void()>& meanwhile) {
  network::Command result;
  bool got = qln::test::WaitFor([&] {
    if (meanwhile) meanwhile();
    std::lock_guard<std::mutex> lock(mutex_);
    if (taken_ >= received_.size()) return false;
    result = received_[taken_++];
    return true;
  });
  EXPECT_TRUE(got) << "no command from the client";
  return result;
}

std::vector<network::Command> FakePeer::Received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

const ServerSigner& FakePeer::TestServerKey() {
  static const ServerSigner key = ServerSigner::FromSeed(std::string(32, 'q'));
  return key;
}

network::CommonKeyOffer FakePeer::SendOffer(
    const std::string& client_public_key, std::uint32_t id, const ServerSigner& signer,
    const std::function<void(network::CommonKeyOffer&)>& change) {
  Encrypter& encrypter = session_->encrypter();
  encrypter.SetPublicKey(client_public_key);
  network::CommonKeyOffer offer;
  offer.crypted_key = encrypter.GetCryptedKey();
  offer.server_key = signer.GetPublicKey();
  offer.id = id;
  offer.nonce = network::MakeNonce();
  offer.server_signature = signer.Sign(network::ServerKeyTranscript(
      Encrypter::GetHash(client_public_key), offer.crypted_key, id, offer.nonce));
  // Applied after signing, so changing a signed field such as the id leaves a signature that no
  // longer fits. The frame keys below use the nonce as changed, the same one the client receives.
  if (change) change(offer);
  encrypter.DeriveFrameKeys(Encrypter::Side::kServer, offer.nonce);
  session_->Send(network::BuildCommonKeyOffer(network::kProtocolVersion, offer));
  return offer;
}

// Needs an accepted connection and a client whose next unread command is its answer to the offer.
void FakePeer::Handshake(const std::string& client_public_key, std::uint32_t id) {
  const network::CommonKeyOffer offer = SendOffer(client_public_key, id);
  const network::Command answer = Next();
  EXPECT_EQ(answer.header, network::ClientKeyReceived);
  std::string proof;
  network::ParseClientKeyReceived(answer.body, proof);
  EXPECT_TRUE(session_->encrypter().VerifyProof(
      network::KeyProofMessage(network::kProtocolVersion, Encrypter::GetHash(client_public_key),
                               offer),
      proof));
  // Sent before encryption is switched on, because this command is what tells the client to start
  // it.
  session_->Send(network::BuildServerStartEncryption());
  session_->EnableEncryption();
}

void FakePeer::SendRaw(const std::string& bytes) {
  // The completion handler holds this copy, keeping the bytes alive until the write has finished.
  auto data = std::make_shared<std::string>(bytes);
  asio::post(io_, [this, data] {
    asio::async_write(session_->socket(), asio::buffer(*data),
                      [data](const boost::system::error_code&, std::size_t) {});
  });
}
