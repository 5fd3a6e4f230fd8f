// A whole load run of qln-bot: check that the server answers, load or make
// the bots' keys, log every bot in at once, let them walk and chat for the
// run's duration, wait for the last messages and tally what arrived.
//
// The bots are split into groups, each driven by a thread of its own that
// polls its bots' queues about once a millisecond; the thread that calls Run
// only watches, prints progress and tallies.
#pragma once

#include <atomic>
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
    std::mutex mutex;
    std::vector<std::unique_ptr<Bot>> bots;
    BotGroupStats stats;
    std::thread thread;
  };

  void Drive(Group& group);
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
};
