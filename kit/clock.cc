// Monotonic millisecond clock (see clock.h).
#include "kit/clock.h"

#include <chrono>

namespace kit {

int GetNowCount() {
  // Initialised before the second clock read, so counting starts near 0. After 2147483647 the
  // casts wrap to -2147483648.
  static const auto start = std::chrono::steady_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start)
                .count();
  return static_cast<int>(static_cast<unsigned>(ms));
}

}  // namespace kit
