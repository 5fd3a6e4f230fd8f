#include "server/net/descriptors.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace {
// Listening and UDP sockets, the log, the event loop's own, the session
// waiting in accept, the random source and some to spare.
constexpr int kOwnDescriptors = 64;
}  // namespace

int RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const rlim_t most = static_cast<rlim_t>(std::numeric_limits<int>::max());
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<int>::max()
                                         : static_cast<int>(std::min(limit.rlim_cur, most));
}

int DefaultMaxUnfinishedSessions(int descriptor_limit) {
  return std::max(8, (descriptor_limit - kOwnDescriptors) / 2);
}
