// One world on a NATS cluster: three real nats-servers joined by routes,
// with JetStream and the account bucket kept on all three, real Server
// programs as fronts on different ones, and one nats-server stopped under
// a front that was given the whole list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "network/header.h"
#include "tests/server/cluster_harness.h"
#include "tests/support/nats_server.h"

namespace qln::test {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

class NatsClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (NatsServer::Program().empty()) {
      GTEST_SKIP() << "nats-server is not installed (scripts/install.sh installs it)";
    }
    for (const auto& server : nats) ASSERT_TRUE(server->running()) << "nats-server did not start";
  }

  void TearDown() override {
    if (!HasFailure()) return;
    for (size_t i = 0; i < fronts.size(); ++i) {
      ADD_FAILURE() << "front " << i << ":\n" << fronts[i]->Log();
    }
  }

  // A front of the world "test" on `url`, once it has joined; the cluster
  // elects its JetStream leader first, which takes a few seconds.
  ServerProcess* Front(const std::string& url) {
    auto front = std::make_unique<ServerProcess>(
        R"({"port": %PORT%, "max_total_read_average": 1000000,
            "max_session_read_average": 100000, "world_name": "test",
            "nats_replicas": 3, )" + FrontSettings(url) + "}");
    EXPECT_TRUE(front->WaitForLog("INFO: Joined world test on NATS", 60s));
    fronts.push_back(std::move(front));
    return fronts.back().get();
  }

  // Alice on `a`, then Bob on `b`; each sees the other's login.
  void LogInAliceAndBob(ServerProcess& a, ServerProcess& b) {
    alice = std::make_unique<TestClient>(a.port(), 0);
    bob = std::make_unique<TestClient>(b.port(), 1);
    ASSERT_EQ(alice->LogIn("Alice"), 1);
    EXPECT_EQ(AwaitRevision(*alice, 1, 5), 5u);
    ASSERT_EQ(bob->LogIn("Bob"), 2);
    EXPECT_EQ(AwaitRevision(*bob, 1, 5), 5u);
    EXPECT_EQ(AwaitRevision(*alice, 2, 5, 10s), 5u);
  }

  // `text` from `from` reaches `to`, and the sender himself, with the
  // sender's id.
  static void ExpectChat(TestClient& from, TestClient& to, const std::string& text) {
    from.Send(network::BuildClientJSON(text));
    for (TestClient* client : {&to, &from}) {
      std::string info, json;
      network::ParseServerJSON(client->ReceiveHeader(network::ServerJSON, 10s).body, info, json);
      EXPECT_EQ(json, text);
      EXPECT_NE(info.find(R"("id":")" + std::to_string(from.id()) + "\""), std::string::npos)
          << info;
    }
  }

  std::vector<std::unique_ptr<NatsServer>> nats = NatsServer::Cluster(3);
  std::vector<std::unique_ptr<ServerProcess>> fronts;
  std::unique_ptr<TestClient> alice, bob;
};

TEST_F(NatsClusterTest, FrontsOnDifferentNatsServersShareAccountsAndRelay) {
  auto a = Front(nats[0]->url());
  auto b = Front(nats[1]->url());
  LogInAliceAndBob(*a, *b);
  EXPECT_EQ(Fields(*bob, 1)[network::FieldName], "Alice");
  EXPECT_EQ(Fields(*alice, 2)[network::FieldName], "Bob");

  ExpectChat(*alice, *bob, R"({"type":"chat","text":"over the routes"})");
  ExpectChat(*bob, *alice, R"({"type":"chat","text":"and back"})");
  bob->Send(network::BuildClientPlayerPosition(40, 0, -7, 3, 0));
  EXPECT_EQ(NextPosition(*alice), std::make_pair(2u, int16_t{40}));

  // A change on one front is the same account on the other, and on a third
  // front that comes later through the third nats-server.
  alice->Send(network::BuildClientAccountField(network::FieldName, "Alicia"));
  EXPECT_EQ(AwaitRevision(*bob, 1, 6), 6u);
  EXPECT_EQ(Fields(*bob, 1, 5)[network::FieldName], "Alicia");
  auto c = Front(nats[2]->url());
  TestClient carol(c->port(), 2);
  ASSERT_EQ(carol.LogIn("Carol"), 3);
  EXPECT_EQ(Fields(carol, 1)[network::FieldName], "Alicia");
  EXPECT_EQ(AwaitRevision(*alice, 3, 5, 10s), 5u);
  EXPECT_EQ(AwaitRevision(*bob, 3, 5, 10s), 5u);
}

TEST_F(NatsClusterTest, AFrontWhoseNatsServerStopsGoesOnThroughAnotherWithTheWorldWhole) {
  auto a = Front(Urls(nats));
  auto b = Front(Urls(nats));
  LogInAliceAndBob(*a, *b);

  // Stop the nats-server that a happens to be on.
  NatsServer* under_a = nullptr;
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& server : nats) {
      if (ConnectedTo(a->pid(), server->port())) under_a = server.get();
    }
    return under_a != nullptr;
  }));
  under_a->Stop();
  ASSERT_TRUE(a->WaitForLog("ERROR: Lost NATS at", 20s));
  ASSERT_TRUE(WaitFor([&] { return Count(a->Log(), "INFO: Joined world test") >= 2; }, 60s));

  // The relay works across the fronts again at once.
  ExpectChat(*alice, *bob, R"({"after":"failover"})");
  ExpectChat(*bob, *alice, R"({"after":"failover too"})");
  alice->Send(network::BuildClientPlayerPosition(-12, 0, 5, 0, 0));
  EXPECT_EQ(NextPosition(*bob), std::make_pair(1u, int16_t{-12}));
  // An account change right after may wait while JetStream notices the lost
  // server (its consumers cannot be made for seconds), then it is written.
  alice->Send(network::BuildClientAccountField(network::FieldName, "Alicia"));
  EXPECT_EQ(AwaitRevision(*bob, 1, 6, 40s), 6u);
  EXPECT_EQ(Fields(*bob, 1, 5)[network::FieldName], "Alicia");
  TestClient carol(a->port(), 2);
  ASSERT_EQ(carol.LogIn("Carol"), 3);
  EXPECT_EQ(AwaitRevision(*bob, 3, 5, 20s), 5u);

  // Nobody was logged out on either front meanwhile.
  EXPECT_EQ(Fields(*bob, 1)[network::FieldLogin], "1");
  EXPECT_EQ(Fields(*alice, 2)[network::FieldLogin], "1");
  EXPECT_EQ(a->Log().find("Logout User"), std::string::npos);
  EXPECT_EQ(b->Log().find("Logout User"), std::string::npos);
}

TEST(NatsSettings, BadClusterSettingsStopTheFrontWithAClearError) {
  const struct {
    const char* settings;
    const char* error;
  } kCases[] = {
      {R"("nats_replicas": 0)", "ERROR: nats_replicas 0 wants 1 to 5"},
      {R"("nats_replicas": 6)", "ERROR: nats_replicas 6 wants 1 to 5"},
      {R"("world_name": "a.b")", "ERROR: world_name \"a.b\" wants 1 to 64 letters"},
      {R"("nats_url": " , ")", "ERROR: nats_url \" , \" names no server"},
      {R"("world_key_file": "nowhere")",
       "ERROR: Cannot read the world key nowhere: No such file or directory (make one on one "
       "front with: head -c 32 /dev/urandom > nowhere && chmod 600 nowhere, and copy it to "
       "every front of the world)"},
      {R"("world_key_file": "short")", "ERROR: The world key short holds 31 bytes, not 32 to 4096"},
      {R"("world_key_file": "open")",
       "ERROR: Permissions 0644 for the world key open are too open"},
      {R"("nats_url": "nats://127.0.0.1:1")",
       "ERROR: nats_url nats://127.0.0.1:1 has no credentials: anyone who reaches that NATS "
       "could read the world's traffic"},
      {R"("nats_url": "nats://u:p@127.0.0.1:1", "nats_ca_file": "nowhere.pem")",
       "ERROR: nats_ca_file nowhere.pem: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.settings);
    const std::string settings = c.settings;
    std::string url = settings.find("nats_url") == std::string::npos
                          ? R"("nats_url": "nats://u:p@127.0.0.1:1", )"
                          : "";
    if (settings.find("world_key_file") == std::string::npos) {
      url += R"("world_key_file": ")" + WorldKeyFile() + R"(", )";
    }
    ServerProcess front(R"({"port": %PORT%, )" + url + settings + "}", 0, false, {}, true);
    ASSERT_TRUE(front.FeedConfig([&] {
      std::ofstream(front.dir() / "short") << std::string(31, 'k');
      std::ofstream(front.dir() / "open") << std::string(32, 'k');
      fs::permissions(front.dir() / "short", fs::perms(0600));
      fs::permissions(front.dir() / "open", fs::perms(0644));
    }));
    EXPECT_EQ(front.WaitExit(20s), 1);
    EXPECT_NE(front.Log().find(c.error), std::string::npos) << front.Log();
  }
}

// A front whose password NATS refuses stops with the reason, so its unit
// restarts it and its operator reads why; one without credentials starts
// only when told that its NATS needs none, saying so.
TEST(NatsSettings, AFrontNatsRefusesStopsWithTheReason) {
  if (NatsServer::Program().empty()) GTEST_SKIP() << "nats-server is not installed";
  NatsServer nats;
  ASSERT_TRUE(nats.running());
  const std::string port = std::to_string(nats.port());
  for (const std::string& url :
       {"nats://qln:wrong@127.0.0.1:" + port, "nats://nobody:x@127.0.0.1:" + port}) {
    SCOPED_TRACE(url);
    ServerProcess front(R"({"port": %PORT%, )" + FrontSettings(url) + "}", 0, false);
    EXPECT_EQ(front.WaitExit(20s), 1);
    EXPECT_NE(front.Log().find("ERROR: NATS at nats://"), std::string::npos) << front.Log();
    EXPECT_NE(front.Log().find(":***@127.0.0.1:" + port + " refused this front: "),
              std::string::npos)
        << front.Log();
    EXPECT_EQ(front.Log().find("wrong"), std::string::npos) << front.Log();
  }
  ServerProcess open(R"({"port": %PORT%, "nats_insecure": true, )" +
                     FrontSettings("nats://127.0.0.1:1") + "}");
  EXPECT_TRUE(open.WaitForLog("ERROR: nats_insecure is on: NATS at nats://127.0.0.1:1 is used "
                              "without credentials as given\n"))
      << open.Log();
  EXPECT_TRUE(open.WaitForLog("Cannot reach NATS at nats://127.0.0.1:1 yet")) << open.Log();
}

TEST(NatsSettings, PasswordsInTheNatsUrlStayOutOfTheLog) {
  ServerProcess front(R"({"port": %PORT%, "nats_insecure": true, "world_key_file": ")" +
                      WorldKeyFile() + R"(", "nats_url":
      "nats://bob:s3cret@127.0.0.1:1, nats://t0ken@127.0.0.1:2,nats://127.0.0.1:3"})");
  ASSERT_TRUE(front.WaitForLog("Cannot reach NATS at")) << front.Log();
  const std::string log = front.Log();
  EXPECT_NE(log.find("NATS at nats://bob:***@127.0.0.1:1,nats://***@127.0.0.1:2,"
                     "nats://127.0.0.1:3 yet"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_EQ(log.find("t0ken"), std::string::npos);
}

}  // namespace
}  // namespace qln::test
