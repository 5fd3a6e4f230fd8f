// Two people chatting through the real clients and server: text typed into
// one client's chat box and sent with Enter reaches the cards of both, shows
// in a balloon over the speaker and as a line in the chat logs.
// QLN_CHAT_KEEP_SCREENS=<folder> keeps the screens (XWD) before and after.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/test_support.h"
#include "tests/support/world_clients.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qln::test::CountOf;
using qln::test::CountWhite;
using qln::test::kPrintingProbe;
using qln::test::LogBoardChanges;
using qln::test::WaitFor;
using qln::test::WorldClient;
using qln::test::XvfbDisplay;

// The space above the local character, where its balloon opens.
constexpr int kAboveX0 = 250, kAboveY0 = 120, kAboveX1 = 650, kAboveY1 = 300;

void Keep(const XvfbDisplay::Screen& screen, const std::string& name) {
  if (const char* dir = std::getenv("QLN_CHAT_KEEP_SCREENS")) {
    std::ofstream(fs::path(dir) / (name + ".xwd"), std::ios::binary) << screen.file;
  }
}

TEST(ChatTest, TextTypedIntoOneChatBoxReachesTheOtherClient) {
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
  // Each sees both log in (the name may come after the login).
  for (WorldClient* client : {&alice, &bob}) {
    ASSERT_TRUE(WaitFor([&] { return CountOf(client->ClientOutput(), "login ") >= 2; }, 60s))
        << client->Logs();
  }
  // The login lines reach the logs and the camera settles first, in frames:
  // a loaded machine may draw a few a second.
  for (WorldClient* client : {&alice, &bob}) {
    ASSERT_TRUE(qln::test::WaitFrames(client->display(), 60)) << client->Logs();
  }
  const auto alice_before = alice.display().Grab();
  const auto bob_before = bob.display().Grab();
  Keep(alice_before, "alice_before");
  Keep(bob_before, "bob_before");

  // The chat box has the keys from the start; its first tab is the chat card's.
  alice.Key("type --delay 40 'hello bob'");
  alice.Key("keydown Return");
  std::this_thread::sleep_for(200ms);
  alice.Key("keyup Return");

  // Both clients' cards get the server's info JSON and the text as sent.
  for (WorldClient* client : {&bob, &alice}) {
    ASSERT_TRUE(WaitFor(
        [&] { return client->ClientOutput().find(R"("text":"hello bob")") != std::string::npos; }, 30s))
        << client->Logs();
    const std::string out = client->ClientOutput();
    const auto start = out.find("json ");
    const std::string line = out.substr(start, out.find('\n', start) - start);
    EXPECT_NE(line.find(R"({"type":"chat","text":"hello bob"})"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("id":)"), std::string::npos) << line;
  }

  // The speaker's own screen: a balloon over the speaker and the line in the
  // log. The receiver's: the line in its log.
  const int white_before = CountWhite(alice_before, kAboveX0, kAboveY0, kAboveX1, kAboveY1);
  EXPECT_TRUE(WaitFor([&] {
    return CountWhite(alice.display().Grab(), kAboveX0, kAboveY0, kAboveX1, kAboveY1) >
           white_before + 2000;
  }, 30s));
  // A card prints before its frame is drawn.
  EXPECT_TRUE(WaitFor([&] {
    return LogBoardChanges(alice_before, alice.display().Grab()) > 50;
  }, 30s));
  EXPECT_TRUE(WaitFor([&] {
    return LogBoardChanges(bob_before, bob.display().Grab()) > 50;
  }, 30s));
  Keep(alice.display().Grab(), "alice_after");
  Keep(bob.display().Grab(), "bob_after");
}

}  // namespace
