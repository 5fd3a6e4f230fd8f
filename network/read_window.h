// The decaying count of received bytes behind Session::GetReadByteAverage.
// Once the window is 10 seconds old the count is halved and the start moves
// forward by half the elapsed time, so the window stays 5 to 10 seconds long
// while data keeps arriving. Times are whole seconds.
//
// The average divides by at least those 5 seconds: a short burst such as a
// new client's handshake (about 530 bytes within a second of the window's
// start) is spread over the window rather than over one second, where it
// would exceed the default per-session limit of 500.
#pragma once

#include <cstdint>

namespace network {

class ReadWindow {
 public:
  explicit ReadWindow(std::int64_t now) : start_(now) {}

  void Add(std::int64_t bytes, std::int64_t now);
  // Bytes per second; a window under kMinSeconds counts as kMinSeconds.
  double Average(std::int64_t now) const;

  static constexpr std::int64_t kMinSeconds = 5;

  std::int64_t start() const { return start_; }
  std::int64_t bytes() const { return bytes_; }
  // Every byte ever added, for an owner that keeps its own budget.
  std::int64_t total() const { return total_; }

 private:
  std::int64_t start_;
  std::int64_t bytes_ = 0;
  std::int64_t total_ = 0;
};

}  // namespace network
