// A session's read budget: a token bucket of received bytes. It fills at the
// session's read limit, up to a depth that holds the largest message a user
// may send and a login, and every frame takes its bytes out. Only a sender
// that keeps sending above its limit empties it: one long chat line or the
// key exchange is a burst, not an offence.
#pragma once

#include <cstdint>

class ReadBudget {
 public:
  // The bucket starts full. False when `bytes` overdrew it; `rate` is the
  // limit in force now (bytes a second), `now` in seconds of a steady clock.
  bool Spend(std::int64_t bytes, double now, double rate, double depth);
  // Takes `bytes` only when the bucket holds them; false leaves it as it was.
  bool Take(std::int64_t bytes, double now, double rate, double depth);
  double tokens() const { return tokens_; }

 private:
  bool started_ = false;
  double tokens_ = 0;
  double refilled_ = 0;
};
