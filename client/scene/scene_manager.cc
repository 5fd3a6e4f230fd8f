/*
 * Runs each frame as input, Update, Draw, then any switch NextScene asks for, ending the old scene
 * before the new one begins.
 */
#include "client/scene/scene_manager.h"

#include <chrono>
#include <thread>

#include "client/base/input_state.h"
#include "kit/input.h"
#include "kit/window.h"

volatile std::sig_atomic_t SceneManager::stop_requested_ = 0;

void SceneManager::ChangeScene(const scene::BasePtr& scene) {
  if (current_scene_) current_scene_->End();
  current_scene_ = scene;
  if (current_scene_) current_scene_->Begin();
}

void SceneManager::Run() {
  auto frame_start = std::chrono::steady_clock::now();
  while (!stop_requested_ && kit::ProcessMessages() == 0 && kit::Flip() == 0 && kit::ClearScreen() == 0) {
    if (!current_scene_) break;
    if (background_fps_ > 0 && !kit::IsWindowActive()) {
      // Counted from the last frame's start: at 10 fps it wakes 100 ms after that, or at once if
      // the frame took longer.
      std::this_thread::sleep_until(frame_start + std::chrono::microseconds(1000000 / background_fps_));
    }
    frame_start = std::chrono::steady_clock::now();
    InputState::Update();
    current_scene_->Update();
    current_scene_->Draw();
    if (auto next = current_scene_->NextScene()) {
      // The next scene is already constructed here, while the old one still runs.
      current_scene_->End();
      current_scene_ = next;
      current_scene_->Begin();
    }
  }
  if (current_scene_) current_scene_->End();
}
