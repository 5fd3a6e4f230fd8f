// The client against a scripted server end built from the real Session, so
// each handshake step, the byte layout of the answers and the switch to
// encryption can be checked one at a time.
#include <boost/asio.hpp>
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

  // Fingerprint request: fingerprint, version 1 and the UDP port.
  peer.session().Send(network::BuildServerRequestFingerprint());
  peer.session().Send(network::BuildServerReadLimit(321));
  network::Command fingerprint = peer.Next();
  ASSERT_EQ(fingerprint.header, network::ClientFingerprint);
  std::string hash;
  std::uint32_t version = 0;
  std::uint16_t announced_port = 0;
  network::ParseClientFingerprint(fingerprint.body, hash, version, announced_port);
  EXPECT_EQ(hash, Encrypter::GetHash(keys.public_key));
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(announced_port, udp_port);
  EXPECT_TRUE(WaitFor([&] { return client.read_limit() == 321; }));

  // A body too short for its fields is logged and queued; the network thread
  // carries on answering.
  peer.session().Send(network::Command(network::ServerCryptedKey, "short"));
  peer.session().Send(network::BuildServerRequestPublicKey());
  network::Command public_key = peer.Next();
  ASSERT_EQ(public_key.header, network::ClientPublicKey);
  EXPECT_EQ(public_key.body, keys.public_key);

  // The common key under the client's public key; the client answers with 2.
  peer.session().encrypter().SetPublicKey(keys.public_key);
  peer.session().Send(network::BuildServerCryptedKey(peer.session().encrypter().GetCryptedKey(),
                                                     std::string(384, 's'), 7));
  EXPECT_EQ(peer.Next().header, network::ClientKeyReceived);
  peer.session().Send(network::BuildServerStartEncryption());
  peer.session().EnableEncryption();
  for (std::uint32_t id : {7u, 0u, 8u}) {
    peer.session().Send(network::BuildServerPlayerPosition(id, -5, 6, 300, 9, -2));
  }

  std::vector<network::Command> queue = DrainUntil(client, network::ServerPlayerPosition, 3);
  EXPECT_EQ(Headers(queue), (std::vector<int>{10, 14, 5, 9, 5, 3, 6, 6, 6}));
  ASSERT_EQ(queue.size(), 9u);
  EXPECT_TRUE(client.GetSession()->IsEncrypted());
  EXPECT_EQ(client.GetSession()->id(), 7);
  // Decrypted in step with the server's stream, and the filter for the
  // roster: the own id and id 0 are the local player.
  EXPECT_TRUE(queue[6].encrypted);
  EXPECT_EQ(queue[8].body, network::BuildServerPlayerPosition(8, -5, 6, 300, 9, -2).body);
  EXPECT_TRUE(client.IsOwnPosition(queue[6]));
  EXPECT_TRUE(client.IsOwnPosition(queue[7]));
  EXPECT_FALSE(client.IsOwnPosition(queue[8]));
  EXPECT_FALSE(client.IsOwnPosition(queue[5]));
  EXPECT_FALSE(client.IsOwnPosition(network::Command(network::ServerPlayerPosition, "\0")));

  // Application traffic from the main thread goes out encrypted.
  client.GetSession()->Send(network::BuildClientJSON("{\"a\":1}"));
  network::Command json = peer.Next();
  EXPECT_EQ(json.header, network::ClientJSON);
  EXPECT_TRUE(json.encrypted);
  EXPECT_EQ(json.body, "{\"a\":1}");

  // Losing the connection queues command 1 carrying the id.
  peer.Disconnect();
  std::vector<network::Command> rest = DrainUntil(client, network::ConnectionLost);
  ASSERT_EQ(Headers(rest), (std::vector<int>{1}));
  EXPECT_EQ(rest[0].body, std::string("\0\0\0\7", 4));

  std::string log = qln::test::ReadFile("qln_log.txt");
  EXPECT_EQ(CountLines(log, "ERROR: "), 1) << log;
  EXPECT_NE(log.find("ERROR: Bad command 5"), std::string::npos) << log;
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

TEST(ClientHandshakeTest, MismatchedKeyPairIsReportedAndTheClientCarriesOn) {
  qln::test::TempDir dir(true);
  const TestKeys& keys = SharedKeys();
  Encrypter other;
  FakePeer peer;
  network::Client client(keys.public_key, other.GetPrivateKey(), "127.0.0.1", peer.port(),
                         qln::test::FreeUdpPort());
  ASSERT_TRUE(client.GetSession());
  ASSERT_TRUE(WaitFor([&] { return peer.accepted(); }));
  peer.session().Send(network::BuildServerRequestPublicKey());
  EXPECT_EQ(peer.Next().body, keys.public_key);
  std::string log = qln::test::ReadFile("qln_log.txt");
  EXPECT_TRUE(InOrder(log, {"INFO: Checking local public key encryption key pair...\n",
                            "ERROR: Incorrect local key pair\n",
                            "INFO: Starting a new session...\n"}))
      << log;
}

}  // namespace
