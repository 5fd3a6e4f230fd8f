// Two real clients on one real server, each on a display of its own: the
// second one runs and the first one's mini map shows its dot moving.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "tests/support/test_support.h"
#include "tests/support/world_clients.h"

namespace {

using namespace std::chrono_literals;
using qln::test::DotOnMap;
using qln::test::kMapLeft;
using qln::test::kMapSize;
using qln::test::kMapTop;
using qln::test::kOtherDot;
using qln::test::kOwnDot;
using qln::test::MapPoint;
using qln::test::WaitFor;
using qln::test::WorldClient;

TEST(TwoClientsTest, TheSecondRunsAndTheFirstSeesItsDotMoveOnTheMiniMap) {
  qln::test::TempDir dir;
  const std::uint16_t port = qln::test::FreeTcpAndUdpPort();
  WorldClient first(dir.path() / "first", {"alice", "char:Velloa", port, true});
  WorldClient second(dir.path() / "second", {"bob", "char:アンノウン:Tavrine式", port, false});
  ASSERT_TRUE(first.Start()) << first.Logs();
  ASSERT_TRUE(second.Start()) << second.Logs();
  ASSERT_TRUE(first.EnterWorld()) << first.Logs();
  ASSERT_TRUE(second.EnterWorld()) << second.Logs();

  // Each map shows the other's dot once the other has logged in; at the
  // same start point it shows round the own dot, drawn over it.
  for (WorldClient* client : {&first, &second}) {
    EXPECT_TRUE(WaitFor([&] { return DotOnMap(client->display().Grab(), kOtherDot).has_value(); },
                        60s))
        << client->Logs();
  }

  // Standing still, the second one's dot settles where its position put it.
  // Until its first position arrives a new character stands at the origin,
  // and a loaded machine may draw a few frames a second: at rest means the
  // same place on both maps while each client sent a position (every 30
  // frames) and the other one drew what arrived.
  std::optional<MapPoint> before;
  ASSERT_TRUE(WaitFor([&] {
    const auto now = DotOnMap(first.display().Grab(), kOtherDot);
    const auto other_now = DotOnMap(second.display().Grab(), kOtherDot);
    if (!qln::test::WaitFrames(second.display(), 30) ||
        !qln::test::WaitFrames(first.display(), 60) ||
        !qln::test::WaitFrames(second.display(), 30)) {
      return false;
    }
    before = DotOnMap(first.display().Grab(), kOtherDot);
    return now && before && *now == *before &&
           other_now == DotOnMap(second.display().Grab(), kOtherDot);
  }, 240s));

  second.LeaveChatBox();
  second.Key("keydown w");
  const bool moved = WaitFor([&] {
    const auto now = DotOnMap(first.display().Grab(), kOtherDot);
    return now && (std::abs(now->x - before->x) + std::abs(now->y - before->y)) >= 3;
  }, 120s);
  second.Key("keyup w");
  EXPECT_TRUE(moved) << first.Logs() << second.Logs();
  // The runner's own dot stays in the middle of its map.
  const auto own = DotOnMap(second.display().Grab(), kOwnDot);
  ASSERT_TRUE(own);
  EXPECT_LE(std::abs(own->x - (kMapLeft + kMapSize / 2)), 2);
  EXPECT_LE(std::abs(own->y - (kMapTop + kMapSize / 2)), 2);
}

}  // namespace
