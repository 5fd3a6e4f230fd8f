// A whole load run of qln-bot: check that the server answers, load or make
// the bots' keys, log every bot in at once, let them walk and chat for the
// run's duration, wait for the last messages and tally what arrived.
//
// The bots are split into groups, one per event-loop thread (one per core by
// default): the group's clients run on its loop, and a timer on the same loop
// connects the group's bots as the ramp allows and polls their queues every
// couple of milliseconds. The key exchange's RSA work goes to a pool. The
// thread that calls Run only watches, prints progress and tallies.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tools/qln_bot/bot.h"
#include "tools/qln_bot/bot_options.h"
#include "tools/qln_bot/bot_report.h"

// A run that cannot start: no server, or nowhere to keep the keys.
class BotError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LoadRun {
 public:
  explicit LoadRun(BotOptions options);
  ~LoadRun();
  LoadRun(const LoadRun&) = delete;
  LoadRun& operator=(const LoadRun&) = delete;

  // Throws BotError before any bot starts. `progress` receives a line every
  // few seconds. Once `interrupted` is set the run winds down at once and
  // returns what it has so far.
  BotReport Run(const std::atomic<bool>& interrupted,
                const std::function<void(const std::string&)>& progress);

 private:
  struct Group {
    boost::asio::io_context io_context;
    boost::asio::steady_timer timer{io_context};
    std::mutex mutex;
    std::vector<std::unique_ptr<Bot>> bots;
    std::size_t connected = 0;  // bots[0, connected) have been started
    BotGroupStats stats;
    std::thread thread;
  };

  // One pass of a group's timer, on its loop.
  void Drive(Group& group);
  // When bot `index` starts connecting.
  BotClock::time_point ConnectTime(int index) const;
  // Bots not yet logged in, nor turned away.
  int Connecting();
  // Every figure of the report. While the run goes on (`final` false),
  // messages still on their way are not counted as missing: only those a
  // later one overtook are.
  BotReport Tally(bool final);
  void StopGroups();
  // --record: one WAV per bot.
  void WriteRecordings();

  BotOptions options_;
  std::unique_ptr<BotShared> shared_;
  std::vector<std::unique_ptr<Group>> groups_;
  BotClock::time_point connect_start_{};
  double run_seconds_ = 0;
  double ramp_seconds_ = 0;
  double ramp_cpu_ = 0, run_cpu_ = 0;  // the bots' CPU seconds in each phase
  int threads_ = 0;
  std::unique_ptr<boost::asio::thread_pool> key_pool_;
};
