// Relay of JSON, positions and account revisions through the real Server.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <vector>

#include "network/header.h"
#include "tests/server/harness.h"

namespace qln::test {
namespace {

using namespace std::chrono_literals;

const char kRoomyConfig[] =
    R"({"port": %PORT%, "max_total_read_average": 1000000, "max_session_read_average": 100000})";
const char kRoomyConfigWithV1[] =
    R"({"port": %PORT%, "max_total_read_average": 1000000, "max_session_read_average": 100000,
        "allow_protocol_v1": true})";

std::pair<uint32_t, uint32_t> Revision(const network::Command& command) {
  uint32_t id = 0, revision = 0;
  network::ParseServerAccountRevision(command.body, id, revision);
  return {id, revision};
}

// Two users logged in, each with every answer to its first command 17 read.
class ServerRelay : public ::testing::Test {
 protected:
  explicit ServerRelay(const char* config = kRoomyConfig) : server(config) {}

  void SetUp() override {
    ASSERT_EQ(alice.LogIn("Alice"), 1);
    alice.ReceiveHeader(network::ServerAccountRevision);  // 13 for user 1
    ASSERT_EQ(bob.LogIn("Bob"), 2);
    // Bob's 17 answers Bob with 13 for users 1 and 2, and tells Alice.
    EXPECT_EQ(Revision(bob.ReceiveHeader(network::ServerAccountRevision)),
              std::make_pair(1u, 5u));
    EXPECT_EQ(Revision(bob.ReceiveHeader(network::ServerAccountRevision)),
              std::make_pair(2u, 5u));
    EXPECT_EQ(Revision(alice.ReceiveHeader(network::ServerAccountRevision)),
              std::make_pair(2u, 5u));
  }

  ServerProcess server;
  TestClient alice{server.port(), 0};
  TestClient bob{server.port(), 1};
};

TEST_F(ServerRelay, JsonReachesEveryoneTheSenderIncludedWithTheInfoJson) {
  const std::string text = R"({"type":"chat","text":"hello"})";
  alice.Send(network::BuildClientJSON(text));
  for (TestClient* client : {&alice, &bob}) {
    const network::Command command = client->ReceiveHeader(network::ServerJSON);
    std::string info, json;
    network::ParseServerJSON(command.body, info, json);
    EXPECT_EQ(json, text);
    EXPECT_TRUE(std::regex_match(
        info, std::regex(R"(\{"id":"1","time":"20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d"\})")))
        << info;
  }
  EXPECT_TRUE(server.WaitForLog("INFO: Receive JSON: " + text + "\n"));
  EXPECT_TRUE(server.WaitForLog("INFO: Receive: 0x00000014 30byte from 127.0.0.1\n"));
}

TEST_F(ServerRelay, JsonLogLineKeepsControlBytesOnOneLine) {
  alice.Send(network::BuildClientJSON("{}\nINFO: Logout User: 2"));
  bob.ReceiveHeader(network::ServerJSON);
  EXPECT_TRUE(server.WaitForLog("INFO: Receive JSON: {}\\x0aINFO: Logout User: 2\n"));
}

TEST_F(ServerRelay, PositionGoesToOthersOnlyAndIsNotLogged) {
  alice.Send(network::BuildClientPlayerPosition(-5, 12, 300, 7, -3));
  const network::Command command = bob.ReceiveHeader(network::ServerPlayerPosition);
  uint32_t id = 0;
  int16_t x = 0, y = 0, z = 0;
  uint8_t theta = 0;
  int8_t vy = 0;
  network::ParseServerPlayerPosition(command.body, id, x, y, z, theta, vy);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(std::vector<int>({x, y, z, theta, vy}), std::vector<int>({-5, 12, 300, 7, -3}));
  EXPECT_TRUE(alice.Silent());
  EXPECT_EQ(server.Log().find("Receive: 0x00000007"), std::string::npos);
}

// A client that said it reads them (command 27) gets positions as command
// 28, a tick's in one frame; one that did not (every older one) gets 6.
TEST_F(ServerRelay, PositionsGoAsBatchesToClientsThatReadThem) {
  TestClient carol{server.port(), 2};
  ASSERT_EQ(carol.LogIn("Carol"), 3);
  carol.Send(network::BuildClientPositionBatches());
  // Her own chat coming back says the server has handled her 27.
  carol.Send(network::BuildClientJSON("{}"));
  carol.ReceiveHeader(network::ServerJSON);
  const std::vector<network::Command> sent = {
      network::BuildClientPlayerPosition(-5, 12, 300, 7, -3),
      network::BuildClientPlayerPosition(-4, 12, 301, 8, 0)};
  std::string expected;
  for (const network::Command& position : sent) {
    alice.Send(position);
    expected += network::BuildServerPlayerPosition(1, 0, 0, 0, 0, 0).body.substr(0, 4) +
                position.body;
  }
  std::string heard;
  while (heard.size() < expected.size()) {
    const auto command = carol.Receive();
    ASSERT_TRUE(command);
    ASSERT_NE(command->header, network::ServerPlayerPosition);
    if (command->header != network::ServerPlayerPositions) continue;
    for (const std::string& body : network::ParseServerPlayerPositions(command->body)) heard += body;
  }
  EXPECT_EQ(heard, expected);
  for (const network::Command& position : sent) {
    EXPECT_EQ(bob.ReceiveHeader(network::ServerPlayerPosition).body.substr(4), position.body);
  }
}

TEST_F(ServerRelay, AccountRevisionsAndIncrementalData) {
  // From scratch: every notified field of Alice at revision 5.
  bob.Send(network::BuildClientRequestAccountData(1, 0));
  network::Command data = bob.ReceiveHeader(network::ServerAccountData);
  uint32_t id = 0, revision = 0;
  std::string entries;
  network::ParseServerAccountData(data.body, id, revision, entries);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(revision, 5u);
  std::vector<uint16_t> types;
  std::string name;
  while (!entries.empty()) {
    uint16_t type = 0;
    std::string text;
    uint32_t number = 0;
    entries.erase(0, network::ParseAccountDataEntry(entries, type, text, number));
    types.push_back(type);
    if (type == network::FieldName) name = text;
  }
  EXPECT_EQ(types, (std::vector<uint16_t>{2, 163, 240, 241}));
  EXPECT_EQ(name, "Alice");

  // Asking for what one has gets nothing.
  bob.Send(network::BuildClientRequestAccountData(1, 5));
  EXPECT_TRUE(bob.Silent());

  // Command 19 to the same name: no revision; to a new one: everyone hears.
  alice.Send(network::BuildClientAccountField(network::FieldName, "Alice"));
  EXPECT_TRUE(bob.Silent());
  alice.Send(network::BuildClientAccountField(network::FieldModelName, "m/model.pmd"));
  EXPECT_EQ(Revision(bob.ReceiveHeader(network::ServerAccountRevision)), std::make_pair(1u, 6u));
  EXPECT_EQ(Revision(alice.ReceiveHeader(network::ServerAccountRevision)),
            std::make_pair(1u, 6u));

  // Only the field changed after revision 5 comes back.
  bob.Send(network::BuildClientRequestAccountData(1, 5));
  data = bob.ReceiveHeader(network::ServerAccountData);
  network::ParseServerAccountData(data.body, id, revision, entries);
  uint16_t type = 0;
  std::string text;
  uint32_t number = 0;
  EXPECT_EQ(network::ParseAccountDataEntry(entries, type, text, number), entries.size());
  EXPECT_EQ(type, network::FieldModelName);
  EXPECT_EQ(text, "m/model.pmd");
}

class ServerRelayWithV1 : public ServerRelay {
 protected:
  ServerRelayWithV1() : ServerRelay(kRoomyConfigWithV1) {}
};

// Version 1 has no key proof of its own: the first encrypted 17 is taken as
// one, and what comes before it waits.
TEST_F(ServerRelayWithV1, CommandsBeforeTheFirstUpdateWaitForIt) {
  TestClient carol(server.port(), 2);
  carol.set_protocol_version(network::kProtocolVersion1);
  ASSERT_EQ(carol.Handshake(nullptr, 40001), 3);
  carol.Send(network::BuildClientJSON("{\"early\":1}"));
  carol.Send(network::BuildClientPlayerPosition(1, 2, 3, 4, 5));
  carol.Send(network::BuildClientAccountField(network::FieldModelName, "c/model.pmd"));
  EXPECT_TRUE(bob.Silent());
  // The account's UDP port need not be the socket's.
  carol.Send(network::BuildClientAccountUpdate(AccountUpdateBody("Carol", 39391)));
  const network::Command json = bob.ReceiveHeader(network::ServerJSON);
  std::string info, text;
  network::ParseServerJSON(json.body, info, text);
  EXPECT_EQ(text, "{\"early\":1}");
  EXPECT_EQ(info.rfind("{\"id\":\"3\"", 0), 0u) << info;
  bob.ReceiveHeader(network::ServerPlayerPosition);
  // Then the model name, then Carol's own 17, each announced as a revision.
  EXPECT_EQ(Revision(bob.ReceiveHeader(network::ServerAccountRevision)), std::make_pair(3u, 5u));
  EXPECT_EQ(Revision(bob.ReceiveHeader(network::ServerAccountRevision)), std::make_pair(3u, 6u));
}

// Headers of everything that arrives until the line has been quiet a while,
// sorted: commands from different senders may interleave.
std::vector<int> Drain(TestClient& client) {
  std::vector<int> headers;
  while (auto command = client.Receive(500ms)) headers.push_back(command->header);
  std::sort(headers.begin(), headers.end());
  return headers;
}

TEST_F(ServerRelay, SessionsThatNeverProvedTheirKeyHearNoChatPositionsOrRevisions) {
  TestClient stranger(server.port(), 2);  // connected, nothing more (its key unused)
  stranger.ReceiveHeader(network::ServerReadLimit);
  TestClient halfway(server.port(), 3);  // named an id by command 5, never proven
  halfway.ReceiveHeader(network::ServerReadLimit);
  halfway.Send(
      network::BuildClientFingerprint(halfway.fingerprint(), network::kProtocolVersion, 39391));
  halfway.ReceiveHeader(network::ServerRequestPublicKey);
  halfway.Send(network::BuildClientPublicKey(halfway.encrypter().GetPublicKey()));
  halfway.ReceiveHeader(network::ServerCryptedKey);
  ASSERT_EQ(halfway.id(), 3);

  alice.Send(network::BuildClientJSON(R"({"text":"secret"})"));
  bob.Send(network::BuildClientPlayerPosition(1, 2, 3, 4, 5));
  alice.Send(network::BuildClientPlayerPosition(6, 7, 8, 9, 10));
  alice.Send(network::BuildClientAccountField(network::FieldModelName, "m/model.pmd"));
  {
    TestClient carol(server.port(), 2);
    ASSERT_EQ(carol.LogIn("Carol"), 4);
    carol.ReceiveHeader(network::ServerAccountRevision);
  }
  EXPECT_TRUE(server.WaitForLog("INFO: Logout User: 4 "));

  // The users hear all of it, as before.
  using network::ServerAccountRevision;
  using network::ServerJSON;
  using network::ServerPlayerPosition;
  const std::vector<int> everything = {ServerPlayerPosition, ServerAccountRevision,
                                       ServerAccountRevision, ServerAccountRevision, ServerJSON};
  EXPECT_EQ(Drain(alice), everything);
  EXPECT_EQ(Drain(bob), everything);
  // The other two nothing: neither plain nor any other way.
  EXPECT_EQ(Drain(stranger), std::vector<int>{});
  EXPECT_EQ(Drain(halfway), std::vector<int>{});
}

TEST_F(ServerRelay, LogoutIsBroadcastAsARevision) {
  {
    TestClient carol(server.port(), 2);
    ASSERT_EQ(carol.LogIn("Carol"), 3);
    alice.ReceiveHeader(network::ServerAccountRevision);
  }
  // Carol's revision 5 plus the logout.
  EXPECT_EQ(Revision(alice.ReceiveHeader(network::ServerAccountRevision)),
            std::make_pair(3u, 6u));
  EXPECT_EQ(Revision(bob.ReceiveHeader(network::ServerAccountRevision, 5s)),
            std::make_pair(3u, 5u));  // Carol's own 17 first
  EXPECT_EQ(Revision(bob.ReceiveHeader(network::ServerAccountRevision)), std::make_pair(3u, 6u));
  EXPECT_TRUE(server.WaitForLog("INFO: Logout User: 3 "));

  // A connection that never logged in goes away with nothing but its line.
  { TestClient stranger(server.port(), 3); stranger.ReceiveHeader(network::ServerReadLimit); }
  EXPECT_TRUE(server.WaitForLog("INFO: Receive: 0x00000001 0byte\n"));
  EXPECT_TRUE(alice.Silent());
  EXPECT_EQ(server.Log().find("Logout User: 0"), std::string::npos);
}

}  // namespace
}  // namespace qln::test
