// The menu of a real client in the world: Escape while walking opens it
// over the dimmed world, a changed setting lands in config.json at once,
// and "Leave this server" goes back to the title.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/test_support.h"
#include "tests/support/world_clients.h"

namespace {

using namespace std::chrono_literals;
using qln::test::ReadFile;
using qln::test::WaitFor;
using qln::test::WorldClient;

TEST(MenuWindowTest, EscapeOpensTheMenuASettingIsSavedAndLeaveGoesToTheTitle) {
  qln::test::TempDir dir;
  const std::uint16_t port = qln::test::FreeTcpAndUdpPort();
  WorldClient alice(dir.path() / "alice", {"alice", "char:Velloa", port, true});
  ASSERT_TRUE(alice.Start()) << alice.Logs();
  ASSERT_TRUE(alice.EnterWorld()) << alice.Logs();
  auto press = [&](const std::string& key) { alice.Press(key); };
  ASSERT_TRUE(alice.OpenMenu()) << alice.Logs();
  // Two presses inside one slow frame count as one: each step waits until
  // the panel shows it before the next key.
  auto panel_changed = [&](const qln::test::XvfbDisplay::Screen& before) {
    const auto now = alice.display().Grab();
    int changed = 0;
    for (int y = 150; y < 450; y += 2) {
      for (int x = 180; x < 620; x += 2) {
        if (!(now.Pixel(x, y) == before.Pixel(x, y))) ++changed;
      }
    }
    return changed > 50;
  };
  auto step = [&](const std::string& key) {
    const auto before = alice.display().Grab();
    press(key);
    return WaitFor([&] { return panel_changed(before); }, 30s);
  };
  // Settings, then the interface scale one step up from "auto".
  ASSERT_TRUE(step("Down"));
  ASSERT_TRUE(step("Down"));
  ASSERT_TRUE(step("Return"));
  press("Right");
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(alice.dir() / "config.json").find("\"interface_scale\": \"0.75\"") !=
           std::string::npos;
  }, 30s)) << ReadFile(alice.dir() / "config.json");
  // The client's own keys are still there.
  EXPECT_NE(ReadFile(alice.dir() / "config.json").find("\"udp_port\""), std::string::npos);
  // Back, up to "Leave this server", and out.
  ASSERT_TRUE(step("Escape"));
  ASSERT_TRUE(step("Up"));
  press("Return");
  EXPECT_TRUE(WaitFor([&] { return qln::test::TitleShown(alice.display().Grab()); }, 60s))
      << alice.Logs();
}

}  // namespace
