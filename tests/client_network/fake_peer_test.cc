// The client against a scripted server end built from the real Session, so
// each handshake step, the byte layout of the answers and the switch to
// encryption can be checked one at a time.
#include <boost/asio.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/network/client.h"
#include "network/encrypter.h"
#include "network/header.h"
#include "tests/client_network/client_test_util.h"
#include "tests/support/test_support.h"

namespace {

using qln::test::WaitFor;

TEST(ClientHandshakeTest, AnswersEachStepAndSwitchesToEncryption) {
  qln::test::TempDir dir(true);
  const TestKeys& keys = SharedKeys();
  FakePeer peer;
  const std::uint16_t udp_port = qln::test::FreeUdpPort();
  network::Client client(keys.public_key, keys.private_key, "127.0.0.1", peer.port(), udp_port);
  ASSERT_TRUE(WaitFor([&] { return peer.accepted(); }));

  // Fingerprint request: fingerprint, version 3 and the UDP port.
  peer.session().Send(network::BuildServerRequestFingerprint());
  peer.session().Send(network::BuildServerReadLimit(321));
  network::Command fingerprint = peer.Next();
  ASSERT_EQ(fingerprint.header, network::ClientFingerprint);
  std::string hash;
  std::uint32_t version = 0;
  std::uint16_t announced_port = 0;
  network::ParseClientFingerprint(fingerprint.body, hash, version, announced_port);
  EXPECT_EQ(hash, Encrypter::GetHash(keys.public_key));
  EXPECT_EQ(version, 3u);
  EXPECT_EQ(announced_port, udp_port);
  EXPECT_TRUE(WaitFor([&] { return client.read_limit() == 321; }));

  // A body too short for its fields is logged and queued; the network thread
  // carries on answering.
  peer.session().Send(network::Command(network::ServerReadLimit, "s"));
  peer.session().Send(network::BuildServerRequestPublicKey());
  network::Command public_key = peer.Next();
  ASSERT_EQ(public_key.header, network::ClientPublicKey);
  EXPECT_EQ(public_key.body, keys.public_key);

  // The common key under the client's public key with a nonce; the client
  // answers with 2 carrying its proof.
  peer.Handshake(keys.public_key, 7);
  // Sealed from now on, and first that it reads a tick's positions as one frame.
  const network::Command batches = peer.Next();
  EXPECT_EQ(batches.header, network::ClientPositionBatches);
  EXPECT_TRUE(batches.encrypted);
  EXPECT_EQ(batches.body, std::string(1, '\x01'));
  for (std::uint32_t id : {7u, 0u, 8u}) {
    peer.session().Send(network::BuildServerPlayerPosition(id, -5, 6, 300, 9, -2));
  }

  std::vector<network::Command> queue = DrainUntil(client, network::ServerPlayerPosition, 3);
  EXPECT_EQ(Headers(queue), (std::vector<int>{10, 14, 14, 9, 5, 3, 6, 6, 6}));
  ASSERT_EQ(queue.size(), 9u);
  EXPECT_TRUE(client.GetSession()->IsEncrypted());
  EXPECT_EQ(client.GetSession()->id(), 7);
  // Decrypted in step with the server's stream, and the filter for the
  // roster: the own id and id 0 are the local player.
  EXPECT_TRUE(queue[6].encrypted);
  EXPECT_EQ(queue[8].body, network::BuildServerPlayerPosition(8, -5, 6, 300, 9, -2).body);
  EXPECT_TRUE(client.IsOwnPosition(*network::ReadPositionUpdate(queue[6])));
  EXPECT_TRUE(client.IsOwnPosition(*network::ReadPositionUpdate(queue[7])));
  EXPECT_FALSE(client.IsOwnPosition(*network::ReadPositionUpdate(queue[8])));
  EXPECT_FALSE(network::ReadPositionUpdate(queue[5]));
  EXPECT_THROW(network::ReadPositionUpdate(network::Command(network::ServerPlayerPosition, "\0")),
               network::MalformedBody);

  // Application traffic from the main thread goes out encrypted.
  client.GetSession()->Send(network::BuildClientJSON("{\"a\":1}"));
  network::Command json = peer.Next();
  EXPECT_EQ(json.header, network::ClientJSON);
  EXPECT_TRUE(json.encrypted);
  EXPECT_EQ(json.body, "{\"a\":1}");

  // A batch comes out as the positions it holds, in order; one of another
  // version or a broken length is queued as it came and holds no position.
  const std::string first = network::BuildServerPlayerPosition(8, 1, 2, 3, 4, 5).body;
  const std::string second = network::BuildServerPlayerPosition(9, -1, -2, -3, 6, -7).body;
  peer.session().Send(network::BuildServerPlayerPositions(first + second));
  peer.session().Send(network::Command(network::ServerPlayerPositions, "\x02" + first));
  peer.session().Send(network::Command(network::ServerPlayerPositions, "\x01" + first + "x"));
  const std::string third = network::BuildServerPlayerPosition(10, 0, 0, 0, 0, 0).body;
  peer.session().Send(network::BuildServerPlayerPositions(third));
  queue = DrainUntil(client, network::ServerPlayerPosition, 3);
  EXPECT_EQ(Headers(queue), (std::vector<int>{6, 6, 28, 28, 6}));
  ASSERT_EQ(queue.size(), 5u);
  EXPECT_EQ(queue[0].body, first);
  EXPECT_EQ(queue[1].body, second);
  EXPECT_EQ(queue[4].body, third);
  EXPECT_TRUE(queue[0].encrypted);

  // Losing the connection queues command 1 carrying the id.
  peer.Disconnect();
  std::vector<network::Command> rest = DrainUntil(client, network::ConnectionLost);
  ASSERT_EQ(Headers(rest), (std::vector<int>{1}));
  EXPECT_EQ(rest[0].body, std::string("\0\0\0\7", 4));

  std::string log = qln::test::ReadFile("qln_log.txt");
  EXPECT_EQ(CountLines(log, "ERROR: "), 3) << log;
  EXPECT_NE(log.find("ERROR: Bad command 14"), std::string::npos) << log;
  EXPECT_EQ(CountLines(log, "ERROR: Bad command 28"), 2) << log;
  EXPECT_TRUE(InOrder(log, {"INFO: Starting common key exchange...\n",
                            "INFO: Checking local public key encryption key pair...\n",
                            "INFO: Starting a new session...\n",
                            "INFO: Receive local public key fingerprint request\n",
                            "INFO: Send local public key fingerprint...\n",
                            "INFO: Receive local public key request\n",
                            "INFO: Send local public key...\n",
                            "INFO: Receive common key and server signature\n",
                            "INFO: Start encrypted session\n"}))
      << log;
}

// Frames from the server that fail authentication, or plain frames after
// command 3, are someone else's: the client closes and queues command 1.
TEST(ClientHandshakeTest, TamperedOrPlainFramesFromTheServerCloseTheSession) {
  const TestKeys& keys = SharedKeys();
  // The frames are built by functions because they depend on the session's state after its
  // handshake, which does not exist yet when the table is made.
  const struct {
    const char* what;
    std::function<std::string(network::Session& peer)> frame;
    const char* log;
  } cases[] = {
      {"flipped bit",
       [](network::Session& peer) {
         // The bit is flipped in the unstuffed bytes, which are then stuffed again and given a new
         // delimiter. Changing the stuffed form could damage the framing instead, and the frame
         // would not reach the authentication check as one whole frame.
         std::string packet =
             network::Unstuff(peer.Serialize(network::BuildServerJSON("{}", "{\"x\":1}")));
         packet.pop_back();  // the delimiter
         packet[5] ^= 0x04;
         return network::Stuff(packet) + "~";
       },
       "ERROR: Frame failed authentication, closing session: 7\n"},
      {"replayed",
       [](network::Session& peer) {
         // Serialize runs once and its bytes are sent twice, so the second copy is identical to
         // the first and was valid when it was made.
         const std::string frame = peer.Serialize(network::BuildServerJSON("{}", "{\"x\":1}"));
         return frame + frame;
       },
       "ERROR: Frame failed authentication, closing session: 7\n"},
      {"plain after 3",
       [](network::Session&) {
         return network::SerializeFrame(network::BuildServerJSON("{}", "{\"x\":1}"), nullptr);
       },
       "ERROR: Plain frame on an authenticated session, closing session: 7\n"},
  };
  qln::test::TempDir dir(true);  // one log for the whole process
  // The log grows across the cases, so the expected number of errors rises with them: 1, 2, 3.
  int closed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePeer peer;
    network::Client client(keys.public_key, keys.private_key, "127.0.0.1", peer.port(),
                           qln::test::FreeUdpPort());
    ASSERT_TRUE(WaitFor([&] { return peer.accepted(); }));
    peer.session().Send(network::BuildServerRequestFingerprint());
    EXPECT_EQ(peer.Next().header, network::ClientFingerprint);
    peer.Handshake(keys.public_key, 7);
    // Takes the handshake's commands out of the queue, leaving `rest` with just what the bad frame
    // causes, and makes sure the client has reached command 3 before that frame is sent.
    DrainUntil(client, network::ServerStartEncryption);
    // SendRaw puts the prepared bytes on the socket as they are; Send would build a new frame from
    // a command.
    peer.SendRaw(c.frame(peer.session()));
    std::vector<network::Command> rest = DrainUntil(client, network::ConnectionLost);
    // A replayed frame is delivered the first time only.
    EXPECT_EQ(Headers(rest), (std::string(c.what) == "replayed" ? std::vector<int>{21, 1}
                                                                 : std::vector<int>{1}));
    const std::string log = qln::test::ReadFile("qln_log.txt");
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    // The first two cases log the same text, so for the second it is this count that shows a new
    // error was written.
    EXPECT_EQ(CountLines(log, "ERROR: "), ++closed) << log;
  }
}

// A private key that does not fit is logged before the session starts but does not prevent it. The
// fingerprint and the public key can still be sent, as neither answer needs the private key.
TEST(ClientHandshakeTest, MismatchedKeyPairIsReportedAndTheClientCarriesOn) {
  qln::test::TempDir dir(true);
  const TestKeys& keys = SharedKeys();
  Encrypter other;
  FakePeer peer;
  network::Client client(keys.public_key, other.GetPrivateKey(), "127.0.0.1", peer.port(),
                         qln::test::FreeUdpPort());
  ASSERT_TRUE(client.GetSession());
  ASSERT_TRUE(WaitFor([&] { return peer.accepted(); }));
  peer.session().Send(network::BuildServerRequestFingerprint());
  EXPECT_EQ(peer.Next().header, network::ClientFingerprint);
  peer.session().Send(network::BuildServerRequestPublicKey());
  EXPECT_EQ(peer.Next().body, keys.public_key);
  std::string log = qln::test::ReadFile("qln_log.txt");
  EXPECT_TRUE(InOrder(log, {"INFO: Checking local public key encryption key pair...\n",
                            "ERROR: Incorrect local key pair\n",
                            "INFO: Starting a new session...\n"}))
      << log;
}

}  // namespace

namespace {

// A client connected to a peer that has said nothing yet, with the log.
struct HostileServer : ::testing::Test {
  // Members are built in this order and destroyed in reverse: the client needs the peer's port,
  // and it is gone before the peer and the folder are.
  qln::test::TempDir dir{true};
  FakePeer peer;
  network::Client client{SharedKeys().public_key, SharedKeys().private_key, "127.0.0.1",
                         peer.port(), qln::test::FreeUdpPort()};
  // A fatal failure in SetUp keeps the test body from running, so the tests can use peer.session()
  // at once.
  void SetUp() override { ASSERT_TRUE(WaitFor([&] { return peer.accepted(); })); }
  std::string Log() const { return qln::test::ReadFile("qln_log.txt"); }
};

TEST_F(HostileServer, EachHandshakeCommandIsAnsweredOnceAndOnlyInItsTurn) {
  // Out of turn: the key and the switch before the fingerprint was asked.
  peer.session().Send(network::BuildServerStartEncryption());
  peer.session().Send(network::BuildServerRequestPublicKey());
  for (int i = 0; i < 50; ++i) peer.session().Send(network::BuildServerRequestFingerprint());
  for (int i = 0; i < 50; ++i) peer.session().Send(network::BuildServerRequestPublicKey());
  // Commands are handled in order, so once this one is queued the flood before it has been dealt
  // with.
  peer.session().Send(network::BuildServerReadLimit(77));
  EXPECT_EQ(peer.Next().header, network::ClientFingerprint);
  EXPECT_EQ(peer.Next().header, network::ClientPublicKey);
  std::vector<network::Command> queue = DrainUntil(client, network::ServerReadLimit);
  // Of 103 commands sent, 3 are accepted; the 100 ignored ones do not enter the queue.
  EXPECT_EQ(Headers(queue), (std::vector<int>{10, 9, 14}));
  EXPECT_FALSE(client.GetSession()->IsEncrypted());
  const std::string log = Log();
  EXPECT_EQ(CountLines(log, "INFO: Receive local public key request"), 1) << log;
  // Logging is limited as well: 100 ignored commands may leave at most 25 lines.
  EXPECT_LE(CountLines(log, "ERROR: Ignored command"), 25) << log;
}

TEST_F(HostileServer, PositionsWaitOnlyAsTheNewestOfEachUser) {
  for (int x = 0; x < 3000; ++x) {
    peer.session().Send(network::BuildServerPlayerPosition(8, static_cast<int16_t>(x), 0, 0, 0, 0));
    peer.session().Send(network::BuildServerPlayerPosition(9, static_cast<int16_t>(-x), 0, 0, 0, 0));
  }
  // Its 60,000 bytes show when the flood has been taken in.
  const std::string marker = qln::test::Incompressible(60000);
  peer.session().Send(network::BuildServerJSON("{}", marker));
  ASSERT_TRUE(WaitFor([&] { return client.queued_bytes() >= marker.size(); }));
  std::vector<network::Command> queue;
  while (!client.CommandQueueEmpty()) queue.push_back(client.PopCommand());
  EXPECT_EQ(Headers(queue), (std::vector<int>{6, 6, 21}));
  ASSERT_EQ(queue.size(), 3u);
  // x ends at 2999, so 6,000 positions shrink to the last one of user 8 and the last one of user
  // 9.
  EXPECT_EQ(queue[0].body, network::BuildServerPlayerPosition(8, 2999, 0, 0, 0, 0).body);
  EXPECT_EQ(queue[1].body, network::BuildServerPlayerPosition(9, -2999, 0, 0, 0, 0).body);
  // Popping gives the bytes back: the count falls from at least 60,000 to under 1,000.
  EXPECT_LT(client.queued_bytes(), 1000u);
}

TEST_F(HostileServer, AFloodPastTheReceiveCapDropsTheSession) {
  struct Case {
    const char* what;
    network::Command command;
    int count;
  };
  // Compressible 64 KiB bodies travel as about 300 bytes each; 2-byte frames
  // cost the queue far more than their size.
  const std::vector<Case> cases = {
      {"lz4 bombs", network::BuildServerJSON("{}", std::string(65000, 'a')), 400},
      {"tiny frames", network::Command(0x63, "x"), 200000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePeer flood;
    network::Client victim(SharedKeys().public_key, SharedKeys().private_key, "127.0.0.1",
                           flood.port(), qln::test::FreeUdpPort());
    ASSERT_TRUE(WaitFor([&] { return flood.accepted(); }));
    for (int i = 0; i < c.count; ++i) flood.session().Send(c.command);
    std::vector<network::Command> queue;
    // Nothing is taken until the connection is gone: the queue holds all.
    ASSERT_TRUE(WaitFor([&] {
      return victim.queued_bytes() > network::Client::kMaxQueuedBytes / 2 &&
             !victim.GetSession()->online();
    }, std::chrono::seconds(30)));
    // The command that crosses the cap may still be counted in full, so the slack has room for one
    // 65,000-byte body and its overhead.
    EXPECT_LE(victim.queued_bytes(), network::Client::kMaxQueuedBytes + 70000);
    while (!victim.CommandQueueEmpty()) queue.push_back(victim.PopCommand());
    ASSERT_FALSE(queue.empty());
    // The notice of the loss is queued even though the queue is full, and it comes last.
    EXPECT_EQ(queue.back().header, network::ConnectionLost);
    EXPECT_LT(queue.size(), static_cast<size_t>(c.count));
  }
  EXPECT_EQ(CountLines(Log(), "ERROR: Receive queue over 8388608 bytes, closing the session"), 2);
}

TEST_F(HostileServer, AServerThatStopsReadingDropsTheSessionAtTheSendCap) {
  // A listener that accepts and never reads.
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  network::Client sender(SharedKeys().public_key, SharedKeys().private_key, "127.0.0.1",
                         acceptor.local_endpoint().port(), qln::test::FreeUdpPort());
  // This socket must stay open until the end of the test, or the session would drop for a reason
  // other than the cap.
  tcp::socket mute(io);
  acceptor.accept(mute);
  // A small receive buffer lets the system take in less for the silent end, so the unsent data
  // piles up in the client's queue sooner.
  mute.set_option(asio::socket_base::receive_buffer_size(4096));
  const std::string text = qln::test::Incompressible(100000);
  // The condition itself sends: each poll adds another 100,000 incompressible bytes, so about 42
  // unsent texts reach the cap of 4,194,304.
  ASSERT_TRUE(WaitFor([&] {
    sender.GetSession()->Send(network::BuildClientJSON(text));
    return !sender.GetSession()->online();
  }, std::chrono::seconds(30)));
  EXPECT_LE(sender.GetSession()->queued_bytes(), network::Client::kMaxSendQueueBytes + 200000);
  EXPECT_EQ(Headers(DrainUntil(sender, network::ConnectionLost)).back(), network::ConnectionLost);
  EXPECT_EQ(CountLines(Log(), "ERROR: Send queue over 4194304 bytes, closing the session"), 1);
}

}  // namespace
