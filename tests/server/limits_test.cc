// The server's defences against one hostile user, each against the real
// program: deadlines, per-address caps, accounts only at the key proof,
// amplification, bans and the log.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "network/framing.h"
#include "network/header.h"
#include "tests/server/harness.h"

namespace qln::test {
namespace {

std::vector<uint32_t> RevisionIds(TestClient& client) {
  std::vector<uint32_t> ids;
  while (auto command = client.Receive(500ms)) {
    if (command->header != network::ServerAccountRevision) continue;
    uint32_t id = 0, revision = 0;
    network::ParseServerAccountRevision(command->body, id, revision);
    ids.push_back(id);
  }
  return ids;
}

// JSON from `from` comes back to it: the server is up and relaying.
void ExpectRelayed(TestClient& from, const std::string& text) {
  from.Send(network::BuildClientJSON(text));
  std::string info, json;
  network::ParseServerJSON(from.ReceiveHeader(network::ServerJSON).body, info, json);
  EXPECT_EQ(json, text);
}

TEST(ServerLimits, UnfinishedSessionsAreClosedAtTheDeadlineWhileAUserLogsIn) {
  ServerProcess server(R"({"port": %PORT%, "handshake_timeout": 3})");
  std::vector<std::unique_ptr<TestClient>> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<TestClient>(server.port(), 0));
    idle.back()->ReceiveHeader(network::ServerReadLimit);
  }
  TestClient user(server.port(), 1);
  ASSERT_GT(user.LogIn("User"), 0);
  for (auto& client : idle) EXPECT_TRUE(client->WaitClosed(20s));
  EXPECT_TRUE(server.WaitForLog("INFO: Handshake timeout, closing session from 127.0.0.1\n"));
  // The proven session outlives the deadline.
  ExpectRelayed(user, "{\"here\":1}");
}

TEST(ServerLimits, AQuietLoggedInSessionIsClosedAtTheIdleTimeout) {
  ServerProcess server(R"({"port": %PORT%, "handshake_timeout": 0, "idle_timeout": 1})");
  TestClient user(server.port(), 0);
  const int id = user.LogIn("User");
  EXPECT_TRUE(user.WaitClosed(20s));
  EXPECT_TRUE(server.WaitForLog("INFO: Idle timeout, closing session: " + std::to_string(id)));
  EXPECT_TRUE(server.WaitForLog("INFO: Logout User: " + std::to_string(id)));
}

TEST(ServerLimits, OneAddressGetsOnlyItsShareOfSessions) {
  struct Case {
    const char* config;
    int admitted;
    const char* reason;
    bool proof_makes_room;  // a logged-in session no longer counts
  };
  const Case cases[] = {
      {R"("max_unproven_per_address": 2)", 2, "too many unfinished sessions", true},
      {R"("max_sessions_per_address": 2)", 2, "too many sessions", false},
      {R"("max_connects_per_minute": 2)", 2, "too many connections", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    ServerProcess server(std::string(R"({"port": %PORT%, )") + c.config + "}");
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < c.admitted; ++i) {
      clients.push_back(std::make_unique<TestClient>(server.port(), i));
      clients.back()->ReceiveHeader(network::ServerReadLimit);
    }
    {
      TestClient refused(server.port(), 3);
      EXPECT_EQ(refused.ReceiveHeader(network::ServerFull).header, network::ServerFull);
      EXPECT_TRUE(refused.WaitClosed());
    }
    EXPECT_TRUE(server.WaitForLog(std::string("INFO: Refuse Session from 127.0.0.1: ") +
                                  c.reason + "\n"));
    // Another address is another share.
    TestClient elsewhere(server.port(), 3, 0, "127.0.0.2");
    EXPECT_GT(elsewhere.LogIn("Elsewhere"), 0);
    if (c.proof_makes_room) {
      ASSERT_GT(clients[0]->LogIn("First"), 0);
      TestClient next(server.port(), 2);
      next.ReceiveHeader(network::ServerRequestFingerprint);
      next.ReceiveHeader(network::ServerReadLimit);
    }
  }
}

TEST(ServerLimits, AccountsAreMadeAtTheProofAndOneMadeOnceGivesWayAtTheCap) {
  ServerProcess server(R"({"port": %PORT%, "max_accounts": 2})");
  {
    // A key sent without the proof makes no account; command 8 is answered
    // once per session.
    TestClient stranger(server.port(), 3);
    stranger.ReceiveHeader(network::ServerReadLimit);
    for (int i = 0; i < 3; ++i) {
      stranger.Send(network::BuildClientFingerprint(stranger.fingerprint(), network::kProtocolVersion, 39391));
    }
    stranger.ReceiveHeader(network::ServerRequestPublicKey);
    stranger.Send(network::BuildClientPublicKey(stranger.encrypter().GetPublicKey()));
    stranger.ReceiveHeader(network::ServerCryptedKey);
    EXPECT_TRUE(stranger.Silent());
    EXPECT_TRUE(server.WaitForLog("ERROR: Dropped a repeated fingerprint\n"));
  }
  // Still unknown: asked for its key again.
  auto asks_for_the_key = [&](TestClient& client) {
    client.ReceiveHeader(network::ServerReadLimit);
    client.Send(network::BuildClientFingerprint(client.fingerprint(), network::kProtocolVersion,
                                                39391));
    return client.ReceiveHeader(network::ServerRequestPublicKey).header ==
           network::ServerRequestPublicKey;
  };
  {
    TestClient again(server.port(), 3);
    EXPECT_TRUE(asks_for_the_key(again));
  }

  TestClient alice(server.port(), 0);
  const int alice_id = alice.LogIn("Alice");
  {
    TestClient bob(server.port(), 1);
    bob.LogIn("Bob");
  }
  ASSERT_TRUE(server.WaitForLog("INFO: Logout User: "));
  // Carol's account replaces Bob's, who is not logged in; her answer to 17
  // names the users logged in, Alice and herself.
  {
    TestClient carol(server.port(), 2);
    const int carol_id = carol.LogIn("Carol");
    EXPECT_EQ(RevisionIds(carol),
              (std::vector<uint32_t>{static_cast<uint32_t>(alice_id),
                                     static_cast<uint32_t>(carol_id)}));
  }
  TestClient bob_again(server.port(), 1);
  EXPECT_TRUE(asks_for_the_key(bob_again));
  bob_again.Send(network::BuildClientPublicKey(bob_again.encrypter().GetPublicKey()));
  bob_again.ReceiveHeader(network::ServerCryptedKey);
  bob_again.Send(bob_again.key_answer());
  bob_again.ReceiveHeader(network::ServerStartEncryption);  // in Carol's place
  // Full of logged-in users: the newcomer's proof closes its session.
  TestClient dave(server.port(), 3);
  EXPECT_TRUE(asks_for_the_key(dave));
  dave.Send(network::BuildClientPublicKey(dave.encrypter().GetPublicKey()));
  dave.ReceiveHeader(network::ServerCryptedKey);
  dave.Send(dave.key_answer());
  EXPECT_TRUE(dave.WaitClosed());
  EXPECT_TRUE(server.WaitForLog("ERROR: Account database full, closing session: "));
  ExpectRelayed(alice, "{\"still\":1}");
}

TEST(ServerLimits, ACompressedBombIsCountedInFullRefusedAndItsKeyBanished) {
  // Default read limits: 500 bytes per second per session.
  ServerProcess server(R"({"port": %PORT%, "ban_seconds": 300})");
  TestClient watcher(server.port(), 0);
  watcher.LogIn("Watcher");
  // The same key on another machine: its sessions go with the offender's.
  TestClient greedy_elsewhere(server.port(), 1, 0, "127.0.0.3");
  greedy_elsewhere.LogIn("Greedy");
  TestClient greedy(server.port(), 1);
  greedy.LogIn("Greedy");
  while (watcher.Receive(300ms)) {
  }
  const std::string bomb = network::SerializeFrame(
      network::BuildClientJSON("[\"" + std::string(65000, 'a') + "\"]"), &greedy.encrypter());
  EXPECT_LT(bomb.size(), 1000u);
  // In the same write, a message that must not be handled any more.
  greedy.SendRaw(bomb + network::SerializeFrame(network::BuildClientJSON("{\"after\":1}"),
                                                &greedy.encrypter()));
  const auto [code, text] = ReasonAndClose(greedy);
  EXPECT_EQ(code, network::kReasonBanned);
  EXPECT_EQ(text,
            "You sent more than this world allows and were disconnected; your key may come "
            "back in 5 min.");
  EXPECT_TRUE(greedy_elsewhere.WaitClosed());
  while (auto command = watcher.Receive(500ms)) EXPECT_NE(command->header, network::ServerJSON);
  EXPECT_TRUE(server.WaitForLog("ERROR: Dropped JSON of 65004 bytes from user 2"));
  EXPECT_TRUE(server.WaitForLog("INFO: Banished session: 2\n"));

  // The key is refused for the ban time, from any address; its address
  // stays open to other keys.
  TestClient same_key(server.port(), 1, 0, "127.0.0.2");
  same_key.ReceiveHeader(network::ServerReadLimit);
  same_key.Send(network::BuildClientFingerprint(same_key.fingerprint(), network::kProtocolVersion, 39391));
  EXPECT_EQ(ReasonAndClose(same_key).first, network::kReasonBanned);
  EXPECT_TRUE(server.WaitForLog("INFO: Refuse banished key from 127.0.0.2\n"));
  TestClient same_address(server.port(), 2);
  EXPECT_GT(same_address.LogIn("Neighbour"), 0);
  ExpectRelayed(watcher, "{\"still\":1}");
  // The refused key counts among the refusals of the load line.
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
  EXPECT_NE(server.Log().find(" 1 sessions refused, 1 banished in the last"), std::string::npos)
      << server.Log();
}

std::string AllLogs(const ServerProcess& server) {
  std::string text;
  for (const char* name : {"qln_log.3.txt", "qln_log.2.txt", "qln_log.1.txt", "qln_log.txt"}) {
    text += ReadFile(server.dir() / name);
  }
  return text;
}

TEST(ServerLimits, LogLinesAreCutEscapedThrottledAndTheFileRotated) {
  ServerProcess server(R"({"port": %PORT%, "max_log_bytes": 1000,
                           "max_session_read_average": 100000, "max_total_read_average": 1000000})");
  TestClient user(server.port(), 0);
  user.LogIn("User");
  // Controls C0 and C1 (U+0085 as UTF-8) are escaped; 1000 bytes are cut to 200.
  const std::string body = "\n\xc2\x85" + std::string(997, 'x');
  user.Send(network::BuildClientJSON(body));
  user.ReceiveHeader(network::ServerJSON);
  ASSERT_TRUE(WaitFor([&] {
    return AllLogs(server).find("INFO: Receive JSON: \\x0a\\xc2\\x85" + std::string(197, 'x') +
                                "... (1000 bytes)\n") != std::string::npos;
  }));
  // A flood of bad commands: a few lines, then one line for the rest.
  for (int i = 0; i < 300; ++i) user.Send(network::Command(network::ClientPlayerPosition, "bad"));
  ASSERT_TRUE(WaitFor([&] {
    user.Send(network::Command(network::ClientPlayerPosition, "bad"));
    return AllLogs(server).find(" lines from 127.0.0.1\n") != std::string::npos;
  }, 30s));
  const std::string logs = AllLogs(server);
  size_t dropped = 0;
  for (auto at = logs.find("malformed body"); at != std::string::npos;
       at = logs.find("malformed body", at + 1)) {
    ++dropped;
  }
  EXPECT_LT(dropped, 100u);
  EXPECT_TRUE(logs.find("INFO: suppressed ") != std::string::npos);
  // Rotated at 1000 bytes, three old files kept. Lines of escaped controls
  // fill the files quickly.
  EXPECT_TRUE(WaitFor([&] {
    user.Send(network::BuildClientJSON(std::string(300, '\x01')));
    return std::filesystem::exists(server.dir() / "qln_log.3.txt");
  }, 60s));
  EXPECT_LE(std::filesystem::file_size(server.dir() / "qln_log.txt"), 1000u);
  EXPECT_FALSE(std::filesystem::exists(server.dir() / "qln_log.4.txt"));
}

// One key, from one address or several, holds at most max_sessions_per_key
// proven sessions: the next is told why and closed, the others stay, and
// once one of them ends there is room again.
TEST(ServerLimits, OneKeyHoldsAtMostItsShareOfSessions) {
  ServerProcess server(R"({"port": %PORT%, "max_sessions_per_key": 2})");
  TestClient first(server.port(), 0);
  auto second = std::make_unique<TestClient>(server.port(), 0, 0, "127.0.0.2");
  ASSERT_GT(first.LogIn("Mallory"), 0);
  ASSERT_GT(second->LogIn("Mallory"), 0);
  TestClient other(server.port(), 1);
  ASSERT_GT(other.LogIn("Other"), 0);
  {
    TestClient third(server.port(), 0, 0, "127.0.0.3");
    EXPECT_EQ(third.Handshake(), 0);
    const auto [code, text] = ReasonAndClose(third);
    EXPECT_EQ(code, network::kReasonOther);
    EXPECT_EQ(text, "Your key is already in this world 2 times; close one of those sessions "
                    "first.");
  }
  EXPECT_TRUE(server.WaitForLog("INFO: Refuse a session of user 1 from 127.0.0.3: 2 sessions of "
                                "the key are open\n"));
  ExpectRelayed(other, "{\"still\":1}");
  second->Disconnect();
  second.reset();
  ASSERT_TRUE(server.WaitForLog("INFO: Receive: 0x00000001 4byte"));
  TestClient again(server.port(), 0, 0, "127.0.0.3");
  EXPECT_GT(again.LogIn("Mallory"), 0);
}

}  // namespace
}  // namespace qln::test
