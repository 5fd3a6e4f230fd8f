/*
 * Works out how far overlapping tips move up, and the order to draw them in. StackTips takes the
 * boxes nearest first and raises each above those already placed, while its results stay indexed
 * as the input was.
 */
#include "client/ui/tip_stack.h"

#include <algorithm>
#include <numeric>

namespace {

std::vector<int> NearestFirst(const std::vector<TipFootprint>& tips) {
  std::vector<int> order(tips.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&tips](int a, int b) { return tips[a].distance < tips[b].distance; });
  return order;
}

// Strict comparisons let boxes exactly `gap` apart pass, so a box just moved no longer touches the
// one it cleared.
bool Touch(const NameTip::Box& a, const NameTip::Box& b, int gap) {
  return a.x < b.x + b.w + gap && b.x < a.x + a.w + gap && a.y < b.y + b.h + gap &&
         b.y < a.y + a.h + gap;
}

}  // namespace

std::vector<int> StackTips(const std::vector<TipFootprint>& tips, int gap) {
  std::vector<int> lifts(tips.size(), 0);
  std::vector<NameTip::Box> placed;
  placed.reserve(tips.size());
  for (const int index : NearestFirst(tips)) {
    NameTip::Box box = tips[index].box;
    // Moving above a box clears it for good, since boxes only move up: each
    // placed box moves this one at most once.
    for (bool moved = true; moved;) {
      moved = false;
      for (const NameTip::Box& other : placed) {
        if (!Touch(box, other, gap)) continue;
        // With gap 4, a 20-high box at y 110 touching one at y 100 goes to 100 - 4 - 20 = 76, a
        // lift of 34.
        box.y = other.y - gap - box.h;
        moved = true;
      }
    }
    lifts[index] = tips[index].box.y - box.y;
    placed.push_back(box);
  }
  return lifts;
}

std::vector<int> FarthestFirst(const std::vector<TipFootprint>& tips) {
  std::vector<int> order = NearestFirst(tips);
  std::reverse(order.begin(), order.end());
  return order;
}
