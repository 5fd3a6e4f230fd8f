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
  // Two presses inside one slow frame count as one: each key waits until
  // the menu shows it, by the selected row (a row moved) or the heading (a
  // screen changed). The panel lets the world show through faintly, so
  // whole-panel pixels would change by themselves.
  constexpr qln::test::Rgb kSelected{40, 90, 160};
  auto selected_row = [&] {
    const auto screen = alice.display().Grab();
    // The first line across which most of the bar shows (its text and a
    // setting's value cover the rest).
    for (int y = 100; y < 500; ++y) {
      int bar = 0;
      for (int x = 150; x < 650; x += 2) bar += screen.Pixel(x, y) == kSelected;
      if (bar > 60) return y;
    }
    return -1;
  };
  auto heading_changed = [&](const qln::test::XvfbDisplay::Screen& before) {
    const auto now = alice.display().Grab();
    int changed = 0;
    for (int y = 205; y < 236; ++y) {
      for (int x = 172; x < 300; ++x) {
        if (!(now.Pixel(x, y) == before.Pixel(x, y))) ++changed;
      }
    }
    return changed > 40;
  };
  auto move = [&](const std::string& key) {
    const int before = selected_row();
    press(key);
    return WaitFor([&] { return selected_row() != before; }, 30s);
  };
  auto step = [&](const std::string& key) {
    const auto before = alice.display().Grab();
    press(key);
    return WaitFor([&] { return heading_changed(before); }, 30s);
  };
  // Settings, then the interface scale one step up from "auto".
  ASSERT_TRUE(move("Down"));
  ASSERT_TRUE(move("Down"));
  ASSERT_TRUE(step("Return"));
  press("Right");
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(alice.dir() / "config.json").find("\"interface_scale\": \"0.75\"") !=
           std::string::npos;
  }, 30s)) << ReadFile(alice.dir() / "config.json");
  // The client's own keys are still there.
  EXPECT_NE(ReadFile(alice.dir() / "config.json").find("\"udp_port\""), std::string::npos);
  // Up to the settings' "Back", then down to "Leave this server", and out.
  ASSERT_TRUE(move("Up"));
  ASSERT_TRUE(step("Return"));
  ASSERT_TRUE(move("Down"));
  ASSERT_TRUE(move("Down"));
  press("Return");
  EXPECT_TRUE(WaitFor([&] { return qln::test::TitleShown(alice.display().Grab()); }, 60s))
      << alice.Logs();
}

}  // namespace
