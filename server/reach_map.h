// Who sees whom on a front with an interest radius: for each user here, the
// users whose positions he was sent and who are still within his reach, and
// the same the other way round, so a position or a logout touches only the
// users near it. Event-loop thread only.
#pragma once

#include <cstdint>
#include <map>
#include <set>

class ReachMap {
 public:
  using Ids = std::set<int32_t>;

  void Add(int32_t receiver, int32_t user);
  // False when `receiver` did not have `user` in reach.
  bool Remove(int32_t receiver, int32_t user);
  // Both ways: whom he sees and who sees him.
  void Forget(int32_t id);

  // The users `receiver` has in reach.
  const Ids& Of(int32_t receiver) const { return Find(reach_, receiver); }
  // The receivers that have `user` in reach.
  const Ids& SeenBy(int32_t user) const { return Find(seen_by_, user); }

 private:
  static const Ids& Find(const std::map<int32_t, Ids>& map, int32_t id);
  static void Erase(std::map<int32_t, Ids>& map, int32_t key, int32_t value);

  std::map<int32_t, Ids> reach_;
  std::map<int32_t, Ids> seen_by_;
};
