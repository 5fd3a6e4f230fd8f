// Lines about refused sessions, per address at most one per 10 s: the first
// refusal is logged at once, the others of the next 10 s are counted and
// logged as one line when the 10 s are over ("Refused 1234 sessions from A
// in the last 10 s: banished key"). A client retrying in a loop costs the
// log a line every 10 s, however fast it retries.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{10};

  // True when this refusal is the first from `address` for `reason` in the
  // interval: the caller logs its own line for it. Otherwise it is counted.
  bool Note(const std::string& address, const std::string& reason, Clock::time_point now);
  // Logs the counts of every interval that has ended by `now`, and forgets
  // addresses that have been quiet for a whole interval. Returns whether
  // anything is still being counted (a later Flush is needed).
  bool Flush(Clock::time_point now);

 private:
  struct Entry {
    Clock::time_point since;  // when the line was logged at once
    int counted = 0;          // refused since then
  };
  std::map<std::pair<std::string, std::string>, Entry> entries_;
};
