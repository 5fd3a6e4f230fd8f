// Owns the current scene and runs the frame loop on the main thread.
#pragma once

#include <csignal>

#include "client/scene/base.h"

class SceneManager {
 public:
  // End()s the current scene, if any, then Begin()s the new one.
  void ChangeScene(const scene::BasePtr& scene);
  // Runs until the window closes or the kit reports an error; End()s the
  // scene that is current at that point.
  void Run();
  // Drops the current scene; its destructor runs here.
  void Release() { current_scene_.reset(); }

  // Async-signal-safe: ends the frame loop at the next frame, as closing the
  // window does (SIGINT, SIGTERM).
  static void RequestStop() { stop_requested_ = 1; }

 private:
  scene::BasePtr current_scene_;
  static volatile std::sig_atomic_t stop_requested_;
};
