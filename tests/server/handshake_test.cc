// The key exchange and admission against the real Server program.
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "network/header.h"
#include "network/key_exchange.h"
#include "tests/server/harness.h"

namespace qln::test {
namespace {

// Limits high enough that a handshake right after start-up is never banished.
const char kRoomyConfig[] =
    R"({"port": %PORT%, "max_total_read_average": 1000000, "max_session_read_average": 100000})";

// DER public key of a fresh pair of `bits` with exponent `e`.
std::string PublicKeyDer(unsigned bits, long e) {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::InvertibleRSAFunction pair;
  pair.Initialize(rng, bits, CryptoPP::Integer(e));
  std::string der;
  CryptoPP::StringSink sink(der);
  CryptoPP::RSA::PublicKey(pair).DEREncode(sink);
  return der;
}

uint16_t ReadLimit(const network::Command& command) {
  uint16_t limit = 0;
  network::ParseServerReadLimit(command.body, limit);
  return limit;
}

TEST(ServerHandshake, NewUserThenKnownUserOrderAndEncryption) {
  ServerProcess server(kRoomyConfig);
  std::vector<int> seen;
  {
    TestClient client(server.port(), 0);
    EXPECT_EQ(client.LogIn("Alice", &seen), 1);
    EXPECT_EQ(seen, (std::vector<int>{network::ServerRequestFingerprint, network::ServerReadLimit,
                                      network::ServerRequestPublicKey, network::ServerCryptedKey,
                                      network::ServerStartEncryption}));
    // Command 3 is the last plain frame; the answer to 17 comes encrypted.
    client.ReceiveHeader(network::ServerAccountRevision);
    for (size_t i = 0; i < client.first_bytes().size(); ++i) {
      EXPECT_EQ(client.first_bytes()[i] == network::kEncryptedMarker, i >= seen.size()) << i;
    }
  }
  // Who came and went, and from where, for the operator.
  ASSERT_TRUE(server.WaitForLog("INFO: Logout User: 1 Alice from 127.0.0.1"));
  EXPECT_NE(server.Log().find("INFO: Login User: 1 "), std::string::npos) << server.Log();

  // The same key again: command 5 follows command 8 directly.
  seen.clear();
  TestClient again(server.port(), 0);
  EXPECT_EQ(again.LogIn("Alice", &seen), 1);
  EXPECT_EQ(seen, (std::vector<int>{network::ServerRequestFingerprint, network::ServerReadLimit,
                                    network::ServerCryptedKey,
                                    network::ServerStartEncryption}));
  // A second key is a second user.
  TestClient other(server.port(), 1);
  EXPECT_EQ(other.LogIn("Bob"), 2);

  const std::string log = server.Log();
  EXPECT_EQ(log.rfind("INFO: Quillane Server 0.1.1 Build 3\nINFO: Server key: SHA256:", 0), 0u)
      << log;
  EXPECT_NE(log.find("\nINFO: Stand-alone Mode\n"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO: UDP destination is 127.0.0.1:39391"), std::string::npos);
  EXPECT_NE(log.find("INFO: Receive: 0x00000008 74byte from 127.0.0.1"), std::string::npos);
  // Command 5: the crypted key, the 32-byte server key, its 64-byte
  // signature, the id and a 32-byte nonce; command 2 carries the 384-byte
  // proof.
  EXPECT_EQ(other.common_key().body.size(), 4u + 384 + 4 + 32 + 4 + 64 + 4 + 4 + 32);
  EXPECT_TRUE(network::OfferSignatureHolds(other.fingerprint(), other.offer()));
  EXPECT_EQ(other.key_answer().body.size(), 4u + 384);
  EXPECT_NE(log.find("INFO: Receive: 0x00000002 388byte from 127.0.0.1"), std::string::npos);
}

TEST(ServerHandshake, PublicKeysOutsideThePolicyAreRefused) {
  ServerProcess server(kRoomyConfig);
  const struct {
    unsigned bits;
    long e;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {1024, 65537, "modulus of 1024 bits, not 2048 to 4096"},
      {2048, 17, "public exponent other than 65537"},
      {2048, 3, "public exponent other than 65537"},
      {2048, 65537, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    SCOPED_TRACE(c.e);
    const std::string key = PublicKeyDer(c.bits, c.e);
    TestClient client(server.port(), 0);
    client.ReceiveHeader(network::ServerReadLimit);
    client.Send(network::BuildClientFingerprint(Encrypter::GetHash(key),
                                                network::kProtocolVersion, 39391));
    client.ReceiveHeader(network::ServerRequestPublicKey);
    client.Send(network::BuildClientPublicKey(key));
    if (*c.refusal) {
      EXPECT_TRUE(client.Silent());
      EXPECT_TRUE(server.WaitForLog(std::string("ERROR: Refused public key: ") + c.refusal));
    } else {
      EXPECT_EQ(client.ReceiveHeader(network::ServerCryptedKey).header,
                network::ServerCryptedKey);
    }
  }
  // Not DER at all is refused the same way.
  TestClient client(server.port(), 0);
  client.ReceiveHeader(network::ServerReadLimit);
  client.Send(network::BuildClientPublicKey("not DER"));
  EXPECT_TRUE(server.WaitForLog("ERROR: Refused public key: not an RSA public key"));
}

TEST(ServerHandshake, ReadLimitsOfFirstAndSecondClient) {
  ServerProcess server;  // defaults: 5000 / 500 / 100
  TestClient first(server.port(), 0);
  first.ReceiveHeader(network::ServerRequestFingerprint);
  EXPECT_EQ(ReadLimit(first.ReceiveHeader(network::ServerReadLimit)), 200);
  // Until somebody has logged in, the start value holds.
  TestClient second(server.port(), 1);
  second.ReceiveHeader(network::ServerRequestFingerprint);
  EXPECT_EQ(ReadLimit(second.ReceiveHeader(network::ServerReadLimit)), 200);
  ASSERT_EQ(first.Handshake(), 1);
  // One user: min(500, 5000 / 2), told to every session.
  EXPECT_EQ(ReadLimit(first.ReceiveHeader(network::ServerReadLimit)), 500);
  EXPECT_EQ(ReadLimit(second.ReceiveHeader(network::ServerReadLimit)), 500);
  // The second user leaves it at 500: nothing more is announced.
  ASSERT_EQ(second.Handshake(), 2);
  EXPECT_TRUE(first.Silent());
}

TEST(ServerHandshake, RefusedWhenTheMinimumIsNotBelowTheStartLimit) {
  ServerProcess server(R"({"port": %PORT%, "min_session_read_average": 200})");
  TestClient client(server.port(), 0);
  auto command = client.Receive();
  ASSERT_TRUE(command);
  EXPECT_EQ(command->header, network::ServerFull);
  EXPECT_TRUE(client.WaitClosed());
  EXPECT_TRUE(server.WaitForLog("INFO: Refuse Session"));
}

TEST(ServerHandshake, OnlyProvenSessionsShareTheBudgetAndLeavingMakesRoom) {
  // min(500, 1500 / (k + 1)) reaches the minimum of 150 with the ninth
  // logged-in session.
  ServerProcess server(R"({"port": %PORT%, "max_total_read_average": 1500,
                           "min_session_read_average": 150, "handshake_timeout": 120})");
  // Connections that never finish the key exchange take nobody's share.
  std::vector<std::unique_ptr<TestClient>> idle;
  for (int i = 0; i < 12; ++i) {
    idle.push_back(std::make_unique<TestClient>(server.port(), 0));
    EXPECT_EQ(ReadLimit(idle.back()->ReceiveHeader(network::ServerReadLimit)), 200);
  }
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 9; ++i) {
    clients.push_back(std::make_unique<TestClient>(server.port(), 0));
    ASSERT_EQ(clients.back()->LogIn(), 1);
  }
  {
    TestClient refused(server.port(), 0);
    EXPECT_EQ(refused.ReceiveHeader(network::ServerFull).header, network::ServerFull);
  }
  while (clients[0]->Receive(300ms)) {
  }
  // Each departure raises the limit again.
  clients.resize(4);
  std::vector<int> announced;
  ASSERT_TRUE(WaitFor([&] {
    while (auto command = clients[0]->Receive(100ms)) {
      if (command->header == network::ServerReadLimit) announced.push_back(ReadLimit(*command));
    }
    return announced.size() >= 5;
  }));
  EXPECT_EQ(announced, (std::vector<int>{166, 187, 214, 250, 300}));
  TestClient admitted(server.port(), 0);
  admitted.ReceiveHeader(network::ServerRequestFingerprint);
  EXPECT_EQ(ReadLimit(admitted.ReceiveHeader(network::ServerReadLimit)), 300);
  // Lowered once the newcomer is in.
  ASSERT_EQ(admitted.Handshake(), 1);
  EXPECT_EQ(ReadLimit(clients[0]->ReceiveHeader(network::ServerReadLimit)), 250);
}

TEST(ServerHandshake, UnsupportedVersionGetsCommand16AndStaysOpen) {
  ServerProcess server(kRoomyConfig);
  TestClient client(server.port(), 0);
  client.ReceiveHeader(network::ServerRequestFingerprint);
  client.ReceiveHeader(network::ServerReadLimit);
  // Versions 1 and 2 are as unsupported as 4 while their settings are off.
  for (uint32_t version : {1u, 2u, 4u}) {
    client.Send(network::BuildClientFingerprint(client.fingerprint(), version, 39391));
    auto answer = client.Receive();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->header, network::ServerUnsupportedVersion);
    uint32_t accepted = 0;
    network::ParseServerUnsupportedVersion(answer->body, accepted);
    EXPECT_EQ(accepted, 3u);
    EXPECT_TRUE(client.Silent());
    EXPECT_TRUE(server.WaitForLog("INFO: Unsupported Client Version : v" +
                                  std::to_string(version) + "\n"));
  }
  EXPECT_EQ(server.Log().find("Receive: 0x00000008"), std::string::npos);
  EXPECT_EQ(server.Log().find("allow_protocol_v"), std::string::npos);
  // Still open: the right version then goes through.
  client.Send(network::BuildClientFingerprint(client.fingerprint(), 3, 39391));
  client.ReceiveHeader(network::ServerRequestPublicKey);
}

TEST(ServerHandshake, OneLargestMessageIsABurstButAFloodIsBanishedYetHandled) {
  // Default limits: 500 bytes a second with two users.
  ServerProcess server;
  TestClient watcher(server.port(), 1);
  TestClient greedy(server.port(), 0);
  LogInTwo(watcher, "Watcher", greedy, "Greedy");
  // A message of max_json_bytes a moment after the login is relayed.
  const std::string text = Incompressible(16384);
  greedy.Send(network::BuildClientJSON(text));
  std::string info, json;
  network::ParseServerJSON(watcher.ReceiveHeader(network::ServerJSON).body, info, json);
  EXPECT_EQ(json, text);
  EXPECT_EQ(server.Log().find("Banished"), std::string::npos) << server.Log();

  // Another one at once is far above the limit: handled, then banished.
  const std::string more = Incompressible(16000);
  greedy.Send(network::BuildClientJSON(more));
  EXPECT_TRUE(greedy.WaitClosed());
  network::ParseServerJSON(watcher.ReceiveHeader(network::ServerJSON).body, info, json);
  EXPECT_EQ(json, more);
  EXPECT_TRUE(server.WaitForLog("INFO: Logout User: 2 "));
  const std::string log = server.Log();
  const auto banished = log.find("INFO: Banished session: 2\n");
  ASSERT_NE(banished, std::string::npos);
  EXPECT_LT(log.find("INFO: Receive JSON: "), banished);
  EXPECT_LT(banished, log.rfind("INFO: Receive JSON: "));
  EXPECT_LT(log.rfind("INFO: Receive JSON: "), log.find("INFO: Logout User: 2"));
  EXPECT_EQ(log.find("Banished session: 1"), std::string::npos);
  // Others are still served.
  TestClient late(server.port(), 2);
  late.ReceiveHeader(network::ServerRequestFingerprint);
}

// 200 arrivals at once, more than the signing pool takes in one go: each is
// signed in its turn within the deadline, none is closed for the backlog.
TEST(ServerHandshake, ABurstOfArrivalsIsSignedInTurnNotRefused) {
  ServerProcess server(R"({"port": %PORT%, "max_total_read_average": 10000000,
                           "max_session_read_average": 100000, "max_sessions_per_address": 400,
                           "max_unproven_per_address": 400, "max_connects_per_minute": 1000})");
  TestClient first(server.port(), 0);
  ASSERT_EQ(first.LogIn("First"), 1);
  std::vector<std::unique_ptr<TestClient>> burst;
  for (int i = 0; i < 200; ++i) {
    burst.push_back(std::make_unique<TestClient>(server.port(), 0));
    burst.back()->ReceiveHeader(network::ServerRequestFingerprint);
  }
  for (auto& client : burst) {
    client->Send(network::BuildClientFingerprint(client->fingerprint(), 3, 39391));
  }
  int offered = 0;
  for (auto& client : burst) offered += client->ReceiveHeader(network::ServerCryptedKey).header ==
                                        network::ServerCryptedKey;
  EXPECT_EQ(offered, 200);
  EXPECT_EQ(server.Log().find("backlog"), std::string::npos);
}

}  // namespace
}  // namespace qln::test
