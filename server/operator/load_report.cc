#include "server/operator/load_report.h"

#include <algorithm>
#include <cmath>

#include "network/logger.h"

LoadReport::LoadReport(network::Server& server, const World& world)
    : server_(server),
      world_(world),
      timer_(server.io_context()),
      since_(std::chrono::steady_clock::now()) {}

void LoadReport::Start() {
  since_ = std::chrono::steady_clock::now();
  Arm();
}

void LoadReport::Arm() {
  timer_.expires_after(kInterval);
  timer_.async_wait([this](const boost::system::error_code& error) {
    if (error) return;
    Log();
    Arm();
  });
}

void LoadReport::Log() {
  const auto now = std::chrono::steady_clock::now();
  // A stop right after a line must not divide by almost nothing.
  const double seconds = std::max(1.0, std::chrono::duration<double>(now - since_).count());
  since_ = now;
  const network::Server::Load load = server_.TakeLoad();
  const auto per_second = [seconds](std::uint64_t bytes) {
    return static_cast<long long>(std::llround(static_cast<double>(bytes) / seconds));
  };
  Logger::Info(
      "Load: %d sessions open, %d users logged in, %d bytes/s read, %d bytes/s written, "
      "%d sessions refused, %d banished in the last %d s",
      load.sessions_open, world_.users_logged_in(), per_second(load.bytes_read),
      per_second(load.bytes_written), load.refused, load.banished,
      static_cast<long long>(std::llround(seconds)));
}
