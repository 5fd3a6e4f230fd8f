// Two users of one machine, each with his own HOME and run folder and the
// same config.json, start the client for the first time: both reach the
// first one's local server and see each other.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/test_support.h"
#include "tests/support/world_clients.h"

namespace {

using namespace std::chrono_literals;
using qln::test::WaitFor;
using qln::test::WorldClient;

// Every second, the names of the others this client knows.
constexpr char kWatchCard[] =
    "Script.setInterval(function () {"
    "  (Player.all() || []).forEach(function (p) {"
    "    if (p.id() !== Account.id() && p.login()) Script.print('sees ' + p.name());"
    "  });"
    "}, 1000);";

constexpr uid_t kNobody = 65534;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(TwoUsersTest, BothReachTheFirstUsersLocalServerOnAFirstStart) {
  qln::test::TempDir dir;
  // No runtime directory: both users' markers go to one shared folder.
  const auto shared = dir.path() / "tmp";
  std::filesystem::create_directories(shared);
  std::filesystem::permissions(shared, std::filesystem::perms::all |
                                           std::filesystem::perms::sticky_bit);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_exec);
  // The same settings for both, as two fresh copies of the run folder have.
  const std::uint16_t port = qln::test::FreeTcpAndUdpPort();
  const std::uint16_t udp_port = qln::test::FreeUdpPort();
  WorldClient first(dir.path() / "root",
                    {"", "", port, true, udp_port, true, 0, shared});
  WorldClient second(dir.path() / "nobody",
                     {"", "", port, true, udp_port, true, kNobody, shared});
  first.AddCard("watch", kWatchCard);
  second.AddCard("watch", kWatchCard);

  ASSERT_TRUE(first.Start()) << first.Logs();
  ASSERT_TRUE(second.Start()) << second.Logs();
  // Neither has a name yet: each title shows a Name field with the system's
  // name for him under the address.
  for (WorldClient* client : {&first, &second}) {
    EXPECT_TRUE(
        WaitFor([&] { return client->display().Grab().CountDark(308, 327, 400, 343) > 10; }))
        << client->Logs();
  }
  ASSERT_TRUE(first.EnterWorld()) << first.Logs();
  ASSERT_TRUE(second.EnterWorld()) << second.Logs();

  EXPECT_TRUE(WaitFor([&] { return Contains(first.ClientOutput(), "sees nobody\n"); }, 90s))
      << first.Logs() << second.Logs();
  EXPECT_TRUE(WaitFor([&] { return Contains(second.ClientOutput(), "sees root\n"); }, 90s))
      << first.Logs() << second.Logs();
  // The second found the UDP port taken and used another.
  EXPECT_TRUE(Contains(second.ClientLog(), "INFO: UDP port " + std::to_string(udp_port) +
                                               " is taken, using "))
      << second.Logs();
  EXPECT_FALSE(Contains(first.ClientLog() + second.ClientLog(), "ERROR: Cannot create"))
      << first.Logs() << second.Logs();
}

}  // namespace
