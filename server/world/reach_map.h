// Who sees whom on a front with an interest radius: for each user here, the
// users whose positions he was sent and who are still within his reach, and
// the same the other way round, so a position or a logout touches only the
// users near it. Every delivered position adds to it, so it is kept in
// sorted vectors that allocate only as they grow. Event-loop thread only.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

class ReachMap {
 public:
  using Ids = std::vector<int32_t>;  // ascending

  void Add(int32_t receiver, int32_t user);
  // False when `receiver` did not have `user` in reach.
  bool Remove(int32_t receiver, int32_t user);
  // Both ways: whom he sees and who sees him.
  void Forget(int32_t id);

  bool Has(int32_t receiver, int32_t user) const;
  // The users `receiver` has in reach.
  const Ids& Of(int32_t receiver) const { return Find(reach_, receiver); }
  // The receivers that have `user` in reach.
  const Ids& SeenBy(int32_t user) const { return Find(seen_by_, user); }

 private:
  using Map = std::unordered_map<int32_t, Ids>;
  static const Ids& Find(const Map& map, int32_t id);
  static bool Insert(Ids& ids, int32_t id);
  static bool Erase(Map& map, int32_t key, int32_t value);

  Map reach_;
  Map seen_by_;
};
