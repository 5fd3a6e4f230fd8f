// Files and folders dropped on the window become installed models: each drop
// is installed by a ModelInstaller on a worker thread, one at a time, so the
// frame goes on; the model table is rebuilt after each, and the outcome (the
// models' names, or why nothing was installed) shows for a few seconds at the
// top of the window. Title and MainLoop each hold one.
#pragma once

#include <atomic>
#include <deque>
#include <string>
#include <thread>

#include "client/base/model_installer.h"

namespace scene {

class ModelDrops {
 public:
  // Installs into models_dir, unpacking in staging_dir (made and emptied).
  explicit ModelDrops(std::string models_dir = "./resources/models",
                      std::string staging_dir = "./dropping");
  // Waits for an install under way.
  ~ModelDrops();
  ModelDrops(const ModelDrops&) = delete;
  ModelDrops& operator=(const ModelDrops&) = delete;

  // Takes the window's new drops and starts the next install. True on the
  // frame after an install that added models (the table is rebuilt then).
  bool Update();
  void Draw() const;
  // Queues a path as if it had been dropped.
  void Drop(const std::string& path) { queue_.push_back(path); }
  // What the window shows now; empty when nothing.
  const std::wstring& notice() const { return notice_; }
  bool busy() const { return worker_.joinable(); }
  // The names the last install added.
  const std::vector<std::string>& last_installed() const { return last_installed_; }

 private:
  ModelInstaller installer_;
  std::deque<std::string> queue_;
  std::thread worker_;
  std::atomic<bool> finished_{false};
  std::string current_;
  ModelInstallResult result_;  // written by the worker until finished_
  std::vector<std::string> last_installed_;
  std::wstring notice_;
  bool refused_ = false;
  int notice_frames_ = 0;
};

}  // namespace scene
