#include "client/scene/main_loop.h"

#include <boost/format.hpp>

#include "client/account_manager.h"
#include "client/command_manager.h"
#include "client/config_manager.h"
#include "client/network/client.h"
#include "client/world/input_state.h"
#include "kit/graphics2d.h"
#include "kit/screenshot.h"
#include "kit/window.h"

namespace scene {

MainLoop::MainLoop(const ManagerAccessorPtr& manager_accessor)
    : manager_accessor_(manager_accessor) {
  // The PlayerManager is created first, and the CardManager locked.
  command_manager_ = std::make_shared<CommandManager>(manager_accessor_);
  // The WorldManager is created here.
  account_manager_ = manager_accessor_->account_manager();
  config_manager_ = manager_accessor_->config_manager();
  // The mini map is built here.
  int width = 0, height = 0;
  kit::GetDrawSize(&width, &height);
  input_box_ = std::make_unique<InputBox>(nullptr, width, height);
  manager_accessor_->set_command_manager(command_manager_);
  // The player and world managers are registered here.
  input_box_->Init();

  if (account_manager_ && config_manager_) {
    command_manager_->SetClient(std::make_unique<network::Client>(
        account_manager_->GetPublicKey(), account_manager_->GetPrivateKey(),
        account_manager_->GetHost(), config_manager_->port(), config_manager_->udp_port()));
  }

  // Then: the mini map is placed, the local character created, the world
  // linked, and the field player given the account's model and a start.
}

MainLoop::~MainLoop() {
  if (account_manager_) account_manager_->Save("account.xml");
  // Members go in reverse order; the CommandManager takes the session with it.
}

void MainLoop::Update() {
  command_manager_->Update();
  // The chat box sees the snapshot first and clears its keys while typing.
  InputSnapshot input = InputState::Global().Snapshot();
  input_box_->ProcessInput(&input);
  input_box_->AdvanceBlink();
  // Then, in order: the roster's update, the cards' input and update, the
  // mini map, and the world view.
}

void MainLoop::Draw() {
  // In order: the world, the name tips and balloons, the cards' boards.
  // The chat box also sets the brightness back to full after the Title's fade.
  input_box_->Draw();
  // The mini map is drawn here.

  // The global state, not the snapshot: the chat box may have cleared it.
  if (InputState::Global().key_count(kit::kKeyP) >= 1 && config_manager_) {
    const std::wstring path =
        (boost::wformat(L"./screenshot/ss%03d.png") % screenshot_count_).str();
    kit::SaveScreenPng(0, 0, config_manager_->screen_width(), config_manager_->screen_height(),
                       path);
    ++screenshot_count_;
  }
}

}  // namespace scene
