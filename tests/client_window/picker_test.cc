// Two real clients meet at the start point; one opens the avatar picker with
// L, finds the stand-in character by typing, wears it with Enter, and the
// other sees his look change on the screen: the long blue hair of the
// default character goes from beside him, the stand-in's is brown.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/test_support.h"
#include "tests/support/world_clients.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qln::test::WaitFor;
using qln::test::WorldClient;

// Blue hair below the horizon (the sky is blue too) of an 800 x 600 screen.
int BluePixels(const qln::test::XvfbDisplay::Screen& screen) {
  int count = 0;
  for (int y = 150; y < 470; ++y)
    for (int x = 100; x < 700; ++x) {
      const qln::test::Rgb p = screen.Pixel(x, y);
      count += p.b > 110 && p.b > p.r + 40 && p.b > p.g + 10;
    }
  return count;
}

TEST(PickerTest, APickedLookIsSeenByTheOther) {
  qln::test::TempDir dir;
  const std::uint16_t port = qln::test::FreeTcpAndUdpPort();
  WorldClient alice(dir.path() / "alice", {"alice", "char:Velloa", port, true});
  WorldClient bob(dir.path() / "bob", {"bob", "char:Velloa", port, false});
  for (WorldClient* client : {&alice, &bob}) qln::test::OneStartPoint(*client);
  ASSERT_TRUE(alice.Start()) << alice.Logs();
  ASSERT_TRUE(bob.Start()) << bob.Logs();
  ASSERT_TRUE(alice.EnterWorld()) << alice.Logs();
  ASSERT_TRUE(bob.EnterWorld()) << bob.Logs();
  ASSERT_TRUE(WaitFor([&] { return qln::test::DotOnMap(bob.display().Grab(), qln::test::kOtherDot).has_value(); },
                      90s)) << bob.Logs();
  // Bob steps aside, so that Alice stands beside him on his screen.
  bob.LeaveChatBox();
  bob.Key("keydown e");
  std::this_thread::sleep_for(300ms);
  bob.Key("keyup e");
  bob.Key("key Return");
  ASSERT_TRUE(qln::test::WaitFrames(bob.display(), 60)) << bob.Logs();
  const int blue_before = BluePixels(bob.display().Grab());

  // Walking, L opens the picker; the search finds the stand-in by its author.
  alice.LeaveChatBox();
  alice.Key("key l");
  std::this_thread::sleep_for(1s);
  alice.Key("type --delay 60 tavrine");
  ASSERT_TRUE(WaitFor([&] {
    alice.Key("key Return");
    return qln::test::ReadFile(alice.dir() / "account.xml").find("char:アンノウン:Tavrine式") !=
           std::string::npos;
  }, 60s)) << alice.Logs();

  EXPECT_TRUE(WaitFor([&] { return BluePixels(bob.display().Grab()) < blue_before - 300; }, 60s))
      << blue_before << " blue pixels before\n" << bob.Logs();
}

}  // namespace
