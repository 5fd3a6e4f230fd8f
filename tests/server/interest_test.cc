// Interest on one server without NATS: the same rules as on the fronts of a
// world, since who hears whom belongs to the world, not to its transport.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/header.h"
#include "server/world/position_rings.h"
#include "tests/server/cluster_harness.h"

namespace qln::test {
namespace {

const char kConfig[] = R"({"port": %PORT%, "max_total_read_average": 1000000,
                           "max_session_read_average": 100000, "interest_radius": 100})";

TEST(OneServerInterest, PositionsReachOnlyThoseWithinTheRadiusAndWhoLeavesIsOutOfReachOnce) {
  ServerProcess server(kConfig);
  ASSERT_TRUE(server.WaitForLog("INFO: Interest radius 100")) << server.Log();
  TestClient alice(server.port(), 0);
  ASSERT_EQ(alice.LogIn("Alice"), 1);
  TestClient bob(server.port(), 1);
  ASSERT_EQ(bob.LogIn("Bob"), 2);
  // A newcomer is told once that whoever has not moved since is hidden.
  EXPECT_EQ(SeenOf(Sync(bob, bob), 0).out_of_reach, 1);

  bob.Send(Position(0));
  alice.Send(Position(50));
  EXPECT_EQ(SeenOf(Sync(alice, bob), 1).xs, std::vector<int16_t>{50});
  // Exactly 100 away she is heard, 101 away not; leaving, she is out of
  // Bob's reach once, and he of hers.
  alice.Send(Position(100));
  alice.Send(Position(101));
  alice.Send(Position(150));
  Seen seen = SeenOf(Sync(alice, bob), 1);
  EXPECT_EQ(seen.xs, std::vector<int16_t>{100});
  EXPECT_EQ(seen.out_of_reach, 1);
  EXPECT_EQ(SeenOf(Sync(alice, alice), 2).out_of_reach, 1);
  // Back within reach her position comes again; nobody was logged out.
  alice.Send(Position(-60));
  seen = SeenOf(Sync(alice, bob), 1);
  EXPECT_EQ(seen.xs, std::vector<int16_t>{-60});
  EXPECT_EQ(seen.out_of_reach, 0);
  EXPECT_EQ(Fields(bob, 1)[network::FieldLogin], "1");
}

// With rings, a listener hears a near sender at up to the first ring's rate
// and one in the last ring an eighth as often, however fast both send.
TEST(OneServerInterest, ANearSenderIsHeardAtTheFirstRingsRateAndAFarOneLessOften) {
  ServerProcess server(R"({"port": %PORT%, "max_total_read_average": 1000000,
                           "max_session_read_average": 100000, "interest_radius": 400,
                           "position_rings": 4, "position_rate": 10})");
  TestClient listener(server.port(), 0);
  ASSERT_EQ(listener.LogIn("Listener"), 1);
  TestClient near(server.port(), 1);
  ASSERT_EQ(near.LogIn("Near"), 2);
  TestClient far(server.port(), 2);
  ASSERT_EQ(far.LogIn("Far"), 3);
  listener.Send(Position(0));
  Sync(listener, listener);
  // Rings 100 wide: the near one in the first (10 a second), the far one in
  // the fourth (1.25 a second). Both send 40 a second for a second and a half.
  constexpr int kSent = 60;
  for (int i = 0; i < kSent; ++i) {
    near.Send(Position(static_cast<int16_t>(50 + i % 2)));
    far.Send(Position(static_cast<int16_t>(350 + i % 2)));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::vector<network::Command> heard = Sync(near, listener);
  for (const network::Command& command : Sync(far, listener)) heard.push_back(command);
  const std::size_t from_near = SeenOf(heard, 2).xs.size();
  const std::size_t from_far = SeenOf(heard, 3).xs.size();
  EXPECT_GE(from_far, 1u);
  EXPECT_GT(from_near, 2 * from_far) << from_near << " near, " << from_far << " far";
  EXPECT_LT(from_near, static_cast<std::size_t>(kSent));
  EXPECT_LT(from_far, static_cast<std::size_t>(kSent / 4));
}

}  // namespace
}  // namespace qln::test

namespace qln::test {
namespace {

// Positions a listener hears in 10 s of a sender sending at `send_hz`, the
// listener in `ring` of rings 25 units wide (radius 100, 4 rings, 10 Hz).
int HeardInTenSeconds(int ring, double send_hz) {
  const PositionRings rings(100, 4, 10);
  const auto start = PositionRings::Clock::time_point{} + std::chrono::hours(1);
  const auto step = std::chrono::duration_cast<PositionRings::Clock::duration>(
      std::chrono::duration<double>(1 / send_hz));
  int heard = 0;
  auto previous = start;
  for (auto now = start + step; now <= start + std::chrono::seconds(10); now += step) {
    heard += rings.Due(ring, previous, now);
    previous = now;
  }
  return heard;
}

TEST(PositionRings, NearListenersHearUpToTheRateAndEachRingOutHalfAsOften) {
  const PositionRings rings(100, 4, 10);
  struct Distance {
    int distance, ring;
  };
  for (const Distance d : {Distance{0, 0}, {24, 0}, {25, 1}, {49, 1}, {50, 2}, {75, 3}, {100, 3},
                           {140, 3}}) {
    EXPECT_EQ(rings.RingOf(std::int64_t{d.distance} * d.distance), d.ring) << d.distance;
  }
  struct Case {
    int ring;
    double send_hz;
    int heard;  // in 10 s, give or take one
  };
  const Case cases[] = {
      {0, 2, 20},  {1, 2, 20}, {2, 2, 20}, {3, 2, 12},  // a client's 2 Hz: only the last ring thins
      {0, 60, 100}, {1, 60, 50}, {2, 60, 25}, {3, 60, 12},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(HeardInTenSeconds(c.ring, c.send_hz), c.heard, 1)
        << "ring " << c.ring << " at " << c.send_hz << " Hz";
  }
  // Without rings (or without a radius) everything goes.
  for (const PositionRings off : {PositionRings(100, 0, 10), PositionRings(0, 4, 10)}) {
    EXPECT_FALSE(off.active());
    EXPECT_TRUE(off.Due(3, PositionRings::Clock::time_point{}, PositionRings::Clock::time_point{}));
  }
}

}  // namespace
}  // namespace qln::test
