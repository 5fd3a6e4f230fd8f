/*
 * Counts for each cell the users in it or next to it, and reports the cells whose count leaves or
 * returns to 0; at_ remembers where each user was counted, so that Move and Remove can take the
 * same nine cells back through Add.
 */
#include "server/cluster/cell_interest.h"

CellInterest::Change CellInterest::Move(std::int32_t id, Cell cell) {
  Change change;
  const auto [at, first] = at_.try_emplace(id, cell);
  if (!first && at->second == cell) return change;
  // Into the new cells first, so a cell both left and entered never drops to 0.
  Add(cell, 1, change);
  // For a lone user going from (0,0) to (1,0), the six shared cells count 1, 2, 1 and are not
  // reported; the three at x = 2 are subscribed, the three at x = -1 unsubscribed.
  if (!first) Add(at->second, -1, change);
  at->second = cell;
  return change;
}

CellInterest::Change CellInterest::Remove(std::int32_t id) {
  Change change;
  const auto at = at_.find(id);
  if (at == at_.end()) return change;
  Add(at->second, -1, change);
  at_.erase(at);
  return change;
}

int CellInterest::count(Cell cell) const {
  const auto found = counts_.find(cell);
  return found == counts_.end() ? 0 : found->second;
}

std::vector<CellInterest::Cell> CellInterest::Wanted() const {
  std::vector<Cell> cells;
  cells.reserve(counts_.size());
  for (const auto& [cell, count] : counts_) cells.push_back(cell);
  return cells;
}

void CellInterest::Add(Cell centre, int by, Change& change) {
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dz = -1; dz <= 1; ++dz) {
      const Cell cell{centre.first + dx, centre.second + dz};
      int& count = counts_[cell];
      count += by;
      if (by > 0 && count == 1) change.subscribe.push_back(cell);
      if (count == 0) {
        counts_.erase(cell);
        change.unsubscribe.push_back(cell);
      }
    }
  }
}
