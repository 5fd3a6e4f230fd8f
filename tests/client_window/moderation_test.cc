// The operator's commands seen by people in the world: two real clients on
// the first one's local server, and the real qln-admin in that server's
// folder. A message from the server shows in both chat logs; a kicked user's
// client logs the reason, the others stay, and he stays out until he presses
// "Try again"; a banned one is sent away the same.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/test_support.h"
#include "tests/support/world_clients.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qln::test::CountOf;
using qln::test::kPrintingProbe;
using qln::test::LogBoardChanges;
using qln::test::WaitFor;
using qln::test::WorldClient;

// qln-admin's exit status, run from the run folder on `server_dir`.
int Admin(const fs::path& server_dir, const std::string& arguments) {
  const char* run_dir = std::getenv("QLN_RUN_DIR");
  const std::string command = "timeout 60 '" + std::string(run_dir ? run_dir : ".") +
                              "/qln-admin' --dir '" + server_dir.string() + "' " + arguments +
                              " >/dev/null";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ModerationTest, TheOperatorSpeaksKicksAndBansWhilePeopleAreInTheWorld) {
  qln::test::TempDir dir;
  const std::uint16_t port = qln::test::FreeTcpAndUdpPort();
  WorldClient alice(dir.path() / "alice", {"alice", "char:Velloa", port, true});
  WorldClient bob(dir.path() / "bob", {"bob", "char:Velloa", port, false});
  alice.AddCard("probe", kPrintingProbe);
  bob.AddCard("probe", kPrintingProbe);
  ASSERT_TRUE(alice.Start()) << alice.Logs();
  ASSERT_TRUE(bob.Start()) << bob.Logs();
  ASSERT_TRUE(alice.EnterWorld()) << alice.Logs();
  ASSERT_TRUE(bob.EnterWorld()) << bob.Logs();
  for (WorldClient* client : {&alice, &bob}) {
    ASSERT_TRUE(WaitFor([&] { return CountOf(client->ClientOutput(), "login ") >= 2; }, 60s))
        << client->Logs();
    ASSERT_TRUE(qln::test::WaitFrames(client->display(), 60)) << client->Logs();
  }
  const fs::path server = alice.dir() / "server";
  const auto bob_before = bob.display().Grab();

  ASSERT_EQ(Admin(server, "say 'The world closes at ten'"), 0) << alice.Logs();
  for (WorldClient* client : {&alice, &bob}) {
    ASSERT_TRUE(WaitFor([&] {
      return client->ClientOutput().find(
                 R"(json {"id":"0",)") != std::string::npos &&
             client->ClientOutput().find(R"({"type":"chat","text":"The world closes at ten"})") !=
                 std::string::npos;
    }, 30s)) << client->Logs();
  }
  // The chat card draws the line: the log board changes.
  EXPECT_TRUE(WaitFor([&] { return LogBoardChanges(bob_before, bob.display().Grab()) > 50; }, 30s));

  // Bob is user 2: alice logged in first on her own server.
  ASSERT_EQ(Admin(server, "kick 2"), 0) << alice.Logs();
  EXPECT_TRUE(WaitFor([&] {
    return bob.ClientLog().find("ERROR: The server closes the connection: You were removed from "
                                "this world by its operator.") != std::string::npos;
  }, 30s)) << bob.Logs();
  // He stays out, with the reason on the screen and a button to try again,
  // until he presses it; then the ban keeps him out.
  std::optional<std::pair<int, int>> button;
  ASSERT_TRUE(WaitFor([&] { return (button = qln::test::StatusLineButton(bob.display().Grab())).has_value(); },
                      30s)) << bob.Logs();
  EXPECT_EQ(CountOf(bob.ClientLog(), "Starting a new session"), 1) << bob.Logs();
  EXPECT_NE(bob.ClientLog().find("Not connecting to 127.0.0.1:" + std::to_string(port) +
                                 " again until the user asks to"),
            std::string::npos);
  bob.Key("mousemove " + std::to_string(button->first) + " " + std::to_string(button->second) +
          " mousedown 1");
  std::this_thread::sleep_for(200ms);
  bob.Key("mouseup 1");
  EXPECT_TRUE(WaitFor([&] { return CountOf(alice.ClientOutput(), "login bob") >= 2; }, 60s))
      << bob.Logs();
  ASSERT_TRUE(WaitFor([&] { return Admin(server, "ban 2") == 0; }, 60s)) << alice.Logs();
  EXPECT_TRUE(WaitFor([&] {
    return bob.ClientLog().find("ERROR: The server closes the connection: You are banned from "
                                "this world.") != std::string::npos;
  }, 60s)) << bob.Logs();
  EXPECT_TRUE(WaitFor([&] { return qln::test::StatusLineButton(bob.display().Grab()).has_value(); }, 30s));
  // Alice is still there and still hears the server.
  ASSERT_EQ(Admin(server, "say still here"), 0);
  EXPECT_TRUE(WaitFor([&] {
    return alice.ClientOutput().find(R"("text":"still here")") != std::string::npos;
  }, 30s)) << alice.Logs();
}

}  // namespace
