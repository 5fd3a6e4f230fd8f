// The loading screen: a fading-in background with a small animation while a
// loading thread reads the settings and the account. Hands over to the Title
// once every loading step has finished.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/base/resource_manager.h"
#include "client/managers/manager_accessor.h"
#include "client/scene/base.h"

namespace scene {

class Init : public Base {
 public:
  // `local_server` goes into the accessor, for the main scene's status line.
  explicit Init(const std::shared_ptr<LocalServer>& local_server = nullptr);
  ~Init() override;

  void Begin() override;
  void Update() override;
  void Draw() override;
  void End() override;
  BasePtr NextScene() override;

 private:
  void Load();

  ManagerAccessorPtr manager_accessor_;
  std::shared_ptr<ConfigManager> config_manager_;
  std::shared_ptr<CardManager> card_manager_;
  std::shared_ptr<AccountManager> account_manager_;
  int frame_count_ = 0;
  std::thread loading_thread_;
  std::array<ImageHandlePtr, 5> loading_images_;
  std::atomic<bool> loaded_{false};
  // Set by the loading thread when a step throws; the main thread rethrows it.
  std::atomic<bool> failed_{false};
  std::mutex error_mutex_;
  std::string error_;
};

}  // namespace scene
