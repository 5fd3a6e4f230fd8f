#include "client/scene/scene_manager.h"

#include "client/base/input_state.h"
#include "kit/window.h"

volatile std::sig_atomic_t SceneManager::stop_requested_ = 0;

void SceneManager::ChangeScene(const scene::BasePtr& scene) {
  if (current_scene_) current_scene_->End();
  current_scene_ = scene;
  if (current_scene_) current_scene_->Begin();
}

void SceneManager::Run() {
  while (!stop_requested_ && kit::ProcessMessages() == 0 && kit::Flip() == 0 && kit::ClearScreen() == 0) {
    if (!current_scene_) break;
    InputState::Update();
    current_scene_->Update();
    current_scene_->Draw();
    if (auto next = current_scene_->NextScene()) {
      current_scene_->End();
      current_scene_ = next;
      current_scene_->Begin();
    }
  }
  if (current_scene_) current_scene_->End();
}
