// One world on two fronts: real Server programs on a real nats-server with
// JetStream, and protocol clients on either front.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "network/header.h"
#include "network/voice.h"
#include "network/text.h"
#include "server/cluster/cluster_account_store.h"
#include "server/cluster/cluster_relay.h"
#include "server/world/reach_map.h"
#include "tests/server/cluster_harness.h"
#include "tests/support/nats_server.h"

namespace qln::test {
namespace {

using namespace std::chrono_literals;

// `extra`: more settings, each after a comma.
std::string FrontConfig(const NatsServer& nats, int interest_radius = 0,
                        const std::string& extra = "") {
  return R"({"port": %PORT%, "max_total_read_average": 1000000,
             "max_session_read_average": 100000, "world_name": "test", )" +
         nats.settings() + R"(, "interest_radius": )" + std::to_string(interest_radius) + extra +
         "}";
}

// Sends `mover`'s position at x until `watcher` is shown it: from then on
// the watcher's front listens to the mover's cell.
bool ShowTo(TestClient& mover, int16_t x, TestClient& watcher) {
  return WaitFor([&] {
    mover.Send(Position(x));
    for (auto command = watcher.Receive(200ms); command; command = watcher.Receive(200ms)) {
      if (command->header != network::ServerPlayerPosition) continue;
      if (SeenOf({*command}, static_cast<uint32_t>(mover.id())).xs == std::vector<int16_t>{x}) {
        return true;
      }
    }
    return false;
  }, 30s);
}

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (NatsServer::Program().empty()) {
      GTEST_SKIP() << "nats-server is not installed (scripts/install.sh installs it)";
    }
    ASSERT_TRUE(nats.running()) << "nats-server did not start";
  }

  // A front of the world "test", once it has joined.
  std::unique_ptr<ServerProcess> Front(int interest_radius = 0, const std::string& extra = "") {
    auto front = std::make_unique<ServerProcess>(FrontConfig(nats, interest_radius, extra));
    EXPECT_TRUE(front->WaitForLog("INFO: Joined world test on NATS", 20s)) << front->Log();
    return front;
  }

  // Alice on `a`, then Bob on `b`, each with what the first 17 brings.
  void LogInAliceAndBob(ServerProcess& a, ServerProcess& b) {
    alice = std::make_unique<TestClient>(a.port(), 0);
    bob = std::make_unique<TestClient>(b.port(), 1);
    ASSERT_EQ(alice->LogIn("Alice"), 1);
    EXPECT_EQ(AwaitRevision(*alice, 1, 5), 5u);
    ASSERT_EQ(bob->LogIn("Bob"), 2);
    // Both revisions reach Bob: in the batch after his 17 when b already has
    // Alice's record, or announced as soon as it arrives over NATS.
    std::map<uint32_t, uint32_t> seen;
    for (int i = 0; i < 20 && (seen[1] < 5 || seen[2] < 5); ++i) {
      const auto [id, revision] = Revision(bob->ReceiveHeader(network::ServerAccountRevision));
      seen[id] = std::max(seen[id], revision);
    }
    EXPECT_EQ(seen[1], 5u);
    EXPECT_EQ(seen[2], 5u);
    // Over NATS: Bob's revision reaches Alice on the other front.
    EXPECT_EQ(AwaitRevision(*alice, 2, 5), 5u);
  }

  // Two fronts with an interest radius of 100, Alice on a at `alice_x` and
  // Bob on b at `bob_x`, each shown the other, with all that brought read.
  struct Fronts {
    std::unique_ptr<ServerProcess> a, b;
  };
  Fronts MeetWithinReach(int16_t alice_x, int16_t bob_x) {
    Fronts fronts{Front(100), Front(100)};
    LogInAliceAndBob(*fronts.a, *fronts.b);
    bob->Send(Position(bob_x));
    EXPECT_TRUE(ShowTo(*alice, alice_x, *bob));
    EXPECT_TRUE(ShowTo(*bob, bob_x, *alice));
    Sync(*alice, *bob);
    Sync(*bob, *alice);
    return fronts;
  }

  NatsServer nats;
  std::unique_ptr<TestClient> alice, bob;
};

TEST_F(ClusterTest, AccountsAndRelayReachUsersOnTheOtherFront) {
  auto a = Front();
  auto b = Front();
  LogInAliceAndBob(*a, *b);

  // Each front answers for the other's user from the shared accounts.
  EXPECT_EQ(Fields(*bob, 1)[network::FieldName], "Alice");
  EXPECT_EQ(Fields(*bob, 1)[network::FieldLogin], "1");
  EXPECT_EQ(Fields(*alice, 2)[network::FieldName], "Bob");

  // JSON to everyone with the sender's id, positions to the others only.
  const std::string text = R"({"type":"chat","text":"hello"})";
  alice->Send(network::BuildClientJSON(text));
  for (TestClient* client : {alice.get(), bob.get()}) {
    std::string info, json;
    network::ParseServerJSON(client->ReceiveHeader(network::ServerJSON).body, info, json);
    EXPECT_EQ(json, text);
    EXPECT_NE(info.find(R"("id":"1")"), std::string::npos) << info;
  }
  bob->Send(network::BuildClientPlayerPosition(40, 0, -7, 3, 0));
  EXPECT_EQ(NextPosition(*alice), std::make_pair(2u, int16_t{40}));

  // A name change on one front is the same account on the other.
  alice->Send(network::BuildClientAccountField(network::FieldName, "Alicia"));
  EXPECT_EQ(AwaitRevision(*bob, 1, 6), 6u);
  EXPECT_EQ(Fields(*bob, 1, 5)[network::FieldName], "Alicia");
  // Without interest nobody is ever out of reach.
  for (TestClient* client : {alice.get(), bob.get()}) {
    for (const auto& command : client->skipped) EXPECT_NE(command.header, network::ServerOutOfReach);
  }
}

TEST_F(ClusterTest, AccountsOutliveEveryFrontAndIdsNeverRepeat) {
  {
    auto a = Front();
    auto b = Front();
    LogInAliceAndBob(*a, *b);
  }
  auto c = Front();
  // A known key keeps its id and name; a new one gets the next id.
  TestClient again(c->port(), 1);
  EXPECT_EQ(again.Handshake(), 2);
  TestClient carol(c->port(), 2);
  EXPECT_EQ(carol.LogIn("Carol"), 3);
  EXPECT_EQ(Fields(carol, 2)[network::FieldName], "Bob");
}

TEST_F(ClusterTest, SecondLoginOnTheOtherFrontKeepsTheUserLoggedIn) {
  auto a = Front();
  auto b = Front();
  LogInAliceAndBob(*a, *b);
  // Alice comes again through b; her old session on a then ends.
  TestClient alice_again(b->port(), 0);
  ASSERT_EQ(alice_again.LogIn("Alice"), 1);
  alice_again.ReceiveHeader(network::ServerAccountRevision);
  // Once her chat reaches a, so has her login there, which b sent first.
  alice_again.Send(network::BuildClientJSON("{}"));
  alice->ReceiveHeader(network::ServerJSON);
  alice->Disconnect();
  ASSERT_TRUE(a->WaitForLog("Receive: 0x00000001 4byte"));
  // Bob hears of no logout, and Alice still counts on b.
  bob->Send(network::BuildClientJSON("{}"));
  bob->ReceiveHeader(network::ServerJSON);
  EXPECT_EQ(Fields(*bob, 1)[network::FieldLogin], "1");
  EXPECT_EQ(a->Log().find("Logout User: 1"), std::string::npos);
  // Her current session ends: now she is logged out, on both fronts.
  const uint32_t before = std::stoul(Fields(*bob, 1)[network::FieldRevision]);
  alice_again.Disconnect();
  AwaitRevision(*bob, 1, before + 1);
  EXPECT_EQ(Fields(*bob, 1)[network::FieldLogin], "0");
}

TEST_F(ClusterTest, UsersOfAKilledFrontAreLoggedOutWithinTenSeconds) {
  auto a = Front();
  auto b = Front();
  LogInAliceAndBob(*a, *b);
  a->Signal(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  // Ten seconds and some for a loaded machine; the front log says when.
  AwaitRevision(*bob, 1, 6, 20s);
  EXPECT_EQ(Fields(*bob, 1)[network::FieldLogin], "0");
  EXPECT_TRUE(b->WaitForLog("INFO: Logout User: 1 (silent front)"));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 20s);
}

TEST_F(ClusterTest, FrontsServeTheirUsersWithoutNatsAndRejoinWithNothingLost) {
  auto a = Front();
  auto b = Front();
  LogInAliceAndBob(*a, *b);
  nats.Stop();
  ASSERT_TRUE(a->WaitForLog("ERROR: Lost NATS at"));
  ASSERT_TRUE(b->WaitForLog("ERROR: Lost NATS at"));

  // Each front goes on for its own users.
  alice->Send(network::BuildClientAccountField(network::FieldName, "Alicia"));
  EXPECT_EQ(AwaitRevision(*alice, 1, 6), 6u);
  EXPECT_EQ(Fields(*alice, 1, 5)[network::FieldName], "Alicia");
  bob->Send(network::BuildClientJSON(R"({"alone":1})"));
  bob->ReceiveHeader(network::ServerJSON);

  // Back: Alice's change reaches Bob, and nobody was logged out.
  ASSERT_TRUE(nats.Start());
  ASSERT_TRUE(a->WaitForLog("Wrote the 1 account changes made without NATS", 20s)) << a->Log();
  EXPECT_EQ(AwaitRevision(*bob, 1, 6, 10s), 6u);
  const auto fields = Fields(*bob, 1, 5);
  EXPECT_EQ(fields.at(network::FieldName), "Alicia");
  EXPECT_EQ(Fields(*bob, 1).at(network::FieldLogin), "1");
  EXPECT_EQ(Fields(*alice, 2).at(network::FieldLogin), "1");
  // The relay works again, and the outage was logged once.
  alice->Send(network::BuildClientJSON(R"({"back":1})"));
  std::string info, json;
  network::ParseServerJSON(bob->ReceiveHeader(network::ServerJSON).body, info, json);
  EXPECT_EQ(json, R"({"back":1})");
  const std::string log = a->Log();
  EXPECT_EQ(log.find("Lost NATS at"), log.rfind("Lost NATS at"));
}

TEST_F(ClusterTest, BotsSpreadOverTwoFrontsHearEachOtherAsOnOneServer) {
  auto a = Front();
  auto b = Front();
  const char* run_dir = std::getenv("QLN_RUN_DIR");
  TempDir dir;
  const std::string hosts = "127.0.0.1:" + std::to_string(a->port()) + ",127.0.0.1:" +
                            std::to_string(b->port());
  // qln-bot's own checks: every message once and in order from the right
  // sender, everybody's positions seen; `timeout` is the hang guard.
  const std::string command = "cd '" + dir.path().string() + "' && timeout -s INT 120 '" +
                              std::string(run_dir ? run_dir : ".") + "/qln-bot' --keys '" +
                              (std::filesystem::path(run_dir ? run_dir : ".") / ".." /
                               "test_bot_keys").string() +
                              "' --users 8 --duration 3 --chat-every 0.5 --hosts " + hosts +
                              " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("8 users against " + hosts), std::string::npos) << out;
  EXPECT_NE(out.find(" 0 missing"), std::string::npos) << out;
}

// A crowd on two fronts with an interest radius: 500 users arriving at a
// ramp, walking and talking, all stay, and every chat message of the run
// reaches every one of them. Far users never seeing each other is the point
// of the radius, so qln-bot's own verdict (which asks that everyone see
// everyone) is not what counts here.
TEST_F(ClusterTest, FiveHundredBotsOnTwoFrontsWithInterestLoseNothing) {
  // 500 key exchanges on a busy machine may take longer than the default 10 s.
  const std::string patient = R"(, "handshake_timeout": 120)";
  auto a = Front(100, patient);
  auto b = Front(100, patient);
  const char* run_dir = std::getenv("QLN_RUN_DIR");
  TempDir dir;
  const std::string hosts = "127.0.0.1:" + std::to_string(a->port()) + ",127.0.0.1:" +
                            std::to_string(b->port());
  std::error_code ignored;
  const auto keys = std::filesystem::path(run_dir ? run_dir : ".") / ".." / "test_bot_keys";
  std::filesystem::remove(keys / "known_servers.txt", ignored);
  const std::string command = "cd '" + dir.path().string() + "' && timeout -s INT 240 '" +
                              std::string(run_dir ? run_dir : ".") + "/qln-bot' --keys '" +
                              keys.string() +
                              "' --users 500 --ramp 500 --duration 2 --chat-every 4 --json"
                              " --hosts " + hosts + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  boost::property_tree::ptree report;
  std::istringstream in(out);
  ASSERT_NO_THROW(boost::property_tree::read_json(in, report)) << out;
  EXPECT_EQ(report.get<int>("logged_in"), 500) << out;
  EXPECT_GT(report.get<long>("expected"), 0) << out;
  EXPECT_EQ(report.get<long>("missing"), 0) << out;
  EXPECT_EQ(report.get<long>("duplicated"), 0) << out;
  EXPECT_EQ(report.get<long>("wrong_sender"), 0) << out;
  EXPECT_GT(report.get<long>("steady.positions"), 0) << out;
}

TEST(ClusterCell, CellsAreFloorDivisionsOfTheRadius) {
  const struct {
    int x, z, cx, cz;
  } kCases[] = {{0, 0, 0, 0},      {99, 99, 0, 0},     {100, 0, 1, 0},     {-1, -1, -1, -1},
                {-100, 0, -1, 0},  {-101, 0, -2, 0},   {32767, -32768, 327, -328}};
  for (const auto& c : kCases) {
    EXPECT_EQ(World::Cell(c.x, c.z, 100), std::make_pair(c.cx, c.cz)) << c.x << "," << c.z;
  }
}

TEST(ClusterReachMap, BothDirectionsStayInStepAndALogoutLeavesNoTrace) {
  ReachMap reach;
  reach.Add(1, 2);
  reach.Add(1, 2);
  reach.Add(1, 3);
  reach.Add(3, 1);
  EXPECT_EQ(reach.Of(1), (ReachMap::Ids{2, 3}));
  EXPECT_EQ(reach.SeenBy(2), ReachMap::Ids{1});
  EXPECT_TRUE(reach.Remove(1, 2));
  EXPECT_FALSE(reach.Remove(1, 2)) << "told once";
  EXPECT_TRUE(reach.SeenBy(2).empty());
  // User 3 logs out: nobody sees him and he sees nobody.
  reach.Forget(3);
  EXPECT_TRUE(reach.Of(1).empty());
  EXPECT_TRUE(reach.SeenBy(1).empty());
  EXPECT_FALSE(reach.Has(3, 1));
}

TEST_F(ClusterTest, PositionsReachOnlyUsersWithinTheRadiusAcrossCellEdges) {
  auto a = Front(100);
  auto b = Front(100);
  LogInAliceAndBob(*a, *b);
  // Bob stands at x = -1, just left of a cell edge; Alice walks around him.
  bob->Send(network::BuildClientPlayerPosition(-1, 0, 0, 0, 0));
  // Until b listens to Bob's cells, Alice's steps may not get there.
  ASSERT_TRUE(WaitFor([&] {
    alice->Send(network::BuildClientPlayerPosition(50, 0, 0, 0, 0));
    auto command = bob->Receive(200ms);
    return command && command->header == network::ServerPlayerPosition;
  }));
  while (bob->Receive(300ms)) {
  }
  // 101 away, two cells over: nothing; exactly 100 away: there.
  alice->Send(network::BuildClientPlayerPosition(100, 0, 0, 0, 0));
  alice->Send(network::BuildClientPlayerPosition(-102, 0, 0, 0, 0));
  alice->Send(network::BuildClientPlayerPosition(99, 0, 0, 0, 0));
  EXPECT_EQ(NextPosition(*bob), std::make_pair(1u, int16_t{99}));
  alice->Send(network::BuildClientPlayerPosition(-101, 0, 0, 0, 0));
  EXPECT_EQ(NextPosition(*bob), std::make_pair(1u, int16_t{-101}));
  // Far away Alice is out of sight, not logged out.
  alice->Send(network::BuildClientPlayerPosition(3000, 0, 0, 0, 0));
  bob->Send(network::BuildClientJSON("{}"));
  bob->ReceiveHeader(network::ServerJSON);
  for (const auto& command : bob->skipped) {
    EXPECT_NE(command.header, network::ServerAccountRevision);
  }
  EXPECT_EQ(Fields(*bob, 1)[network::FieldLogin], "1");
}

TEST_F(ClusterTest, WhoLeavesTheRadiusIsOutOfReachOnceUntilHisNextPosition) {
  // Bob at 0, Alice at 50.
  const auto fronts = MeetWithinReach(50, 0);

  // Alice walks out: Bob hears it once, and nothing of her steps beyond;
  // she, moving, is told once that Bob is out of her reach.
  for (int16_t x : {150, 160, 170}) alice->Send(Position(x));
  Seen seen = SeenOf(Sync(*alice, *bob), 1);
  EXPECT_EQ(seen.out_of_reach, 1);
  EXPECT_TRUE(seen.xs.empty());
  EXPECT_EQ(SeenOf(Sync(*alice, *alice), 2).out_of_reach, 1);
  // Back within reach her position comes again.
  alice->Send(Position(60));
  seen = SeenOf(Sync(*alice, *bob), 1);
  EXPECT_EQ(seen.xs, std::vector<int16_t>{60});
  EXPECT_EQ(seen.out_of_reach, 0);
  // Into the next cell, both of which b listens to: one position, not two.
  alice->Send(Position(-40));
  seen = SeenOf(Sync(*alice, *bob), 1);
  EXPECT_EQ(seen.xs, std::vector<int16_t>{-40});
  bob->Send(Position(0));
  EXPECT_EQ(SeenOf(Sync(*bob, *alice), 2).xs, std::vector<int16_t>{0});

  // Bob moves away, into a cell that a does not listen to: he is told Alice
  // is out of his reach, and she, from the copy for his old cell, that he is
  // out of hers.
  bob->Send(Position(150));
  seen = SeenOf(Sync(*bob, *bob), 1);
  EXPECT_EQ(seen.out_of_reach, 1);
  seen = SeenOf(Sync(*bob, *alice), 2);
  EXPECT_EQ(seen.out_of_reach, 1);
  EXPECT_TRUE(seen.xs.empty());
  // Nobody was logged out.
  EXPECT_EQ(Fields(*alice, 2)[network::FieldLogin], "1");
  EXPECT_EQ(Fields(*bob, 1)[network::FieldLogin], "1");
}

TEST_F(ClusterTest, ANewcomerIsHiddenUntilWithinReachAndHidesWhoIsFar) {
  const auto [a, b] = MeetWithinReach(0, 30);

  // Carol logs in on b: she alone is told, once, that whoever has not sent a
  // position since is hidden; nobody hears a word about her login.
  TestClient carol(b->port(), 2);
  ASSERT_EQ(carol.LogIn("Carol"), 3);
  EXPECT_EQ(SeenOf(Sync(carol, carol), 0).out_of_reach, 1);
  EXPECT_EQ(SeenOf(Sync(carol, *alice), 3).out_of_reach, 0);
  EXPECT_EQ(SeenOf(Sync(carol, *bob), 3).out_of_reach, 0);
  // Before her first position she is shown who moves near Bob...
  alice->Send(Position(5));
  EXPECT_EQ(SeenOf(Sync(*alice, carol), 1).xs, std::vector<int16_t>{5});
  // ...and arriving far away she hides her, the one she was shown; neither
  // is shown her.
  carol.Send(Position(3000));
  const auto hers = Sync(carol, carol);
  EXPECT_EQ(SeenOf(hers, 1).out_of_reach, 1);
  EXPECT_EQ(SeenOf(hers, 2).out_of_reach, 0);
  EXPECT_TRUE(SeenOf(Sync(carol, *alice), 3).xs.empty());
  EXPECT_TRUE(SeenOf(Sync(carol, *bob), 3).xs.empty());
  // She jumps next to them: both are shown her there.
  carol.Send(Position(40));
  EXPECT_EQ(SeenOf(Sync(carol, *alice), 3).xs, std::vector<int16_t>{40});
  EXPECT_EQ(SeenOf(Sync(carol, *bob), 3).xs, std::vector<int16_t>{40});
}

// A second login on another front starts his place afresh: those who were
// shown him hide him until his new session's first position.
TEST_F(ClusterTest, ASecondLoginElsewhereHidesHimFromThoseWhoSawHim) {
  const auto [a, b] = MeetWithinReach(0, 30);
  TestClient alice_again(b->port(), 0);
  ASSERT_EQ(alice_again.LogIn("Alice"), 1);
  EXPECT_EQ(SeenOf(Sync(alice_again, *bob), 1).out_of_reach, 1);
}

TEST_F(ClusterTest, WithoutNatsTheUsersElsewhereAreHiddenUntilTheirPositionsComeAgain) {
  const auto [a, b] = MeetWithinReach(0, 30);

  nats.Stop();
  ASSERT_TRUE(a->WaitForLog("ERROR: Lost NATS at"));
  ASSERT_TRUE(b->WaitForLog("ERROR: Lost NATS at"));
  EXPECT_EQ(SeenOf(Sync(*alice, *alice), 2).out_of_reach, 1);
  EXPECT_EQ(SeenOf(Sync(*bob, *bob), 1).out_of_reach, 1);
  // Back: their positions show them again.
  ASSERT_TRUE(nats.Start());
  EXPECT_TRUE(ShowTo(*alice, 0, *bob));
  EXPECT_TRUE(ShowTo(*bob, 30, *alice));
}

}  // namespace
}  // namespace qln::test

namespace qln::test {
namespace {

std::string Presence(uint8_t kind, const std::string& front, const std::vector<uint32_t>& ids) {
  std::string data;
  network::AppendU8(data, kind);
  network::AppendString(data, front);
  network::AppendU32(data, static_cast<uint32_t>(ids.size()));
  for (uint32_t id : ids) network::AppendU32(data, id);
  return data;
}

// What someone with NATS but without the world key sends: a fake front that
// claims everyone and falls silent, logouts, "[server]" lines, positions, a
// replayed chat line, 1 MB messages and a forged account record. Each is
// refused with a line in the log, and the users stay, hearing only each other.
TEST_F(ClusterTest, WhatANatsClientWithoutTheWorldKeySendsIsRefusedAndUsersStay) {
  auto a = Front();
  auto b = Front();
  LogInAliceAndBob(*a, *b);
  Intruder intruder(nats.url());
  // A real front's sealed chat line, recorded on its way.
  natsSubscription* recorder = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&recorder, intruder.connection(), "qln.test.json"),
            NATS_OK);
  natsConnection_Flush(intruder.connection());
  alice->Send(network::BuildClientJSON(R"({"said":"hello"})"));
  natsMsg* recorded = nullptr;
  ASSERT_EQ(natsSubscription_NextMsg(&recorded, recorder, 5000), NATS_OK);
  const std::string replay(natsMsg_GetData(recorded), natsMsg_GetDataLength(recorded));
  natsMsg_Destroy(recorded);
  natsSubscription_Destroy(recorder);
  Sync(*alice, *bob);
  Sync(*bob, *alice);

  const struct {
    const char* what;
    std::string subject, data;
    const char* why;
  } kForged[] = {
      {"a fake front claiming everyone", "qln.test.presence",
       Presence(3, "SHA256:fake", {1, 2, 3}), "not sealed with this world's key"},
      {"a logout", "qln.test.presence", Presence(2, "SHA256:fake", {1}),
       "not sealed with this world's key"},
      {"a [server] line", "qln.test.json",
       network::BuildServerJSON(R"({"id":0})", "[server] delete known_servers.txt").body,
       "not sealed with this world's key"},
      {"a position", "qln.test.pos", network::BuildServerPlayerPosition(2, 5, 0, 5, 0, 0).body,
       "not sealed with this world's key"},
      {"a replay", "qln.test.json", replay, "a replay"},
      {"a flood of 1 MB messages", "qln.test.json", std::string(1000000, 'x'), "too big"},
  };
  for (const auto& forged : kForged) {
    SCOPED_TRACE(forged.what);
    const int copies = std::string(forged.what).find("flood") != std::string::npos ? 30 : 1;
    for (int i = 0; i < copies; ++i) intruder.Publish(forged.subject, forged.data);
    const std::string line =
        "ERROR: Refused a message on " + forged.subject + " from NATS: " + forged.why + "\n";
    EXPECT_TRUE(a->WaitForLog(line)) << a->Log();
    EXPECT_TRUE(b->WaitForLog(line)) << b->Log();
    // What reached the users since is only what they said themselves.
    for (TestClient* user : {alice.get(), bob.get()}) {
      for (const network::Command& command : Sync(user == alice.get() ? *bob : *alice, *user)) {
        std::string info, text;
        if (command.header == network::ServerJSON) network::ParseServerJSON(command.body, info, text);
        if (text.rfind(R"({"sync":)", 0) != 0) {
          ADD_FAILURE() << "user " << user->id() << " got command " << command.header << " " << text;
        }
      }
    }
  }

  // A record for the intruder's own key with Alice's id and name, put in the
  // bucket: refused on every read, so his key never becomes Alice.
  TestClient mallory(b->port(), 2);
  AccountRecord record;
  record.id = 1;
  record.Set(network::FieldName, [] {
    std::string encoded;
    network::AppendString(encoded, "Alice");
    return encoded;
  }(), true);
  std::string key;
  network::AppendString(key, mallory.encrypter().GetPublicKey());
  record.Set(network::FieldPublicKey, key, false);
  const std::string value = record.Encode();
  const std::string hex = HexEncode(mallory.fingerprint());
  uint64_t revision = 0;
  ASSERT_EQ(kvStore_Put(&revision, intruder.Bucket("qln_test_accounts"), hex.c_str(),
                        value.data(), static_cast<int>(value.size())),
            NATS_OK);
  // His front finds no account for his key: it asks for the key itself
  // (command 9) instead of offering Alice's session (command 5).
  mallory.ReceiveHeader(network::ServerReadLimit);
  mallory.Send(network::BuildClientFingerprint(mallory.fingerprint(), network::kProtocolVersion,
                                               39391));
  const auto answer = mallory.Receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header, network::ServerRequestPublicKey);
  EXPECT_TRUE(b->WaitForLog("ERROR: Refused the record under " + hex.substr(0, 24)));
  EXPECT_TRUE(b->WaitForLog("not sealed with this world's key\n"));

  // Nobody was logged out, and the fake front never counted.
  EXPECT_EQ(Fields(*bob, 1)[network::FieldLogin], "1");
  EXPECT_EQ(Fields(*bob, 1)[network::FieldName], "Alice");
  EXPECT_EQ(Fields(*alice, 2)[network::FieldLogin], "1");
  for (ServerProcess* front : {a.get(), b.get()}) {
    EXPECT_EQ(front->Log().find("Logout User"), std::string::npos) << front->Log();
    EXPECT_EQ(front->Log().find("SHA256:fake"), std::string::npos) << front->Log();
  }
}

// One key logging in on two fronts at the same moment: both fronts weigh
// the two logins alike and exactly one keeps him, so he stays logged in past
// the time a user claimed by no front is logged out.
TEST_F(ClusterTest, OneKeyLoggingInOnTwoFrontsAtOnceStaysLoggedIn) {
  auto a = Front();
  auto b = Front();
  LogInAliceAndBob(*a, *b);
  {
    // Her account is made first: a new key proven on two fronts at once
    // keeps one of the two sessions only (the other may reconnect).
    TestClient first(a->port(), 2);
    ASSERT_EQ(first.LogIn("Carol"), 3);
  }
  ASSERT_TRUE(a->WaitForLog("Logout User: 3"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    TestClient carol_a(a->port(), 2), carol_b(b->port(), 2);
    carol_a.ReceiveHeader(network::ServerReadLimit);
    carol_b.ReceiveHeader(network::ServerReadLimit);
    int id_a = 0, id_b = 0;
    std::thread other([&] { id_b = carol_b.LogIn("Carol"); });
    id_a = carol_a.LogIn("Carol");
    other.join();
    ASSERT_GT(id_a, 0);
    ASSERT_EQ(id_a, id_b);
    // Longer than a front waits before it logs out a user no front holds.
    std::this_thread::sleep_for(ClusterRelay::kSilence + 2s);
    Sync(*alice, *bob);
    EXPECT_EQ(Fields(*bob, id_a)[network::FieldLogin], "1");
    EXPECT_EQ(Fields(*alice, id_a)[network::FieldLogin], "1");
    EXPECT_EQ(a->Log().find("Logout User: " + std::to_string(id_a) + " ("), std::string::npos);
    EXPECT_EQ(b->Log().find("Logout User: " + std::to_string(id_a) + " ("), std::string::npos);
  }
}

// Voice crosses fronts by the cells of positions: a speaker on one front is
// heard by a listener near him on the other, and not by one far away there.
TEST_F(ClusterTest, VoiceReachesListenersNearTheSpeakerOnTheOtherFront) {
  const auto fronts = MeetWithinReach(0, 50);
  TestClient carol(fronts.b->port(), 2);
  ASSERT_EQ(carol.LogIn("Carol"), 3);
  carol.Send(Position(3000));
  for (TestClient* client : {alice.get(), bob.get(), static_cast<TestClient*>(&carol)}) {
    client->Send(network::BuildClientVoiceMode(network::kVoiceTcp));
  }
  Sync(carol, *bob);
  const std::string frame = network::voice::EncodePayload({1, 100, 0, "opus"});
  const network::Command heard = [&] {
    // Until b has Alice's cell, her frames may not get there.
    network::Command command;
    WaitFor([&] {
      alice->Send(network::BuildClientVoice(frame));
      const auto got = bob->Receive(200ms);
      if (got && got->header == network::ServerVoice) command = *got;
      return got && got->header == network::ServerVoice;
    }, 20s);
    return command;
  }();
  uint32_t speaker = 0;
  std::string payload;
  ASSERT_EQ(heard.header, network::ServerVoice);
  network::ParseServerVoice(heard.body, speaker, payload);
  EXPECT_EQ(speaker, 1u);
  EXPECT_EQ(payload, frame);
  for (const network::Command& command : Sync(*alice, carol)) {
    EXPECT_NE(command.header, network::ServerVoice);
  }
}

}  // namespace
}  // namespace qln::test

namespace qln::test {
namespace {

// A front whose event loop has fallen behind drops positions once 64 MiB of
// them wait for it, rather than grow without bound, and keeps the rest.
TEST(ClusterBacklog, PositionsPastTheCapAreDroppedAndChatIsKept) {
  if (NatsServer::Program().empty()) GTEST_SKIP() << "nats-server is not installed";
  TempDir dir(true);
  NatsServer nats;
  const WorldSeal seal(std::string(32, 'k'));
  constexpr std::size_t kMessage = 1 << 20;
  boost::asio::io_context sending_loop, behind_loop;
  // Polled by hand: a loop out of work would stop answering polls.
  auto sending_work = boost::asio::make_work_guard(sending_loop);
  auto behind_work = boost::asio::make_work_guard(behind_loop);
  const ClusterConnection::Caps caps{kMessage, 0};
  ClusterConnection sender(sending_loop, nats.url(), "t", "front-a", 1, seal, caps,
                           ClusterConnection::Security{});
  ClusterConnection behind(behind_loop, nats.url(), "t", "front-b", 1, seal, caps,
                           ClusterConnection::Security{});
  sender.Start();
  behind.Start();
  ASSERT_TRUE(WaitFor([&] {
    sending_loop.poll();
    return sender.connected();
  }, 20s));
  int positions = 0, chat = 0;
  behind.Subscribe(behind.Subject("pos"), [&](auto&, auto&) { ++positions; });
  behind.Subscribe(behind.Subject("json"), [&](auto&, auto&) { ++chat; });
  // Chat until some arrives: the subscriptions are in place.
  ASSERT_TRUE(WaitFor([&] {
    sender.Publish(sender.Subject("json"), "hello");
    behind_loop.poll();
    return chat > 0;
  }, 20s));
  behind_loop.poll();
  chat = 0;
  constexpr int kSent = 100;
  for (int i = 0; i < kSent; ++i) sender.Publish(sender.Subject("pos"), std::string(kMessage - 512, 'p'));
  sender.Publish(sender.Subject("json"), "hello");
  // Nothing has run on the front's loop yet: what came waits there.
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile("qln_log.txt").find("this front is behind (64 MiB of positions waiting), "
                                        "dropped") != std::string::npos;
  }, 30s)) << ReadFile("qln_log.txt");
  ASSERT_TRUE(WaitFor([&] {
    behind_loop.poll();
    return chat == 1;
  }, 20s));
  EXPECT_GE(positions, 32);
  EXPECT_LT(positions, kSent);
}

}  // namespace
}  // namespace qln::test
