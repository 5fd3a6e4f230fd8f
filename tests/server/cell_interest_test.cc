// The cells a front listens to, kept by counts per cell, against the same
// computed afresh over every user after each step.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "server/cluster/cell_interest.h"

namespace {

using Cell = CellInterest::Cell;

std::set<Cell> Around(const std::map<int, Cell>& users) {
  std::set<Cell> cells;
  for (const auto& [id, at] : users) {
    for (int dx = -1; dx <= 1; ++dx) {
      for (int dz = -1; dz <= 1; ++dz) cells.insert({at.first + dx, at.second + dz});
    }
  }
  return cells;
}

TEST(CellInterest, CountsStayInStepWithTheUsersThroughMovesAndLeaves) {
  std::mt19937 random(43);
  CellInterest interest;
  std::map<int, Cell> users;   // what the counts should say
  std::set<Cell> subscribed;   // what the changes made of it
  const auto apply = [&](const CellInterest::Change& change) {
    for (const Cell& cell : change.subscribe) EXPECT_TRUE(subscribed.insert(cell).second);
    for (const Cell& cell : change.unsubscribe) EXPECT_EQ(subscribed.erase(cell), 1u);
  };
  for (int step = 0; step < 5000; ++step) {
    const int id = static_cast<int>(random() % 40);
    if (random() % 8 == 0) {
      users.erase(id);
      apply(interest.Remove(id));
    } else {
      // Mostly a step to a neighbouring cell, now and then a jump.
      Cell at = users.count(id) ? users[id] : Cell{0, 0};
      if (random() % 10 == 0) {
        at = {static_cast<int>(random() % 12) - 6, static_cast<int>(random() % 12) - 6};
      } else {
        at.first += static_cast<int>(random() % 3) - 1;
        at.second += static_cast<int>(random() % 3) - 1;
      }
      users[id] = at;
      apply(interest.Move(id, at));
    }
    const std::set<Cell> expected = Around(users);
    ASSERT_EQ(subscribed, expected) << "step " << step;
    const auto wanted = interest.Wanted();
    ASSERT_EQ(std::set<Cell>(wanted.begin(), wanted.end()), expected) << "step " << step;
  }
  // Each count is the number of users in that cell or one around it.
  for (const Cell& cell : Around(users)) {
    int near = 0;
    for (const auto& [id, at] : users) {
      near += std::abs(at.first - cell.first) <= 1 && std::abs(at.second - cell.second) <= 1;
    }
    EXPECT_EQ(interest.count(cell), near);
  }
}

TEST(CellInterest, AMoveTouchesOnlyTheCellsItLeavesAndEnters) {
  struct Case {
    Cell from, to;
    std::size_t subscribed, unsubscribed;  // for a user alone
  };
  const Case cases[] = {
      {{0, 0}, {0, 0}, 0, 0},  // the same cell again: nothing
      {{0, 0}, {1, 0}, 3, 3},  // one step: a column of three in, one out
      {{0, 0}, {1, 1}, 5, 5},  // diagonally: an L of five
      {{0, 0}, {5, 5}, 9, 9},  // far: all nine
  };
  for (const Case& c : cases) {
    CellInterest interest;
    EXPECT_EQ(interest.Move(1, c.from).subscribe.size(), 9u);
    const CellInterest::Change change = interest.Move(1, c.to);
    EXPECT_EQ(change.subscribe.size(), c.subscribed);
    EXPECT_EQ(change.unsubscribe.size(), c.unsubscribed);
    EXPECT_EQ(interest.Remove(1).unsubscribe.size(), 9u);
    EXPECT_TRUE(interest.Wanted().empty());
  }
}

}  // namespace
