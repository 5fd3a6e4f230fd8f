// Stops a local server once the client that started it has gone: polls that
// client's local-server marker every four seconds and calls `on_gone` once when it is
// no longer held. The destructor ends the thread without waiting out a poll.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class ClientWatcher {
 public:
  ClientWatcher(std::string marker_path, std::function<void()> on_gone,
                std::chrono::milliseconds interval = std::chrono::seconds(4));
  ~ClientWatcher();
  ClientWatcher(const ClientWatcher&) = delete;
  ClientWatcher& operator=(const ClientWatcher&) = delete;

 private:
  void Run();

  std::string marker_path_;
  std::function<void()> on_gone_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;
  std::thread thread_;
};
