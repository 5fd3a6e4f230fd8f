// Interest on one server without NATS: the same rules as on the fronts of a
// world, since who hears whom belongs to the world, not to its transport.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "network/header.h"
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

}  // namespace
}  // namespace qln::test
