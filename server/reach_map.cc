/*
 * Each pair is stored twice, once under either end, so both directions can be looked up directly;
 * an id left with no pairs loses its entry.
 */
#include "server/reach_map.h"

void ReachMap::Add(int32_t receiver, int32_t user) {
  reach_[receiver].insert(user);
  seen_by_[user].insert(receiver);
}

bool ReachMap::Remove(int32_t receiver, int32_t user) {
  const auto found = reach_.find(receiver);
  if (found == reach_.end() || found->second.erase(user) == 0) return false;
  if (found->second.empty()) reach_.erase(found);
  Erase(seen_by_, user, receiver);
  return true;
}

void ReachMap::Forget(int32_t id) {
  if (const auto found = reach_.find(id); found != reach_.end()) {
    // Only the opposite map changes inside the loop, so the set being walked stays intact.
    for (int32_t user : found->second) Erase(seen_by_, user, id);
    reach_.erase(found);
  }
  if (const auto found = seen_by_.find(id); found != seen_by_.end()) {
    for (int32_t receiver : found->second) Erase(reach_, receiver, id);
    seen_by_.erase(found);
  }
}

const ReachMap::Ids& ReachMap::Find(const std::map<int32_t, Ids>& map, int32_t id) {
  static const Ids kNone;
  const auto found = map.find(id);
  // A returned set is destroyed once its last pair goes, so copy it before removing pairs while
  // looping over it.
  return found == map.end() ? kNone : found->second;
}

void ReachMap::Erase(std::map<int32_t, Ids>& map, int32_t key, int32_t value) {
  const auto found = map.find(key);
  if (found == map.end()) return;
  found->second.erase(value);
  if (found->second.empty()) map.erase(found);
}
