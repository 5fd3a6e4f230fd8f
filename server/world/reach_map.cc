/*
 * Keeps two mirrored indexes of sorted ids, receiver to users and user to receivers, so either
 * direction is read without a scan. Add and Remove touch the second index only when the first one
 * changed, which keeps a repeated Add down to one lookup and one binary search.
 */
#include "server/world/reach_map.h"

#include <algorithm>

void ReachMap::Add(int32_t receiver, int32_t user) {
  if (Insert(reach_[receiver], user)) Insert(seen_by_[user], receiver);
}

bool ReachMap::Remove(int32_t receiver, int32_t user) {
  if (!Erase(reach_, receiver, user)) return false;
  Erase(seen_by_, user, receiver);
  return true;
}

void ReachMap::Forget(int32_t id) {
  if (const auto found = reach_.find(id); found != reach_.end()) {
    // Only the other map is changed here, so the list being walked stays valid.
    for (int32_t user : found->second) Erase(seen_by_, user, id);
    reach_.erase(found);
  }
  if (const auto found = seen_by_.find(id); found != seen_by_.end()) {
    for (int32_t receiver : found->second) Erase(reach_, receiver, id);
    seen_by_.erase(found);
  }
}

bool ReachMap::Has(int32_t receiver, int32_t user) const {
  const Ids& ids = Of(receiver);
  return std::binary_search(ids.begin(), ids.end(), user);
}

const ReachMap::Ids& ReachMap::Find(const Map& map, int32_t id) {
  // One shared empty list lets a lookup of an unknown id return a reference without adding a key.
  static const Ids kNone;
  const auto found = map.find(id);
  return found == map.end() ? kNone : found->second;
}

bool ReachMap::Insert(Ids& ids, int32_t id) {
  const auto at = std::lower_bound(ids.begin(), ids.end(), id);
  if (at != ids.end() && *at == id) return false;
  ids.insert(at, id);
  return true;
}

bool ReachMap::Erase(Map& map, int32_t key, int32_t value) {
  const auto found = map.find(key);
  if (found == map.end()) return false;
  Ids& ids = found->second;
  const auto at = std::lower_bound(ids.begin(), ids.end(), value);
  if (at == ids.end() || *at != value) return false;
  ids.erase(at);
  // An emptied vector stays: he will most likely see someone again soon.
  return true;
}
