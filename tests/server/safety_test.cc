// What a hostile or broken client cannot do to the server or to other users.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "network/header.h"
#include "network/key_exchange.h"
#include "tests/server/harness.h"

namespace qln::test {
namespace {

// The read averages are raised so that bursts such as 120 JSON bodies of 100000 bytes are not held
// back, and max_json_bytes has to stay above 100000, since the default of 16384 would refuse those
// bodies.
const char kRoomyConfig[] =
    R"({"port": %PORT%, "max_total_read_average": 1000000000,
        "max_session_read_average": 100000000, "max_json_bytes": 200000})";

// Returns user id first, revision second, so a test can compare both at once with make_pair(1u,
// 5u) or take .first as the id.
std::pair<uint32_t, uint32_t> Revision(const network::Command& command) {
  uint32_t id = 0, revision = 0;
  network::ParseServerAccountRevision(command.body, id, revision);
  return {id, revision};
}

// Encodes with the network code's own AppendU32, for bodies put together by hand that the Build
// functions would not produce.
std::string U32(uint32_t value) {
  std::string out;
  network::AppendU32(out, value);
  return out;
}

// Each test gets a fresh server with Alice as user 1 and Bob as user 2, so the next account made
// is number 3. Tests go straight on to Silent(), so the login must leave neither client with
// unread commands.
class ServerSafety : public ::testing::Test {
 protected:
  void SetUp() override { LogInTwo(alice, "Alice", bob, "Bob"); }

  // Alice's JSON still reaches Bob: the server is up and relaying.
  void ExpectStillRelaying() {
    alice.Send(network::BuildClientJSON("{\"still\":1}"));
    const network::Command command = bob.ReceiveHeader(network::ServerJSON);
    std::string info, json;
    network::ParseServerJSON(command.body, info, json);
    EXPECT_EQ(json, "{\"still\":1}");
    // rfind with position 0 matches only at the start, so this checks that the relayed message
    // names user 1, Alice, as its sender.
    EXPECT_EQ(info.rfind("{\"id\":\"1\"", 0), 0u) << info;
    // The sender gets a copy too; it is read here so that it does not linger in Alice's stream.
    alice.ReceiveHeader(network::ServerJSON);
  }

  // The server must be declared before the clients: their initialisers ask it for its port, and
  // members are destroyed in reverse order, so the clients go first.
  ServerProcess server{kRoomyConfig};
  TestClient alice{server.port(), 0};
  TestClient bob{server.port(), 1};
};

TEST_F(ServerSafety, SessionsWithoutTheHandshakeReachNobodyAndCreateNoAccount) {
  TestClient stranger(server.port(), 2);
  // The read limit is sent before any handshake, so it has to be consumed or the Silent() check
  // below would see it.
  stranger.ReceiveHeader(network::ServerReadLimit);
  stranger.Send(network::BuildClientJSON("{\"spam\":1}"));
  stranger.Send(network::BuildClientPlayerPosition(1, 2, 3, 4, 5));
  stranger.Send(network::BuildClientAccountUpdate(AccountUpdateBody("Mallory")));
  stranger.Send(network::BuildClientAccountField(network::FieldName, "Mallory"));
  stranger.Send(network::BuildClientRequestAccountData(1, 0));
  EXPECT_TRUE(stranger.Silent());
  EXPECT_TRUE(alice.Silent());
  EXPECT_TRUE(bob.Silent());
  EXPECT_TRUE(server.WaitForLog("not allowed at this stage"));

  // The user list holds the two real users only, no id 0.
  alice.Send(network::BuildClientAccountUpdate(AccountUpdateBody("Alice")));
  // Alice's update is answered with one revision per known user. Two reads giving ids 1 and 2,
  // followed by silence, show that the stranger's commands left no third entry.
  std::vector<uint32_t> ids;
  ids.push_back(Revision(alice.ReceiveHeader(network::ServerAccountRevision)).first);
  ids.push_back(Revision(alice.ReceiveHeader(network::ServerAccountRevision)).first);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(alice.Silent());
}

// Everything that arrives until the server closes the connection.
std::vector<int> HeadersUntilClosed(TestClient& client) {
  std::vector<int> headers;
  while (auto command = client.Receive()) headers.push_back(command->header);
  return headers;
}

// The version-1 forgery: name a user's fingerprint, answer command 5 without
// decrypting anything and take keystream from the encrypted read-limit
// notices. Version 1 is refused, and in version 3 command 3 (and with it the
// encrypted phase) comes only after a proof that needs the user's private key.
TEST_F(ServerSafety, AnotherUsersFingerprintGivesNoUseOfTheId) {
  {
    TestClient impostor(server.port(), 3);
    impostor.ReceiveHeader(network::ServerReadLimit);
    // The second argument is the protocol version: 1 here, kProtocolVersion in the cases further
    // down.
    impostor.Send(network::BuildClientFingerprint(alice.fingerprint(), 1, 40000));
    impostor.ReceiveHeader(network::ServerUnsupportedVersion);
    impostor.Send(network::BuildClientKeyReceived());
    EXPECT_TRUE(impostor.Silent());
  }
  // Each answer is a function because it may need the impostor's offer, which exists only once the
  // server's command 3 has arrived. The last case replays a genuine signature by Alice's key, but
  // one made for another session's offer.
  const struct {
    const char* what;
    std::function<network::Command(TestClient& impostor)> answer;
  } cases[] = {
      {"no proof", [](TestClient&) { return network::BuildClientKeyReceived(); }},
      {"garbage",
       [](TestClient&) { return network::BuildClientKeyReceived(std::string(384, 'x')); }},
      {"the right message signed by another key",
       [this](TestClient& impostor) {
         // The signed message is exactly what the server expects for this session, so only the
         // signing key can make this proof fail.
         return network::BuildClientKeyReceived(impostor.encrypter().SignProof(
             network::KeyProofMessage(network::kProtocolVersion, alice.fingerprint(),
                                      impostor.offer())));
       }},
      {"Alice's own proof from her earlier session",
       [this](TestClient&) { return alice.key_answer(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestClient impostor(server.port(), 3);
    impostor.ReceiveHeader(network::ServerReadLimit);
    impostor.Send(
        network::BuildClientFingerprint(alice.fingerprint(), network::kProtocolVersion, 40000));
    impostor.ReceiveHeader(network::ServerCryptedKey);
    // The server names Alice's id before anything is proved, so knowing the id must not be enough
    // to act as her.
    EXPECT_EQ(impostor.id(), 1);
    impostor.Send(c.answer(impostor));
    // Sent right behind the bad proof, this must be neither relayed nor answered: the list of
    // headers up to the close has to be empty.
    impostor.Send(network::BuildClientJSON("{\"fake\":1}"));
    EXPECT_EQ(HeadersUntilClosed(impostor), std::vector<int>{});
  }
  std::string log = server.Log();
  size_t failed = 0;
  // Searching on from at + 1 counts every occurrence. The four cases give four lines; the version
  // 1 attempt adds none, as it was turned away before any proof. The newline in the pattern keeps
  // an id such as 10 from matching.
  for (auto at = log.find("ERROR: Key proof failed, closing session: 1\n"); at != std::string::npos;
       at = log.find("ERROR: Key proof failed, closing session: 1\n", at + 1)) {
    ++failed;
  }
  EXPECT_EQ(failed, 4u) << log;

  // Alice's account is untouched and she is still logged in.
  EXPECT_TRUE(alice.Silent());
  EXPECT_TRUE(bob.Silent());
  bob.Send(network::BuildClientRequestAccountData(1, 5));  // Bob holds revision 5
  EXPECT_TRUE(bob.Silent());
  EXPECT_EQ(server.Log().find("Logout User: 1"), std::string::npos);
  ExpectStillRelaying();
}

TEST_F(ServerSafety, ConnectionLostFromTheWireIsIgnored) {
  // The body names user 1, so if the server took Bob's command at face value it would log Alice
  // out.
  bob.Send(network::Command(network::ConnectionLost, U32(1)));
  EXPECT_TRUE(server.WaitForLog("Dropped a connection-lost command sent by a client"));
  EXPECT_TRUE(alice.Silent());
  EXPECT_EQ(server.Log().find("Logout User: 1"), std::string::npos);
  ExpectStillRelaying();
}

TEST_F(ServerSafety, OnlyTheNewestSessionOfAUserLogsItOut) {
  // Key 0 is Alice's, so this login yields her id 1 again instead of a new account.
  TestClient second(server.port(), 0);
  ASSERT_EQ(second.LogIn("Alice"), 1);
  second.ReceiveHeader(network::ServerAccountRevision);
  EXPECT_EQ(Revision(bob.ReceiveHeader(network::ServerAccountRevision)), std::make_pair(1u, 5u));

  alice.Disconnect();  // the older session goes: Alice stays logged in
  // Waiting until the server has handled the loss gives Bob's silence a meaning; checked earlier,
  // it might only show that the server had not got there yet.
  EXPECT_TRUE(server.WaitForLog("INFO: Receive: 0x00000001 4byte\n"));
  EXPECT_TRUE(bob.Silent());
  EXPECT_EQ(server.Log().find("Logout User: 1"), std::string::npos);

  second.Disconnect();
  // The revision goes from 5 straight to 6, so the older session's end changed nothing in between.
  EXPECT_EQ(Revision(bob.ReceiveHeader(network::ServerAccountRevision)), std::make_pair(1u, 6u));
  EXPECT_TRUE(server.WaitForLog("INFO: Logout User: 1 "));
}

TEST_F(ServerSafety, MalformedInputIsDroppedAndServingGoesOn) {
  // Bodies too short for their command, lengths larger than what follows (50 announced, 5 bytes
  // present), keys that do not parse and an unknown header. The explicit size 6 keeps the zero
  // bytes, at which a plain literal would end.
  const std::vector<network::Command> bad = {
      network::Command(network::ClientPlayerPosition, "abc"),
      network::Command(network::ClientRequestAccountData, "ab"),
      network::Command(network::ClientAccountField, U32(163) + U32(50) + "short"),
      network::Command(network::ClientAccountUpdate, std::string("\x00\xa3\x00\x00\x00\x09", 6) + "abc"),
      network::Command(network::ClientFingerprint, "x"),
      network::Command(network::ClientPublicKey, "not DER"),
      network::Command(0xEE, "unknown"),
  };
  for (const network::Command& command : bad) alice.Send(command);
  // Broken frames: empty ones and an LZ4 block that does not decode.
  alice.SendRaw("~~");
  const std::string bad_block = std::string("\xF0\x10\x00", 3) + "not an lz4 block";
  // The block is sealed with Alice's real session key, so it passes decryption and fails only when
  // it is decompressed.
  alice.SendRaw(network::Stuff("\xF1" + alice.encrypter().Seal(bad_block, "\xF1")) + "~");
  EXPECT_TRUE(bob.Silent());
  EXPECT_TRUE(server.WaitForLog("malformed body"));
  EXPECT_TRUE(server.WaitForLog("ERROR: Broken compressed data\n"));
  ExpectStillRelaying();

  // Before the handshake too; a key that does not parse registers nobody.
  TestClient newcomer(server.port(), 2);
  newcomer.ReceiveHeader(network::ServerReadLimit);
  newcomer.Send(network::Command(network::ClientFingerprint, "short"));
  newcomer.Send(network::Command(network::ClientPublicKey, "not DER at all"));
  newcomer.Send(network::Command(network::ClientPublicKey, ""));
  // The same connection can still log in after its bad keys, and it gets id 3, the next free one,
  // so none of them used up an id.
  EXPECT_EQ(newcomer.LogIn("Carol"), 3);
  EXPECT_TRUE(server.running());
}

TEST_F(ServerSafety, AClientThatStopsReadingIsClosedWhileOthersChat) {
  TestClient mute(server.port(), 2, 4096);
  ASSERT_EQ(mute.LogIn("Mute"), 3);
  // From here on Mute reads nothing. 100 KB bodies are never compressed.
  constexpr int kMessages = 120;
  int delivered = 0;
  // 120 bodies of 100000 bytes make 12000000 bytes, while 42 already exceed the queue limit of
  // 4194304. The rest leaves room for what the socket buffers of the system take in before the
  // queue starts to grow.
  for (int i = 0; i < kMessages; ++i) {
    const std::string text = Incompressible(100000, i);
    alice.Send(network::BuildClientJSON(text));
    std::string info, json;
    // Bob and Alice both read their copy in every round, so their queues stay short and only
    // Mute's can reach the limit.
    network::ParseServerJSON(bob.ReceiveHeader(network::ServerJSON).body, info, json);
    network::ParseServerJSON(alice.ReceiveHeader(network::ServerJSON).body, info, json);
    delivered += json == text;
  }
  EXPECT_EQ(delivered, kMessages);
  EXPECT_TRUE(server.WaitForLog("ERROR: Send queue over 4194304 bytes, closing session: 3\n"));
  EXPECT_TRUE(mute.WaitClosed(std::chrono::seconds(20)));
  ExpectStillRelaying();
}

}  // namespace
}  // namespace qln::test
