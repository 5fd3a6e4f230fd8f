// One world on two fronts seen through the real clients: each client's own
// local server is a front of the world on a real nats-server, with an
// interest radius. The two users meet at the start point, see each other on
// the mini map, chat with a balloon over the speaker on the other screen,
// and one who runs out of the radius is hidden, not logged out, until he is
// back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/nats_server.h"
#include "tests/support/test_support.h"
#include "tests/support/world_clients.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qln::test::CountOf;
using qln::test::CountWhite;
using qln::test::OneStartPoint;
using qln::test::DotOnMap;
using qln::test::kOtherDot;
using qln::test::NatsServer;
using qln::test::WaitFor;
using qln::test::WorldClient;

// "come back" said by anyone takes the hearer to the start point.
constexpr const char* kProbe = R"(
Network._onReceiveJSON = function (info, json) {
  Script.print('json ' + info + ' ' + json);
  if (json.indexOf('come back') >= 0) Player.escape();
};
Player.onLogin = function (player) { Script.print('login ' + player.name()); };
Player.onLogout = function (player) { Script.print('logout ' + player.name()); };
)";

// Where the balloons over the characters at the start point open.
constexpr int kAboveX0 = 250, kAboveY0 = 120, kAboveX1 = 650, kAboveY1 = 300;

WorldClient::Options Front(const std::string& name, const NatsServer& nats) {
  WorldClient::Options options{name, "char:Velloa", qln::test::FreeTcpAndUdpPort(), true};
  // A few steps take him out of the radius; the start point is inside it.
  options.server_settings =
      ", " + nats.settings() + R"(, "world_name": "meet", "interest_radius": 40)";
  return options;
}

bool OtherDotShown(WorldClient& client) {
  return DotOnMap(client.display().Grab(), kOtherDot).has_value();
}

void Say(WorldClient& client, const std::string& text) {
  client.Key("type --delay 40 '" + text + "'");
  client.Key("keydown Return");
  std::this_thread::sleep_for(200ms);
  client.Key("keyup Return");
}

TEST(ClusterWindowTest, TwoClientsOnTwoFrontsMeetChatAndOneOutOfReachIsHidden) {
  if (NatsServer::Program().empty()) {
    GTEST_SKIP() << "nats-server is not installed (scripts/install.sh installs it)";
  }
  NatsServer nats;
  ASSERT_TRUE(nats.running()) << "nats-server did not start";
  qln::test::TempDir dir;
  WorldClient alice(dir.path() / "alice", Front("alice", nats));
  WorldClient bob(dir.path() / "bob", Front("bob", nats));
  for (WorldClient* client : {&alice, &bob}) {
    client->AddCard("probe", kProbe);
    OneStartPoint(*client);
  }
  ASSERT_TRUE(alice.Start()) << alice.Logs();
  ASSERT_TRUE(bob.Start()) << bob.Logs();
  ASSERT_TRUE(alice.EnterWorld()) << alice.Logs();
  ASSERT_TRUE(bob.EnterWorld()) << bob.Logs();

  // Each hears both log in, through his own front, and sees the other on
  // his map once the other's first position has come.
  for (WorldClient* client : {&alice, &bob}) {
    ASSERT_TRUE(WaitFor([&] { return CountOf(client->ClientOutput(), "login ") >= 2; }, 90s))
        << client->Logs();
  }
  for (WorldClient* client : {&alice, &bob}) {
    ASSERT_TRUE(WaitFor([&] { return OtherDotShown(*client); }, 90s)) << client->Logs();
  }
  ASSERT_TRUE(qln::test::WaitFrames(bob.display(), 60)) << bob.Logs();
  const int white_before = CountWhite(bob.display().Grab(), kAboveX0, kAboveY0, kAboveX1, kAboveY1);

  // Alice speaks: Bob's card gets it from the other front, and her balloon
  // opens over her character on his screen.
  Say(alice, "hello bob");
  ASSERT_TRUE(WaitFor([&] {
    return bob.ClientOutput().find(R"("text":"hello bob")") != std::string::npos;
  }, 60s)) << bob.Logs();
  EXPECT_TRUE(WaitFor([&] {
    return CountWhite(bob.display().Grab(), kAboveX0, kAboveY0, kAboveX1, kAboveY1) >
           white_before + 2000;
  }, 60s)) << bob.Logs();

  // Bob runs away: on Alice's map his dot goes. However few frames a loaded
  // machine draws, some position he sends is out of reach.
  bob.LeaveChatBox();
  bob.Key("keydown w");
  const bool gone = WaitFor([&] { return !OtherDotShown(alice); }, 180s);
  bob.Key("keyup w");
  ASSERT_TRUE(gone) << alice.Logs() << bob.Logs();
  // Called back to the start point, he is shown there again. Nobody was
  // logged out meanwhile.
  Say(alice, "come back");
  EXPECT_TRUE(WaitFor([&] { return OtherDotShown(alice); }, 120s)) << alice.Logs() << bob.Logs();
  EXPECT_EQ(CountOf(alice.ClientOutput(), "logout "), 0) << alice.ClientOutput();
  EXPECT_EQ(CountOf(bob.ClientOutput(), "logout "), 0) << bob.ClientOutput();
}

}  // namespace
