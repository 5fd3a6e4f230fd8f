// The client's check of the server key: the first contact is remembered, and
// a changed key, a signature that does not verify or none at all end the
// connection before the key proof, with no new line in known_servers.txt.
// Against a scripted server end, and against a relay in front of the real
// server that shows the client a key of its own.
#include <sys/stat.h>

#include <boost/asio.hpp>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/managers/command_manager.h"
#include "client/network/client.h"
#include "network/encrypter.h"
#include "network/framing.h"
#include "network/header.h"
#include "network/key_exchange.h"
#include "network/server_signer.h"
#include "network/text.h"
#include "tests/client_network/client_test_util.h"
#include "tests/support/test_support.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using qln::test::ReadFile;
using qln::test::WaitFor;

// The address text as the client writes it at the start of a line in known_servers.txt and in its
// notices, so the expected strings can be built from a port alone.
std::string Name(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Runs the same handshake twice against one key and one port. The first contact has to write the
// line and announce it; the second has to find the line, stay quiet and leave the file as it is.
TEST(ServerKeyPin, FirstContactIsRememberedAndSaidThenKnown) {
  qln::test::TempDir dir(true);
  const TestKeys& keys = SharedKeys();
  const std::string key = FakePeer::TestServerKey().Fingerprint();
  const std::uint16_t port = qln::test::FreeTcpPort();
  for (int contact = 0; contact < 2; ++contact) {
    // Built anew per contact on the fixed port, because the remembered line is looked up by
    // address and port. The client is declared after it and so goes first at the end of the round.
    FakePeer peer(port);
    network::Client client(keys.public_key, keys.private_key, "127.0.0.1", peer.port(),
                           qln::test::FreeUdpPort());
    ASSERT_TRUE(WaitFor([&] { return peer.accepted(); }));
    // Both contacts on one port: the second finds the line.
    if (contact == 1) {
      ASSERT_EQ(ReadFile("known_servers.txt"), Name(peer.port()) + " " + key + "\n");
      // A comment line is put in front before the server key is sent. If the client wrote the file
      // anew from its entries on a known contact, that line would be lost and the last comparison
      // would fail.
      std::ofstream("known_servers.txt", std::ios::trunc)
          << "# mine\n" << Name(peer.port()) << " " << key << "\n";
    }
    peer.session().Send(network::BuildServerRequestFingerprint());
    EXPECT_EQ(peer.Next().header, network::ClientFingerprint);
    peer.Handshake(keys.public_key, 7);
    // Reading up to this command makes sure the client has dealt with the key before its notice,
    // log and file are looked at.
    DrainUntil(client, network::ServerStartEncryption);
    const std::string notice =
        "First connection to " + Name(peer.port()) + ", key " + key + " remembered";
    EXPECT_EQ(client.server_key_notice(), contact == 0 ? notice : "");
    EXPECT_EQ(client.server_key_refusal(), "");
    const std::string log = ReadFile("qln_log.txt");
    // The count is one in both rounds: the log keeps the line of the first contact, and the second
    // must not add another.
    EXPECT_EQ(CountLines(log, "INFO: " + notice), 1) << log;
    if (contact == 0) {
      EXPECT_EQ(ReadFile("known_servers.txt"), Name(peer.port()) + " " + key + "\n");
    } else {
      EXPECT_EQ(ReadFile("known_servers.txt"),
                "# mine\n" + Name(peer.port()) + " " + key + "\n");
    }
  }
}

// Each row breaks one thing about the key offer and must end the same way: the client hangs up,
// its proof is not sent, the reason is logged once and the file of known servers is unchanged.
TEST(ServerKeyPin, ABadMissingOrChangedKeyEndsTheConnectionBeforeTheProof) {
  const TestKeys& keys = SharedKeys();
  const ServerSigner impostor;
  const struct {
    const char* what;
    bool pinned;  // the test key is remembered for the port beforehand
    const ServerSigner* signer;
    // Applied to the offer after it was signed, which is why flipping a bit of the common key
    // leaves a signature that no longer fits. Null sends the offer as signed.
    std::function<void(network::CommonKeyOffer&)> change;
    // Sends command 5 through the older builder, with no room for key or signature; signer and
    // change are then unused.
    bool version2_layout;
    const char* refusal;  // after "127.0.0.1:PORT"
  } cases[] = {
      {"another key", true, &impostor, nullptr, false, " has changed (was "},
      {"a signature that does not verify", false, &FakePeer::TestServerKey(),
       [](network::CommonKeyOffer& offer) { offer.server_signature[0] ^= 1; }, false,
       " sent a key signature that does not verify: someone may be posing as it"},
      {"a signature over another common key", true, &FakePeer::TestServerKey(),
       [](network::CommonKeyOffer& offer) { offer.crypted_key[0] ^= 1; }, false,
       " sent a key signature that does not verify: someone may be posing as it"},
      {"an empty signature", false, &FakePeer::TestServerKey(),
       [](network::CommonKeyOffer& offer) { offer.server_signature.clear(); }, false,
       " sent a key signature that does not verify: someone may be posing as it"},
      {"command 5 without key and signature (version 2)", true, &FakePeer::TestServerKey(),
       nullptr, true, " sent no key signature: someone may be posing as it"},
  };
  qln::test::TempDir dir(true);  // one log for the whole process
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A file per case, known_servers1.txt for the first, so that a key pinned in one row cannot
    // decide the next. The log is shared by all of them.
    const std::string file = "known_servers" + std::to_string(++n) + ".txt";
    FakePeer peer;
    const std::string pinned =
        Name(peer.port()) + " " + FakePeer::TestServerKey().Fingerprint() + "\n";
    // The temporary stream closes at the end of the statement, so the line is on disk before the
    // client exists. Without a pin the file is not created, and it must still read as empty at the
    // end.
    if (c.pinned) std::ofstream(file) << pinned;
    network::Client client(keys.public_key, keys.private_key, "127.0.0.1", peer.port(),
                           qln::test::FreeUdpPort(), {},
                           std::make_shared<network::KnownServers>(file));
    ASSERT_TRUE(WaitFor([&] { return peer.accepted(); }));
    peer.session().Send(network::BuildServerRequestFingerprint());
    EXPECT_EQ(peer.Next().header, network::ClientFingerprint);
    if (c.version2_layout) {
      Encrypter& encrypter = peer.session().encrypter();
      encrypter.SetPublicKey(keys.public_key);
      peer.session().Send(network::BuildServerCryptedKey(encrypter.GetCryptedKey(),
                                                         std::string(64, 's'), 7,
                                                         network::MakeNonce()));
    } else {
      peer.SendOffer(keys.public_key, 7, *c.signer, c.change);
    }
    // The client hangs up without a word: no proof, no command 5 for the
    // application, and command 1 as for any lost connection.
    ASSERT_TRUE(WaitFor([&] {
      // The peer records the hang-up as a command of its own, so waiting for it means that
      // everything the client sent has arrived before the search for a proof below.
      for (const auto& command : peer.Received()) {
        if (command.header == network::ConnectionLost) return true;
      }
      return false;
    }));
    for (const auto& command : peer.Received()) {
      EXPECT_NE(command.header, network::ClientKeyReceived);
    }
    // The whole list is compared, not just its end: had command 5 been handed to the application,
    // it would stand between these two.
    EXPECT_EQ(Headers(DrainUntil(client, network::ConnectionLost)), (std::vector<int>{10, 1}));
    const std::string refusal = client.server_key_refusal();
    // A search with rfind from position 0 tests for a prefix. There are two forms because the
    // changed-key message starts with "The key of " and the others start with the address itself.
    EXPECT_EQ(refusal.rfind(Name(peer.port()) + c.refusal, 0) == 0 ||
                  refusal.rfind(std::string("The key of ") + Name(peer.port()) + c.refusal, 0) == 0,
              true)
        << refusal;
    EXPECT_EQ(client.FailureCause(), refusal);
    const std::string log = ReadFile("qln_log.txt");
    // Three rows share the same refusal wording, so it is the port in the text that keeps this
    // count at one in the shared log.
    EXPECT_EQ(CountLines(log, "ERROR: " + refusal), 1) << log;
    EXPECT_EQ(log.find("First connection"), std::string::npos) << log;
    EXPECT_EQ(ReadFile(file), c.pinned ? pinned : "");
    // The one message that names two keys is checked in full: the remembered key comes first, the
    // offered one second, and the file named is the one this client was given.
    if (std::string(c.what) == "another key") {
      EXPECT_EQ(refusal, "The key of " + Name(peer.port()) + " has changed (was " +
                             FakePeer::TestServerKey().Fingerprint() + ", now " +
                             impostor.Fingerprint() +
                             "). If its operator changed it, delete its line in " + file);
    }
  }
}

// A FIFO in place of known_servers.txt: the key cannot be checked, so the
// connection ends before the proof with a line that says why, and nothing
// waits for a writer to come.
TEST(ServerKeyPin, AFifoInPlaceOfTheFileIsRefusedWithoutWaiting) {
  qln::test::TempDir dir(true);
  // Opening a FIFO for reading normally blocks until a writer opens it, and none does here. A
  // client that simply opened the file would hang and the connection would not end.
  ASSERT_EQ(::mkfifo("known_servers.txt", 0600), 0);
  const TestKeys& keys = SharedKeys();
  FakePeer peer;
  network::Client client(keys.public_key, keys.private_key, "127.0.0.1", peer.port(),
                         qln::test::FreeUdpPort());
  ASSERT_TRUE(WaitFor([&] { return peer.accepted(); }));
  peer.session().Send(network::BuildServerRequestFingerprint());
  EXPECT_EQ(peer.Next().header, network::ClientFingerprint);
  peer.SendOffer(keys.public_key, 7, FakePeer::TestServerKey(), nullptr);
  EXPECT_EQ(Headers(DrainUntil(client, network::ConnectionLost)), (std::vector<int>{10, 1}));
  const std::string refusal = "Cannot read known_servers.txt (not a regular file), so the key of " +
                              Name(peer.port()) + " cannot be checked";
  EXPECT_EQ(client.server_key_refusal(), refusal);
  // Asking again after the refusal must also return at once, with no key.
  EXPECT_EQ(client.known_servers().Remembered(Name(peer.port())), "");
  EXPECT_EQ(CountLines(ReadFile("qln_log.txt"), "ERROR: " + refusal), 1);
  // The client must not have replaced the FIFO with a file of its own.
  EXPECT_TRUE(std::filesystem::is_fifo("known_servers.txt"));
}

// A man in the middle: listens where the client expects the server, relays
// to the real one and changes what the real server's command 5 says.
class Relay {
 public:
  using Change = std::function<void(network::CommonKeyOffer&)>;

  // With `instead`, command 5 is replaced by that command and the relay
  // hangs up.
  Relay(std::uint16_t server_port, Change change,
        std::optional<network::Command> instead = std::nullopt)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        server_port_(server_port),
        change_(std::move(change)),
        instead_(std::move(instead)) {
    // Started in the constructor's body, when all members exist, since Run uses the sockets and
    // flags at once.
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    // Set before the waking connection below, so that Run returns after its accept instead of
    // connecting to the server.
    stop_ = true;
    boost::system::error_code ignored;
    // A blocked accept is woken by a connection, not by a close.
    if (!accepted_) tcp::socket(io_).connect(acceptor_.local_endpoint(), ignored);
    acceptor_.close(ignored);
    // Shutting both sockets down ends the blocking reads in Run and Pump; without it the joins
    // could wait for ever.
    client_.shutdown(tcp::socket::shutdown_both, ignored);
    server_.shutdown(tcp::socket::shutdown_both, ignored);
    thread_.join();
    // Looked at only after Run has been joined, because Run is what starts this thread.
    if (upstream_.joinable()) upstream_.join();
  }
  // The system picked the port when the acceptor was bound in the constructor, so it is known at
  // once, and a client may connect before Run reaches its accept.
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Serves a single client. This thread carries the server's bytes down and may change them, while
  // Pump carries the client's bytes up untouched, so a proof from the client would reach the
  // server's log.
  void Run() {
    boost::system::error_code error;
    acceptor_.accept(client_, error);
    accepted_ = true;
    if (error || stop_) return;
    server_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server_port_), error);
    if (error) return;
    upstream_ = std::thread([this] { Pump(client_, server_); });
    // Down: plain frames until command 5, which is rewritten; then bytes.
    network::FrameCutter cutter;
    Encrypter plain;
    bool rewritten = false;
    char buffer[4096];
    while (!stop_) {
      const std::size_t got = server_.read_some(asio::buffer(buffer), error);
      if (error || got == 0) break;
      std::string out;
      // What follows command 5 may be encrypted with a key the relay does not have, so it is
      // passed on as raw bytes.
      if (rewritten) {
        out.assign(buffer, got);
      } else {
        // One read may hold several frames or part of one, so a round can end with nothing to
        // write yet.
        for (const std::string& frame : cutter.Feed(buffer, got)) {
          network::Command command = network::DeserializeFrame(frame, plain);
          // Leaves before change_ is called, which matters because a relay with a replacement may
          // be given a null change, and calling an empty std::function throws. Frames from the
          // same read that came earlier are still sent first.
          if (command.header == network::ServerCryptedKey && instead_) {
            out += network::SerializeFrame(*instead_, nullptr);
            asio::write(client_, asio::buffer(out), error);
            client_.shutdown(tcp::socket::shutdown_both, error);
            return;
          }
          if (command.header == network::ServerCryptedKey && !rewritten) {
            network::CommonKeyOffer offer =
                network::ParseCommonKeyOffer(network::kProtocolVersion, command.body);
            change_(offer);
            command = network::BuildCommonKeyOffer(network::kProtocolVersion, offer);
            rewritten = true;
          }
          out += network::SerializeFrame(command, nullptr);
        }
      }
      asio::write(client_, asio::buffer(out), error);
      if (error) break;
    }
    client_.shutdown(tcp::socket::shutdown_both, error);
  }
  void Pump(tcp::socket& from, tcp::socket& to) {
    boost::system::error_code error;
    char buffer[4096];
    for (;;) {
      const std::size_t got = from.read_some(asio::buffer(buffer), error);
      if (error || got == 0) break;
      asio::write(to, asio::buffer(buffer, got), error);
      if (error) break;
    }
    // Passes the client's hang-up on to the server, and also ends Run's blocking read on that
    // socket.
    to.shutdown(tcp::socket::shutdown_both, error);
  }

  // Declared first because the acceptor and sockets are built on it and must be destroyed before
  // it. It is not run: all calls here are blocking.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket client_{io_};
  tcp::socket server_{io_};
  std::uint16_t server_port_;
  Change change_;
  std::optional<network::Command> instead_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> accepted_{false};
  std::thread thread_;
  std::thread upstream_;
};

std::string ServerKeyOf(const std::string& log) {
  const std::string prefix = "INFO: Server key: ";
  const auto at = log.find(prefix);
  if (at == std::string::npos) return "";
  // With "INFO: Server key: SHA256:ab" and a newline, at is 0, the prefix has 18 characters and
  // the newline is at 27, which leaves 9 characters. Without a newline the length becomes huge and
  // substr stops at the end of the text.
  return log.substr(at + prefix.size(), log.find('\n', at) - at - prefix.size());
}

TEST(ServerKeyPin, ARelayThatShowsItsOwnKeyIsRefusedAndTheServerSeesNoProof) {
  qln::test::TempDir dir(true);
  std::filesystem::create_directory("server");
  ServerProcess server(std::filesystem::absolute("server"),
                       R"("max_total_read_average": 1000000, "max_session_read_average": 100000,)");
  ASSERT_TRUE(server.ready());
  const std::string real_key = ServerKeyOf(server.Log());
  // An empty key would make the pinned lines below meaningless, so the test stops here.
  ASSERT_EQ(real_key.rfind("SHA256:", 0), 0u) << server.Log();
  const TestKeys& keys = SharedKeys();
  const ServerSigner own;
  const struct {
    const char* what;
    Relay::Change change;
    std::string refusal;  // empty: logged in
  } cases[] = {
      {"passes everything", [](network::CommonKeyOffer&) {}, ""},
      {"its own key, signed by itself",
       [&](network::CommonKeyOffer& offer) {
         offer.server_key = own.GetPublicKey();
         // The signature is valid for the relay's own key and covers this very exchange, so only
         // the remembered key can give the relay away.
         offer.server_signature = own.Sign(network::ServerKeyTranscript(
             Encrypter::GetHash(keys.public_key), offer.crypted_key, offer.id, offer.nonce));
       },
       "has changed (was " + real_key + ", now " + own.Fingerprint() + ")"},
      {"the real key with a common key of its own",
       [](network::CommonKeyOffer& offer) { offer.crypted_key[7] ^= 1; },
       "sent a key signature that does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Relay relay(server.port(), c.change);
    // The client knows the real server under the address the relay took.
    const std::string pinned = Name(relay.port()) + " " + real_key + "\n";
    std::ofstream("known_servers.txt", std::ios::trunc) << pinned;
    // Counted before each connection, because the server's log runs through all cases and the
    // first one logs in.
    const auto proofs = CountLines(server.Log(), "INFO: Receive: 0x00000002");
    network::Client client(keys.public_key, keys.private_key, "127.0.0.1", relay.port(),
                           qln::test::FreeUdpPort());
    // The control case: the handshake works through the relay, so the refusals in the other cases
    // come from the changed offer.
    if (c.refusal.empty()) {
      const auto queue = DrainUntil(client, network::ServerStartEncryption);
      const auto headers = Headers(queue);
      EXPECT_NE(std::find(headers.begin(), headers.end(), network::ServerStartEncryption),
                headers.end())
          << server.Log();
      EXPECT_EQ(client.server_key_refusal(), "");
      continue;
    }
    DrainUntil(client, network::ConnectionLost);
    EXPECT_NE(client.server_key_refusal().find(c.refusal), std::string::npos)
        << client.server_key_refusal();
    EXPECT_EQ(CountLines(server.Log(), "INFO: Receive: 0x00000002"), proofs) << server.Log();
    EXPECT_EQ(ReadFile("known_servers.txt"), pinned);
  }
}

// A man in the middle cannot show the key's own warning: in place of the
// real server's command 5 it sends a command 22 that reads like it, which
// the client logs as unverified and shows only as a closed connection.
TEST(ServerKeyPin, ARelaysWarningBeforeTheKeyIsNotShown) {
  qln::test::TempDir dir(true);
  std::filesystem::create_directory("server");
  ServerProcess server(std::filesystem::absolute("server"), "");
  ASSERT_TRUE(server.ready());
  const std::string forged = "The key of this server has changed. If its operator changed it, "
                             "delete its line in known_servers.txt";
  // The added newline tests that the text cannot start a log line of its own; the log must show it
  // as \x0a.
  Relay relay(server.port(), nullptr,
              network::BuildServerReason(network::kReasonOther, forged + "\n"));
  const std::string pinned = Name(relay.port()) + " " + ServerKeyOf(server.Log()) + "\n";
  std::ofstream("known_servers.txt") << pinned;
  const TestKeys& keys = SharedKeys();
  auto commands = std::make_shared<CommandManager>(std::make_shared<ManagerAccessor>());
  commands->Connect({keys.public_key, keys.private_key, "127.0.0.1", relay.port(),
                     qln::test::FreeUdpPort()});
  ASSERT_TRUE(WaitFor([&] {
    // The status line moves on only as the manager is updated, so each try of the wait does that
    // first.
    commands->Update();
    return commands->StatusLine().find(L"(the server closed the connection), retrying in") !=
           std::wstring::npos;
  })) << WideToUtf8(commands->StatusLine());
  // The closed connection must count as an ordinary loss with a retry, not as a refused key.
  EXPECT_EQ(commands->key_refusal(), "");
  EXPECT_EQ(ReadFile("known_servers.txt"), pinned);
  const std::string log = ReadFile("qln_log.txt");
  // The relay accepts one client, so a retry cannot bring the forged text a second time.
  EXPECT_EQ(CountLines(log, "ERROR: The server closes the connection (unverified, sent before its "
                            "key was checked): " + forged + "\\x0a"),
            1)
      << log;
  // This is the wording without the unverified remark, which the forged reason must not get.
  EXPECT_EQ(log.find("ERROR: The server closes the connection: "), std::string::npos) << log;
}

}  // namespace
