// One line for the people who run the server: every minute, and once more
// when it stops, how many sessions are open and users logged in, the traffic
// per second since the previous line, and the sessions refused and banished
// meanwhile; and what one user cost in that time: CPU and bytes a second,
// over the users there on average (counted every second), so the line at a
// stop after everyone has left still tells; with nobody all along, the last
// figures stand.
// While anybody speaks, a second line counts the voice frames.
//
// Runs on the server's event-loop thread; Log may also be called once the
// loop has stopped.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "server/net/server.h"
#include "server/world/world.h"

class LoadReport {
 public:
  static constexpr std::chrono::seconds kInterval{60};
  static constexpr std::chrono::seconds kCount{1};

  LoadReport(network::Server& server, World& world);

  // The first line comes one interval from now.
  void Start();
  // Logs the line now; the next one covers the time from here.
  void Log();

 private:
  void Arm();

  network::Server& server_;
  World& world_;
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point since_;
  std::chrono::microseconds cpu_since_;
  double user_seconds_ = 0;  // users counted each second since the last line
  int counts_ = 0;
  long long per_user_cpu_ = 0, per_user_in_ = 0, per_user_out_ = 0;  // the last figures
};
