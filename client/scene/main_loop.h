// The scene in the world. Builds the managers and the client session that
// connects to the account's host; saves the account when it ends.
//
// What exists so far: the account, the command handling with its session, the
// chat box and the screenshot key. The roster, the cards, the world and the mini map take their places in the order marked in main_loop.cc.
#pragma once

#include <memory>

#include "client/input_box.h"
#include "client/manager_accessor.h"
#include "client/scene/base.h"

namespace scene {

class MainLoop : public Base {
 public:
  explicit MainLoop(const ManagerAccessorPtr& manager_accessor);
  ~MainLoop() override;

  void Begin() override {}
  void Update() override;
  void Draw() override;
  void End() override {}

 private:
  ManagerAccessorPtr manager_accessor_;
  std::shared_ptr<PlayerManager> player_manager_;
  std::shared_ptr<CardManager> card_manager_;
  std::shared_ptr<CommandManager> command_manager_;
  std::shared_ptr<WorldManager> world_manager_;
  std::shared_ptr<AccountManager> account_manager_;
  std::shared_ptr<ConfigManager> config_manager_;
  // The mini map is a member here, before the chat box.
  std::unique_ptr<InputBox> input_box_;
  int screenshot_count_ = 0;
};

}  // namespace scene
