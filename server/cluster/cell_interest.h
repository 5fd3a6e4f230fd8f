// The position cells a front listens to: the cell of each of its users and
// the eight around it. Kept as a count per cell of the users it is near, so
// a move touches only the cells it leaves and enters instead of going over
// every user here. Event-loop thread only.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

class CellInterest {
 public:
  using Cell = std::pair<int, int>;
  // What to subscribe to and unsubscribe from after a change.
  struct Change {
    std::vector<Cell> subscribe;
    std::vector<Cell> unsubscribe;
  };

  // The user now stands in `cell`: his first position here, or a move.
  Change Move(std::int32_t id, Cell cell);
  // He is no longer here (logged out, or logged in on another front).
  Change Remove(std::int32_t id);

  // Users here whose cell is `cell` or one around it.
  int count(Cell cell) const;
  bool wanted(Cell cell) const { return count(cell) > 0; }
  // The cells with a count, in order.
  std::vector<Cell> Wanted() const;

 private:
  void Add(Cell centre, int by, Change& change);

  std::map<std::int32_t, Cell> at_;
  std::map<Cell, int> counts_;
};
