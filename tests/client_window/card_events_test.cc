// Cards in two real clients on one real server: a card in the first one
// receives the second one's JSON message with the server's info JSON, and
// sees the second user log in, rename himself, wave and log out.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "tests/support/test_support.h"
#include "tests/support/world_clients.h"

namespace {

using namespace std::chrono_literals;
using qln::test::WaitFor;
using qln::test::WorldClient;

bool Printed(const WorldClient& client, const std::string& pattern, std::smatch* match) {
  static std::string output;  // the match refers into it
  output = client.ClientOutput();
  return std::regex_search(output, *match, std::regex(pattern));
}

TEST(CardEventsTest, ACardSeesTheOtherUsersMessageLoginAndLogout) {
  qln::test::TempDir dir;
  const std::uint16_t port = qln::test::FreeTcpAndUdpPort();
  WorldClient first(dir.path() / "first", {"alice", "char:Velloa", port, true});
  auto second = std::make_unique<WorldClient>(dir.path() / "second",
                                              WorldClient::Options{"bob", "char:Velloa", port,
                                                                   false});
  // Each client's cards folder holds only its test card.
  first.AddCard("probe",
          "Network._onReceiveJSON = function (info, text) {"
          "  Script.print('json ' + typeof info + ' ' + info + ' ' + text); };"
          "Player.onLogin = function (p) { Script.print('login ' + p.id() + ' ' + p.name()); };"
          "Player.onLogout = function (p) { Script.print('logout ' + p.id() + ' ' + p.name()); };"
          "Player.onUpdate = function (p) { Script.print('update ' + p.id() + ' ' + p.name()); };"
          // Answered on the main thread, in a message handler: the roster is
          // not for timers, which run on a thread of their own.
          "var previous = Network._onReceiveJSON;"
          "Network._onReceiveJSON = function (info, text) {"
          "  previous(info, text);"
          "  if (text !== '{\"ask\":\"motion\"}') return;"
          "  var p = Player.getFromId(JSON.parse(info).id);"
          "  Script.print('motion ' + p.id() + ' ' + p.motion());"
          "};",
          false);
  // Once the server has told it about itself, the second says hello. When
  // its hello comes back it renames itself and waves (there, on the main
  // thread), then asks the first a few times what it sees.
  second->AddCard("hello",
          "Player.onLogin = function (p) {"
          "  if (p.id() !== Account.id()) return;"
          "  Network._sendJSONAll(JSON.stringify({hello: p.name(), n: 1}));"
          "};"
          "var done = false;"
          "Network._onReceiveJSON = function (info, text) {"
          "  if (done || JSON.parse(info).id !== String(Account.id()) ||"
          "      text.indexOf('hello') < 0) return;"
          "  done = true;"
          "  Account.updateName('robert');"
          "  Player.playMotion('wave');"
          "  var asks = 0;"
          "  var timer = Script.setInterval(function () {"
          "    Network._sendJSONAll(JSON.stringify({ask: 'motion'}));"
          "    if (++asks == 6) Script.clearInterval(timer);"
          "  }, 300);"
          "};",
          false);
  ASSERT_TRUE(first.Start()) << first.Logs();
  ASSERT_TRUE(second->Start()) << second->Logs();
  ASSERT_TRUE(first.EnterWorld()) << first.Logs();
  ASSERT_TRUE(second->EnterWorld()) << second->Logs();

  // Bob's id from his message: the login may come before his name does.
  std::smatch json;
  ASSERT_TRUE(WaitFor(
      [&] {
        return Printed(first,
                       "json string \\{\"id\":\"(\\d+)\""
                       ",\"time\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\"\\} "
                       "\\{\"hello\":\"bob\",\"n\":1\\}\n",
                       &json);
      },
      60s))
      << first.Logs() << second->Logs();
  const std::string bob = json[1];
  std::smatch login;
  EXPECT_TRUE(WaitFor([&] { return Printed(first, "login " + bob + " ", &login); }, 30s))
      << first.ClientOutput();

  // His rename reaches the first one's card as an update with the new name.
  std::smatch update;
  EXPECT_TRUE(WaitFor([&] { return Printed(first, "update " + bob + " robert\n", &update); }, 60s))
      << first.ClientOutput();

  // His wave is shown on the first one's copy of his character.
  std::smatch motion;
  EXPECT_TRUE(WaitFor([&] { return Printed(first, "motion " + bob + " wave\n", &motion); }, 60s))
      << first.ClientOutput();

  second.reset();  // the second client goes away
  std::smatch logout;
  EXPECT_TRUE(WaitFor([&] { return Printed(first, "logout " + bob + " robert\n", &logout); }, 60s))
      << first.Logs();
}

}  // namespace
