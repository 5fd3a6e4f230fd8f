// Who the server lets in: the world's capacity at the default read budget,
// one at a time and all at once, refusal beyond it, and which offences ban
// a key and which only limit an address.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "network/header.h"
#include "server/net/descriptors.h"
#include "server/net/server.h"
#include "tests/server/harness.h"
#include "tests/server/test_keys.h"

namespace qln::test {
namespace {

uint16_t ReadLimit(const network::Command& command) {
  uint16_t limit = 0;
  network::ParseServerReadLimit(command.body, limit);
  return limit;
}

// JSON from `from` reaches `to`.
void ExpectRelayed(TestClient& from, TestClient& to, const std::string& text) {
  from.Send(network::BuildClientJSON(text));
  std::string info, json;
  for (;;) {
    const network::Command command = to.ReceiveHeader(network::ServerJSON);
    if (command.header != network::ServerJSON) return;  // already a failure
    network::ParseServerJSON(command.body, info, json);
    if (json == text) return;
  }
}

TEST(Admission, CapacityFollowsFromTheReadBudgetSettings) {
  struct Case {
    int max_total, max_session, min_session, capacity;
  };
  const Case cases[] = {
      {5000, 500, 100, 49},  // the defaults: the limit is 100 with 49 users
      {1500, 500, 150, 9},
      {5000, 500, 99, 50},   // 5000 / 51 = 98 is the first at or below 99
      {5000, 100, 100, 1},   // the first user's limit is already the minimum
      {5000, 500, 200, 0},   // the start value of 200 is not above the minimum
  };
  for (const Case& c : cases) {
    EXPECT_EQ(network::Server::Capacity(c.max_total, c.max_session, c.min_session), c.capacity)
        << c.max_total << " " << c.max_session << " " << c.min_session;
  }
}

TEST(Admission, AtDefaultsUsersComeInOneAtATimeUpToCapacityAndOneMoreIsRefused) {
  ServerProcess server;  // every read-budget setting at its default
  std::vector<std::unique_ptr<TestClient>> users;
  for (int i = 0; i < 48; ++i) {
    users.push_back(std::make_unique<TestClient>(server.port(), i % kTestKeyCount));
    ASSERT_GT(users.back()->LogIn(), 0) << i;
  }
  // At capacity minus one a newcomer still gets in; its login takes the
  // limit to the minimum.
  users.push_back(std::make_unique<TestClient>(server.port(), 0));
  TestClient& last = *users.back();
  last.ReceiveHeader(network::ServerRequestFingerprint);
  EXPECT_EQ(ReadLimit(last.ReceiveHeader(network::ServerReadLimit)), 5000 / 49);
  ASSERT_GT(last.LogIn("Last"), 0);
  EXPECT_EQ(ReadLimit(last.ReceiveHeader(network::ServerReadLimit)), 100);
  ExpectRelayed(last, *users[0], "{\"last\":49}");

  // One past the capacity: refused on arrival, never banished.
  {
    TestClient one_more(server.port(), 1);
    auto answer = one_more.Receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header, network::ServerFull);
    // Nothing more: on arrival nothing the server says could be checked.
    EXPECT_TRUE(one_more.WaitClosed());
    EXPECT_EQ(one_more.skipped.size(), 0u);
  }
  EXPECT_TRUE(server.WaitForLog("INFO: Refuse Session\n"));
  // Somebody leaves: there is room for one again.
  users.erase(users.begin());
  ASSERT_TRUE(server.WaitForLog("INFO: Receive: 0x00000001 4byte"));
  TestClient next(server.port(), 2);
  EXPECT_GT(next.LogIn("Next"), 0);
  ExpectRelayed(next, last, "{\"next\":1}");
  EXPECT_EQ(server.Log().find("Banished"), std::string::npos) << server.Log();
}

TEST(Admission, NewcomersArrivingTogetherAtTheLastSeatAreRefusedAtTheirProofNotBanished) {
  // min(500, 1500 / (n + 1)) is 150 at nine users: a capacity of nine.
  ServerProcess server(R"({"port": %PORT%, "max_total_read_average": 1500,
                           "min_session_read_average": 150})");
  std::vector<std::unique_ptr<TestClient>> users;
  for (int i = 0; i < 8; ++i) {
    users.push_back(std::make_unique<TestClient>(server.port(), i % kTestKeyCount));
    ASSERT_GT(users.back()->LogIn(), 0);
  }
  // Two arrive while one seat is left: both are admitted to the key
  // exchange, the first to prove its key takes the seat.
  TestClient first(server.port(), 1);
  TestClient second(server.port(), 2);
  first.ReceiveHeader(network::ServerReadLimit);
  second.ReceiveHeader(network::ServerReadLimit);
  ASSERT_GT(first.Handshake(), 0);
  std::vector<int> seen;
  EXPECT_EQ(second.Handshake(&seen), 0);
  EXPECT_EQ(seen.back(), network::ServerFull);
  // Its key proven, it is told why as well.
  const auto [code, text] = ReasonAndClose(second);
  EXPECT_EQ(code, network::kReasonFull);
  EXPECT_EQ(text, "This world is full. Try again later.");
  ExpectRelayed(first, *users[0], "{\"ninth\":1}");
  const std::string log = server.Log();
  EXPECT_NE(log.find("INFO: Refuse Session\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Banished"), std::string::npos) << log;
}

TEST(Admission, AnOffenceBeforeTheProofLimitsTheAddressAndBansNoKey) {
  ServerProcess server(R"({"port": %PORT%, "ban_seconds": 300})");
  TestClient alice(server.port(), 0);
  ASSERT_GT(alice.LogIn("Alice"), 0);
  {
    // A stranger claims Alice's key, then floods before any proof.
    TestClient stranger(server.port(), 0);
    stranger.ReceiveHeader(network::ServerReadLimit);
    stranger.Send(
        network::BuildClientFingerprint(stranger.fingerprint(), network::kProtocolVersion, 39391));
    stranger.ReceiveHeader(network::ServerCryptedKey);
    const std::string junk = network::SerializeFrame(
        network::BuildClientJSON(Incompressible(8000)), nullptr);
    for (int i = 0; i < 6; ++i) stranger.SendRaw(junk);
    EXPECT_TRUE(stranger.WaitClosed());
  }
  EXPECT_TRUE(server.WaitForLog("INFO: Limiting 127.0.0.1 to one unfinished session for 300 s\n"));
  // One unfinished session at a time from that address...
  TestClient waiting(server.port(), 1);
  waiting.ReceiveHeader(network::ServerReadLimit);
  {
    TestClient refused(server.port(), 2);
    auto answer = refused.Receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header, network::ServerFull);
  }
  // ...which is enough to log in, with Alice's key as with any other.
  EXPECT_GT(waiting.LogIn("Bob"), 0);
  TestClient alice_again(server.port(), 0);
  EXPECT_GT(alice_again.LogIn("Alice"), 0);
  EXPECT_EQ(server.Log().find("Refuse banished key"), std::string::npos) << server.Log();
  ExpectRelayed(alice_again, alice, "{\"still\":1}");
}

}  // namespace
}  // namespace qln::test

namespace qln::test {
namespace {

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(Admission, RefusalsAreLoggedOncePerAddressAndTenSecondsWithACount) {
  ServerProcess banning(R"({"port": %PORT%, "ban_seconds": 300})");
  ServerProcess full(R"({"port": %PORT%, "min_session_read_average": 200})");
  {
    // A proven user overdraws its budget at once; its key is banished.
    TestClient greedy(banning.port(), 1);
    ASSERT_GT(greedy.LogIn("Greedy"), 0);
    greedy.Send(network::BuildClientJSON("[\"" + std::string(65000, 'a') + "\"]"));
    EXPECT_TRUE(greedy.WaitClosed());
  }
  constexpr int kTries = 60;
  for (int i = 0; i < kTries; ++i) {
    TestClient again(banning.port(), 1, 0, "127.0.0.2");
    again.ReceiveHeader(network::ServerReadLimit);
    again.Send(network::BuildClientFingerprint(again.fingerprint(), network::kProtocolVersion,
                                               39391));
    EXPECT_TRUE(again.WaitClosed());
    TestClient crowded(full.port(), 0);
    EXPECT_EQ(crowded.ReceiveHeader(network::ServerFull).header, network::ServerFull);
  }
  EXPECT_TRUE(banning.WaitForLog("INFO: Refused " + std::to_string(kTries - 1) +
                                     " sessions from 127.0.0.2 in the last 10 s: banished key\n",
                                 30s))
      << banning.Log();
  EXPECT_TRUE(full.WaitForLog(
      "INFO: Refused " + std::to_string(kTries - 1) + " sessions from 127.0.0.1 in the last 10 s: full\n",
      30s))
      << full.Log();
  const std::string log = banning.Log();
  EXPECT_EQ(Count(log, "INFO: Refuse banished key from 127.0.0.2\n"), 1u) << log;
  // Nor does each refused connection log its end.
  EXPECT_EQ(Count(log, "Receive: 0x00000001 0byte"), 0u) << log;
  EXPECT_EQ(Count(full.Log(), "INFO: Refuse Session\n"), 1u) << full.Log();
}

}  // namespace
}  // namespace qln::test

namespace qln::test {
namespace {

TEST(Admission, StrangersHoldingEveryUnfinishedSlotCannotKeepAUserOut) {
  ServerProcess server(R"({"port": %PORT%, "max_unfinished_sessions": 4,
                           "handshake_timeout": 120})");
  // The soft limit is raised to the hard one, and the figures are logged.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_TRUE(server.WaitForLog("INFO: Descriptor limit: " +
                                (limit.rlim_max == RLIM_INFINITY
                                     ? std::string()
                                     : std::to_string(limit.rlim_max)) +
                                ""));
  EXPECT_TRUE(server.WaitForLog(", unfinished sessions: at most 4, signing threads: "));
  std::vector<std::unique_ptr<TestClient>> strangers;
  for (int i = 0; i < 4; ++i) {
    strangers.push_back(std::make_unique<TestClient>(server.port(), 0, 0, "127.0.0.3"));
    strangers.back()->ReceiveHeader(network::ServerReadLimit);
  }
  // The user takes the place of the oldest of them.
  TestClient user(server.port(), 1);
  EXPECT_GT(user.LogIn("User"), 0);
  EXPECT_TRUE(strangers[0]->WaitClosed());
  for (size_t i = 1; i < strangers.size(); ++i) {
    EXPECT_FALSE(strangers[i]->WaitClosed(100ms)) << i;
  }
  EXPECT_TRUE(server.WaitForLog(
      "INFO: Unfinished sessions at their cap of 4, closing the oldest, from 127.0.0.3\n"));
}

TEST(Admission, UnfinishedSessionsDefaultToHalfTheDescriptorsLeft) {
  EXPECT_EQ(DefaultMaxUnfinishedSessions(1024), 480);
  EXPECT_EQ(DefaultMaxUnfinishedSessions(65536), 32736);
  EXPECT_EQ(DefaultMaxUnfinishedSessions(20), 8);
}

}  // namespace
}  // namespace qln::test

namespace qln::test {
namespace {

// User and system CPU time of process `pid` so far.
std::chrono::milliseconds CpuTime(pid_t pid) {
  std::istringstream stat(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  // Fields 14 and 15, after the command name in parentheses.
  std::getline(stat, field, ')');
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && stat >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

TEST(Admission, OutOfDescriptorsTheAcceptorWaitsQuietlyAndRecovers) {
  ServerProcess server(R"({"port": %PORT%, "max_unfinished_sessions": 1000,
                           "handshake_timeout": 120})");
  // Few descriptors left for sessions: the soft limit of the running server
  // goes down (the hard one stays, so nothing is lost for good).
  rlimit limit{};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  const rlimit low{40, limit.rlim_max};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<std::unique_ptr<TestClient>> waiting;
  for (int i = 0; i < 60; ++i) waiting.push_back(std::make_unique<TestClient>(server.port(), 0));
  // The accept fails, or the random source for the next session: either
  // says so once in 10 s.
  ASSERT_TRUE(server.WaitForLog("ERROR: ")) << server.Log();
  // Two seconds of it: a spinning acceptor would take all of them.
  const auto before = CpuTime(server.pid());
  std::this_thread::sleep_for(2s);
  EXPECT_LT(CpuTime(server.pid()) - before, 500ms);
  const std::string log = server.Log();
  EXPECT_LE(Count(log, "ERROR: "), 2u) << log;
  // Descriptors come back as the connections go.
  waiting.clear();
  TestClient user(server.port(), 1);
  EXPECT_GT(user.LogIn("User"), 0);
}

}  // namespace
}  // namespace qln::test
