/*
 * Advances the frame clock by one reading.
 */
#include "client/world/timer.h"

#include "kit/clock.h"

void Timer::Update() {
  // Must come first, or Delta() would be 0.
  previous_ = current_;
  current_ = kit::GetNowCount();
}
