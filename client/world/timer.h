// The frame clock: two readings of the kit's millisecond clock. The roster
// advances it once per frame before the characters are updated.
#pragma once

#include <cstdint>
#include <memory>

class Timer {
 public:
  // previous = current; current = the kit's clock.
  void Update();
  // Sets both readings (tests, tools).
  void Set(std::int32_t previous, std::int32_t current) {
    previous_ = previous;
    current_ = current;
  }
  // The frame time in milliseconds.
  std::int32_t Delta() const { return current_ - previous_; }
  std::int32_t previous() const { return previous_; }
  std::int32_t current() const { return current_; }

 private:
  std::int32_t previous_ = 0;
  std::int32_t current_ = 0;
};

using TimerPtr = std::shared_ptr<Timer>;
