/*
 * Counts repeats per address and reason; Note and Flush both report an interval's count once it
 * has ended, whichever comes first.
 */
#include "server/net/refusal_log.h"

#include "network/logger.h"

bool RefusalLog::Note(const std::string& address, const std::string& reason,
                      Clock::time_point now) {
  auto [it, fresh] = entries_.try_emplace({address, reason});
  Entry& entry = it->second;
  if (!fresh && now - entry.since < kInterval) {
    ++entry.counted;
    return false;
  }
  // Reached when no Flush came since the interval ended: refusals at 0, 3 and 12 s log a count of
  // 1 here, and the last returns true.
  if (entry.counted > 0) {
    Logger::Info("Refused %d sessions from %s in the last %d s: %s", entry.counted, address,
                 kInterval.count(), reason);
  }
  entry = Entry{now, 0};
  return true;
}

bool RefusalLog::Flush(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& entry = it->second;
    if (now - entry.since < kInterval) {
      ++it;
      continue;
    }
    // Quiet for a whole interval: once erased, its next refusal counts as fresh.
    if (entry.counted == 0) {
      it = entries_.erase(it);
      continue;
    }
    Logger::Info("Refused %d sessions from %s in the last %d s: %s", entry.counted,
                 it->first.first, kInterval.count(), it->first.second);
    // The next refusal within the interval is counted again, not logged.
    entry = Entry{now, 0};
    ++it;
  }
  return !entries_.empty();
}
