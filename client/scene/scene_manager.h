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
  // The frame rate while the window is hidden or has no focus (0: no cap),
  // so a client in the background leaves the machine to others.
  void set_background_fps(int fps) { background_fps_ = fps; }

  // Async-signal-safe: ends the frame loop at the next frame, as closing the
  // window does (SIGINT, SIGTERM).
  static void RequestStop() { stop_requested_ = 1; }

 private:
  scene::BasePtr current_scene_;
  int background_fps_ = 0;
  static volatile std::sig_atomic_t stop_requested_;
};
