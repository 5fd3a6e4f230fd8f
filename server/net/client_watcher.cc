/*
 * Polls the marker on a thread that the constructor starts and the destructor wakes and joins.
 */
#include "server/net/client_watcher.h"

#include <utility>

#include "network/local_server_marker.h"

ClientWatcher::ClientWatcher(std::string marker_path, std::function<void()> on_gone,
                             std::chrono::milliseconds interval)
    : marker_path_(std::move(marker_path)),
      on_gone_(std::move(on_gone)),
      interval_(interval),
      thread_([this] { Run(); }) {}

ClientWatcher::~ClientWatcher() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ClientWatcher::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (wake_.wait_for(lock, interval_, [this] { return quit_; })) return;
    if (!LocalServerMarkerExists(marker_path_)) {
      // Runs on the polling thread with mutex_ held, so the callback must not destroy the watcher:
      // the destructor locks mutex_ and joins this thread.
      on_gone_();
      return;
    }
  }
}
