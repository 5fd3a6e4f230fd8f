// Nothing lost when the client dies: what the user changed is on disk while
// the client runs, so a kill -9 keeps it for the next start; the logs of the
// killed run are kept; a crash leaves its report in the log.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/test_support.h"
#include "tests/support/world_clients.h"

namespace {

using namespace std::chrono_literals;
using qln::test::ReadFile;
using qln::test::WaitFor;
using qln::test::WorldClient;

// Prints its storage at start; counts logins in it, changed in place.
constexpr const char* kKeeper = R"(
Script.print('stored ' + JSON.stringify(Card.storage));
Player.onLogin = function () { Card.storage.logins = (Card.storage.logins || 0) + 1; };
)";

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(DurabilityTest, AKilledClientKeepsItsNameStorageAndLogsAndACrashIsReported) {
  qln::test::TempDir dir;
  const std::uint16_t port = qln::test::FreeTcpAndUdpPort();
  WorldClient alice(dir.path() / "alice", {"alice", "char:Velloa", port, true});
  alice.AddCard("keeper", kKeeper);
  const auto account = alice.dir() / "account.xml";
  const auto storage = alice.dir() / "storage" / "keeper.json";
  ASSERT_TRUE(alice.Start()) << alice.Logs();
  ASSERT_TRUE(alice.EnterWorld()) << alice.Logs();
  EXPECT_TRUE(WaitFor([&] { return alice.ClientOutput().find("stored {}") != std::string::npos; }))
      << alice.Logs();

  // The chat card's /name, as a user would type it into the chat box, once
  // the world runs (in frames: a loaded machine may draw a few a second).
  ASSERT_TRUE(qln::test::WaitFrames(alice.display(), 60)) << alice.Logs();
  alice.Key("type --delay 40 '/name Zed'");
  alice.Key("keydown Return");
  std::this_thread::sleep_for(200ms);
  alice.Key("keyup Return");
  // Written while the client runs: the account at once, the storage within
  // about two seconds (the deadlines only guard against a hang).
  EXPECT_TRUE(WaitFor([&] { return ReadFile(account).find("<name>Zed</name>") != std::string::npos; },
                      60s))
      << alice.Logs();
  EXPECT_TRUE(WaitFor([&] { return ReadFile(storage) == R"({"logins": 1})"; }, 60s))
      << ReadFile(storage) << "\n" << alice.Logs();

  EXPECT_EQ(alice.Kill(SIGKILL), SIGKILL);
  const std::string killed_log = ReadFile(alice.dir() / "qln_log.txt");

  // The next start finds both, and keeps the killed run's logs.
  ASSERT_TRUE(alice.Start()) << alice.Logs();
  EXPECT_TRUE(WaitFor([&] {
    return alice.ClientOutput().find(R"(stored {"logins":1})") != std::string::npos;
  })) << alice.Logs();
  EXPECT_NE(ReadFile(account).find("<name>Zed</name>"), std::string::npos) << ReadFile(account);
  EXPECT_EQ(ReadFile(alice.dir() / "qln_log.1.txt"), killed_log);
  EXPECT_NE(killed_log.find("INFO: Start encrypted session"), std::string::npos) << killed_log;
  EXPECT_EQ(alice.ClientLog().find("Start encrypted session"), std::string::npos);
  // The killed client's local server stopped on its own and said so.
  EXPECT_TRUE(WaitFor([&] {
    return EndsWith(ReadFile(alice.dir() / "server" / "qln_log.1.txt"), "INFO: Stop Server\n");
  })) << ReadFile(alice.dir() / "server" / "qln_log.1.txt");

  // A crash: the report in the log and on standard error, and the client
  // dies of the signal as before.
  EXPECT_EQ(alice.Kill(SIGSEGV), SIGSEGV);
  for (const auto& file : {alice.dir() / "qln_log.txt", alice.dir() / "client.err"}) {
    const std::string text = ReadFile(file);
    const auto report = text.find("ERROR: Fatal signal 11\n");
    ASSERT_NE(report, std::string::npos) << file << ":\n" << text;
    EXPECT_NE(text.find("/Client(", report), std::string::npos) << text;
  }
}

// A card whose storage never ends reading (a getter that loops) costs one
// time limit when its storage is first checked, not the window: the world
// goes on drawing and SIGTERM still ends the client cleanly.
TEST(DurabilityTest, AStorageThatNeverEndsReadingHoldsNeitherTheWindowNorTheStop) {
  qln::test::TempDir dir;
  const std::uint16_t port = qln::test::FreeTcpAndUdpPort();
  WorldClient alice(dir.path() / "alice", {"alice", "char:Velloa", port, true});
  alice.AddCard("spinner",
                "Object.defineProperty(Card.storage, 'spin',"
                " {enumerable: true, get: function () { for (;;) {} }});");
  ASSERT_TRUE(alice.Start()) << alice.Logs();
  ASSERT_TRUE(alice.EnterWorld()) << alice.Logs();
  EXPECT_TRUE(WaitFor([&] {
    return alice.ClientLog().find("ERROR: Storage of card \"spinner\" not saved: reading it ran "
                                  "past the time limit") != std::string::npos;
  }, 60s)) << alice.Logs();
  EXPECT_TRUE(qln::test::WaitFrames(alice.display(), 60)) << alice.Logs();
  EXPECT_EQ(alice.Kill(SIGTERM), -1) << "exited, not killed by the signal";
  EXPECT_FALSE(std::filesystem::exists(alice.dir() / "storage" / "spinner.json"));
}

}  // namespace
