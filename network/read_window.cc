#include "network/read_window.h"

namespace network {

void ReadWindow::Add(std::int64_t bytes, std::int64_t now) {
  bytes_ += bytes;
  total_ += bytes;
  // The low 32 bits suffice for the age, and stay sane across a wrap.
  const std::uint32_t elapsed =
      static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(start_);
  if (elapsed >= 10) {
    bytes_ /= 2;
    start_ = now - static_cast<std::int64_t>(elapsed / 2);
  }
}

double ReadWindow::Average(std::int64_t now) const {
  std::int64_t elapsed = now - start_;
  // A young window would divide by zero, or by so little that one burst
  // looks like a flood.
  if (elapsed < kMinSeconds) elapsed = kMinSeconds;
  return static_cast<double>(bytes_) / static_cast<double>(elapsed);
}

}  // namespace network
