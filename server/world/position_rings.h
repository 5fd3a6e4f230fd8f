// How often a listener hears a sender's positions, by distance: the interest
// radius is cut into rings, the first heard at up to `rate` positions a
// second and each further out at half the rate of the one inside it, so a
// crowd costs each listener a bounded bitrate while the near stay smooth.
//
// Stateless per pair: a position goes to a ring when a tick of that ring's
// interval has passed since the sender's previous one, so every listener of
// one ring gets the same positions and nothing is kept per listener.
#pragma once

#include <chrono>
#include <cstdint>

class PositionRings {
 public:
  using Clock = std::chrono::steady_clock;

  // `rings` below 1 or `rate` below 1: one ring at every rate (everything).
  PositionRings(int radius = 0, int rings = 0, int rate = 0);

  // The ring of a listener at this squared distance (0 nearest); beyond the
  // last ring counts as the last.
  int RingOf(std::int64_t distance_squared) const;
  // Whether a position sent at `now`, the sender's previous at `previous`,
  // goes to listeners in `ring`.
  bool Due(int ring, Clock::time_point previous, Clock::time_point now) const;
  bool active() const { return rings_ > 0; }

 private:
  int radius_;
  int rings_;
  Clock::duration interval_;  // of the first ring
};
