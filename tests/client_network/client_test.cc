// network::Client against the real Server program, and its failures to
// start. Each case works in a fresh folder: qln_log.txt is the client's log.
#include "client/network/client.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/managers/account_manager.h"
#include "network/encrypter.h"
#include "network/header.h"
#include "network/text.h"
#include "tests/client_network/client_test_util.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using qln::test::ReadFile;
using qln::test::WaitFor;

fs::path ServerFolder() {
  fs::create_directory("server");
  return fs::absolute("server");
}

// A new user's first frames (fingerprint and the 420-byte public key) come
// to about 530 bytes, and the server divides a session's bytes by the whole
// seconds since that session was prepared (at least one). A connection in
// the first two seconds of the server's life is therefore over the limit of
// 500 and banished; a client started by hand is never that quick.
void LetTheFirstSessionAge() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

std::vector<std::uint32_t> RevisionIds(const std::vector<network::Command>& commands) {
  std::vector<std::uint32_t> ids;
  for (const auto& c : commands) {
    if (c.header != network::ServerAccountRevision) continue;
    std::uint32_t id = 0, revision = 0;
    network::ParseServerAccountRevision(c.body, id, revision);
    ids.push_back(id);
  }
  return ids;
}

// The whole road: account, handshake as a new user, the account update and
// the revisions and account data coming back encrypted.
TEST(ClientServerTest, NewUserCompletesTheHandshakeAndSendsItsAccount) {
  qln::test::TempDir dir(true);
  ServerProcess server(ServerFolder());
  ASSERT_TRUE(server.ready());
  LetTheFirstSessionAge();

  // The port the account reports is the one the socket uses, as in a client
  // whose config.json and account.xml agree.
  const std::uint16_t udp_port = qln::test::FreeUdpPort();
  std::ofstream("account.xml") << "<name>Mia</name><udp_port>" << udp_port << "</udp_port>";
  auto account = std::make_shared<AccountManager>(std::make_shared<ManagerAccessor>());
  account->Load("account.xml");
  ASSERT_EQ(account->GetUdpPort(), udp_port);
  network::Client client(account->GetPublicKey(), account->GetPrivateKey(), "127.0.0.1",
                         server.port(), udp_port);
  ASSERT_TRUE(client.GetSession());

  std::vector<network::Command> queue = DrainUntil(client, network::ServerStartEncryption);
  EXPECT_EQ(UpTo(Headers(queue), 3), (std::vector<int>{10, 14, 9, 5, 3})) << server.Log();
  auto session = client.GetSession();
  EXPECT_TRUE(session->IsEncrypted());
  const int own_id = session->id();
  EXPECT_GT(own_id, 0);

  session->Send(network::BuildClientAccountUpdate(account->Serialize()));
  std::vector<network::Command> revisions = DrainUntil(client, network::ServerAccountRevision);
  ASSERT_EQ(RevisionIds(revisions), (std::vector<std::uint32_t>{std::uint32_t(own_id)}))
      << server.Log();
  EXPECT_TRUE(revisions.back().encrypted);

  session->Send(network::BuildClientRequestAccountData(own_id, 0));
  std::vector<network::Command> data = DrainUntil(client, network::ServerAccountData);
  ASSERT_FALSE(data.empty());
  ASSERT_EQ(data.back().header, network::ServerAccountData);
  std::uint32_t id = 0, revision = 0;
  std::string entries;
  network::ParseServerAccountData(data.back().body, id, revision, entries);
  EXPECT_EQ(id, std::uint32_t(own_id));
  std::string name;
  while (!entries.empty()) {
    std::uint16_t type = 0;
    std::string text;
    std::uint32_t number = 0;
    entries.erase(0, network::ParseAccountDataEntry(entries, type, text, number));
    if (type == network::FieldName) name = text;
  }
  EXPECT_EQ(name, "Mia");

  std::string log = ReadFile("qln_log.txt");
  EXPECT_EQ(CountLines(log, "ERROR: "), 0) << log;
  EXPECT_TRUE(InOrder(log, {"INFO: Starting common key exchange...\n",
                            "INFO: Starting a new session...\n",
                            "INFO: Receive local public key fingerprint request\n",
                            "INFO: Receive local public key request\n",
                            "INFO: Receive common key and server signature\n",
                            "INFO: Start encrypted session\n"}))
      << log;
}

TEST(ClientServerTest, KnownUserGetsTheCommonKeyWithoutAPublicKeyRequest) {
  qln::test::TempDir dir(true);
  ServerProcess server(ServerFolder());
  ASSERT_TRUE(server.ready());
  LetTheFirstSessionAge();
  const TestKeys& keys = SharedKeys();
  int first_id = 0;
  {
    network::Client first(keys.public_key, keys.private_key, "127.0.0.1", server.port(),
                          qln::test::FreeUdpPort());
    EXPECT_EQ(UpTo(Headers(DrainUntil(first, network::ServerStartEncryption)), 3),
              (std::vector<int>{10, 14, 9, 5, 3}))
        << server.Log();
    first_id = first.GetSession()->id();
    // The account exists once the first encrypted command 17 proved the key.
    std::string update;
    network::AppendU16(update, network::FieldUdpPort);
    network::AppendU16(update, 39391);
    first.GetSession()->Send(network::BuildClientAccountUpdate(update));
    DrainUntil(first, network::ServerAccountRevision);
  }
  network::Client second(keys.public_key, keys.private_key, "127.0.0.1", server.port(),
                         qln::test::FreeUdpPort());
  EXPECT_EQ(Headers(DrainUntil(second, network::ServerStartEncryption)),
            (std::vector<int>{10, 14, 5, 3}))
      << server.Log();
  EXPECT_EQ(second.GetSession()->id(), first_id);
  EXPECT_TRUE(second.GetSession()->IsEncrypted());
}

TEST(ClientServerTest, FullServerRefusesWithCommandFifteen) {
  qln::test::TempDir dir(true);
  ServerProcess server(ServerFolder(), "\"min_session_read_average\": 200, ");
  ASSERT_TRUE(server.ready());
  const TestKeys& keys = SharedKeys();
  network::Client client(keys.public_key, keys.private_key, "127.0.0.1", server.port(),
                         qln::test::FreeUdpPort());
  EXPECT_EQ(Headers(DrainUntil(client, network::ConnectionLost)), (std::vector<int>{15, 1}));
  std::string log = ReadFile("qln_log.txt");
  EXPECT_EQ(CountLines(log, "ERROR: "), 1) << log;
  EXPECT_NE(log.find("ERROR: Server too crowded\n"), std::string::npos) << log;
  EXPECT_EQ(client.FailureCause(), "the server is full");
}

// A private world refuses an unlisted key after its proof with command 22,
// whose text is the client's reason for having no connection.
TEST(ClientServerTest, APrivateWorldsRefusalIsTheFailureCause) {
  qln::test::TempDir dir(true);
  ServerProcess server(ServerFolder(), "\"access\": \"invite\", ");
  ASSERT_TRUE(server.ready());
  const TestKeys& keys = SharedKeys();
  network::Client client(keys.public_key, keys.private_key, "127.0.0.1", server.port(),
                         qln::test::FreeUdpPort());
  const auto headers = Headers(DrainUntil(client, network::ConnectionLost));
  ASSERT_GE(headers.size(), 2u);
  EXPECT_EQ(headers[headers.size() - 2], network::ServerReason);
  const std::string text = "This world is private. Ask its operator to add your key: " +
                           HexEncode(Encrypter::GetHash(keys.public_key));
  EXPECT_EQ(client.FailureCause(), text);
  const std::string log = ReadFile("qln_log.txt");
  EXPECT_NE(log.find("ERROR: The server closes the connection: " + text + "\n"), std::string::npos)
      << log;
}

TEST(ClientStartTest, UnknownHostLeavesNoSession) {
  qln::test::TempDir dir(true);
  network::Client client("", "", "no-such-host.invalid", 39390, qln::test::FreeUdpPort());
  EXPECT_FALSE(client.GetSession());
  EXPECT_TRUE(client.CommandQueueEmpty());
  EXPECT_EQ(client.FailureCause(), "no such host");
  EXPECT_FALSE(client.failed_locally());
  std::string log = ReadFile("qln_log.txt");
  EXPECT_EQ(CountLines(log, "ERROR: "), 1) << log;
  EXPECT_EQ(CountLines(log, "ERROR: resolve"), 1) << log;
}

// Another user's client on this machine has our configured UDP port: the
// session takes another one and tells the server that one.
TEST(ClientStartTest, TakenUdpPortGivesAnotherOneAnnouncedInTheFingerprint) {
  qln::test::TempDir dir(true);
  boost::asio::io_context io;
  boost::asio::ip::udp::socket taken(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), qln::test::FreeUdpPort()));
  const std::uint16_t configured = taken.local_endpoint().port();
  const TestKeys& keys = SharedKeys();
  FakePeer peer;
  network::Client client(keys.public_key, keys.private_key, "127.0.0.1", peer.port(), configured);
  ASSERT_TRUE(client.GetSession());
  const std::uint16_t bound = client.GetSession()->udp_local_port();
  EXPECT_NE(bound, configured);
  ASSERT_TRUE(WaitFor([&] { return peer.accepted(); }));
  peer.session().Send(network::BuildServerRequestFingerprint());
  const network::Command fingerprint = peer.Next();
  ASSERT_EQ(fingerprint.header, network::ClientFingerprint);
  std::string hash;
  std::uint32_t version = 0;
  std::uint16_t announced = 0;
  network::ParseClientFingerprint(fingerprint.body, hash, version, announced);
  EXPECT_EQ(announced, bound);
  // The server's test datagrams reach the announced port.
  boost::asio::ip::udp::socket probe(io, boost::asio::ip::udp::v4());
  boost::system::error_code error;
  probe.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), bound), error);
  EXPECT_EQ(error, boost::asio::error::address_in_use);

  std::string log = ReadFile("qln_log.txt");
  EXPECT_EQ(CountLines(log, "ERROR: "), 0) << log;
  EXPECT_NE(log.find("INFO: UDP port " + std::to_string(configured) + " is taken, using " +
                     std::to_string(bound) + " instead\n"),
            std::string::npos)
      << log;
}

// What the server says when it turns the client away is kept for the
// status line.
TEST(ClientStartTest, TheServersRefusalIsTheCause) {
  struct Case {
    network::Command refusal;
    std::string cause;
  };
  const Case cases[] = {
      {network::BuildServerFull(), "the server is full"},
      {network::BuildServerUnsupportedVersion(1),
       "the server does not accept version " + std::to_string(network::kProtocolVersion) +
           " of this client, only v1"},
      // Before the key check anyone could have sent it: not shown.
      {network::BuildServerReason(network::kReasonNotInvited, "This world is private."),
       "the server closed the connection"},
  };
  qln::test::TempDir dir(true);
  const TestKeys& keys = SharedKeys();
  for (const Case& c : cases) {
    FakePeer peer;
    network::Client client(keys.public_key, keys.private_key, "127.0.0.1", peer.port(),
                           qln::test::FreeUdpPort());
    ASSERT_TRUE(WaitFor([&] { return peer.accepted(); }));
    EXPECT_EQ(client.FailureCause(), "");
    peer.session().Send(c.refusal);
    DrainUntil(client, c.refusal.header);
    EXPECT_EQ(client.FailureCause(), c.cause) << c.refusal.header;
  }
}

// The real server refuses an unlisted key of a private world after the key
// exchange, before command 3: sealed, its words reach the status line.
TEST(ClientStartTest, APrivateWorldsRefusalAfterTheKeyIsShown) {
  qln::test::TempDir dir(true);
  ServerProcess server(dir.path() / "server_folder", "\"access\": \"invite\", ");
  ASSERT_TRUE(server.ready());
  const TestKeys& keys = SharedKeys();
  network::Client client(keys.public_key, keys.private_key, "127.0.0.1", server.port(),
                         qln::test::FreeUdpPort());
  DrainUntil(client, network::ServerReason);
  EXPECT_EQ(client.FailureCause().rfind("This world is private", 0), 0u) << client.FailureCause();
}

// Command 22 says what the server wants the user to read, so it counts only
// from a server whose key has been checked, and after the key offer only
// sealed with the keys that offer gave (a plain one there is anyone's); its
// text, and the log line, never carry control characters from the network.
TEST(ClientStartTest, AReasonIsShownOnlyFromAServerWhoseKeyIsChecked) {
  const std::string text =
      "The key has changed.\x1b[2J\nERROR: delete known_servers.txt\xc2\x9b";
  const std::string logged =
      "The key has changed.\\x1b[2J\\x0aERROR: delete known_servers.txt\\xc2\\x9b";
  enum class When { kBeforeTheKey, kAfterTheKeyPlain, kAfterTheKey, kEncrypted };
  const struct {
    When when;
    std::string cause;
    std::string line;
  } cases[] = {
      {When::kBeforeTheKey, "the server closed the connection",
       "ERROR: The server closes the connection (unverified, sent before its key was checked): " +
           logged},
      {When::kAfterTheKeyPlain, "the server closed the connection",
       "ERROR: The server closes the connection (unverified, not sealed): " + logged},
      {When::kAfterTheKey, "The key has changed.[2JERROR: delete known_servers.txt",
       "ERROR: The server closes the connection: " + logged},
      {When::kEncrypted, "The key has changed.[2JERROR: delete known_servers.txt",
       "ERROR: The server closes the connection: " + logged},
  };
  const TestKeys& keys = SharedKeys();
  qln::test::TempDir dir(true);  // one log for the whole process
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(++round);
    const int lines_before = CountLines(ReadFile("qln_log.txt"), c.line);
    FakePeer peer;
    network::Client client(keys.public_key, keys.private_key, "127.0.0.1", peer.port(),
                           qln::test::FreeUdpPort());
    ASSERT_TRUE(WaitFor([&] { return peer.accepted(); }));
    if (c.when == When::kAfterTheKey || c.when == When::kAfterTheKeyPlain) {
      peer.SendOffer(keys.public_key, 7);
      EXPECT_EQ(peer.Next().header, network::ClientKeyReceived);
    } else if (c.when == When::kEncrypted) {
      peer.Handshake(keys.public_key, 7);
    }
    const network::Command reason = network::BuildServerReason(network::kReasonBanned, text);
    if (c.when == When::kAfterTheKeyPlain) {
      peer.session().Send(reason);
    } else {
      peer.session().SendSealed(reason);  // as the server sends it
    }
    DrainUntil(client, network::ServerReason);
    EXPECT_EQ(client.FailureCause(), c.cause);
    const std::string log = ReadFile("qln_log.txt");
    EXPECT_EQ(CountLines(log, c.line), lines_before + 1) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  }
}

TEST(ClientStartTest, NoServerListeningIsSilent) {
  qln::test::TempDir dir(true);
  const TestKeys& keys = SharedKeys();
  // Bound but not listening: connections are refused, and no parallel test
  // can start a server on this port meanwhile.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket closed_port(io);
  closed_port.open(boost::asio::ip::tcp::v4());
  closed_port.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  {
    network::Client client(keys.public_key, keys.private_key, "127.0.0.1",
                           closed_port.local_endpoint().port(), qln::test::FreeUdpPort());
    ASSERT_TRUE(client.GetSession());
    EXPECT_TRUE(WaitFor([&] { return client.GetSession()->connect_failed(); }));
    EXPECT_TRUE(client.CommandQueueEmpty());
    EXPECT_EQ(client.FailureCause(), "connection refused");
    EXPECT_FALSE(client.failed_locally());
  }
  std::string log = ReadFile("qln_log.txt");
  EXPECT_EQ(CountLines(log, "ERROR: "), 0) << log;
  EXPECT_NE(log.find("INFO: Starting a new session...\n"), std::string::npos) << log;
}

}  // namespace
