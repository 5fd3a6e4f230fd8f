// The address entry: an input field with the account's last host. Enter or
// the connect button fades the screen out over 31 frames and then enters the
// world.
#pragma once

#include <memory>

#include "client/managers/manager_accessor.h"
#include "client/scene/base.h"
#include "client/ui/input_field.h"
#include "client/ui/ui_widgets.h"

namespace scene {

class Title : public Base {
 public:
  explicit Title(const ManagerAccessorPtr& manager_accessor);

  void Begin() override;
  void Update() override;
  void Draw() override;
  void End() override {}
  BasePtr NextScene() override;

  // For tests: the connect label and button, and how far the fade is.
  const UILabel& label() const { return label_; }
  const UIButton& button() const { return button_; }
  int fade_count() const { return fade_count_; }

 private:
  ManagerAccessorPtr manager_accessor_;
  std::shared_ptr<CardManager> card_manager_;
  std::shared_ptr<AccountManager> account_manager_;
  std::shared_ptr<ConfigManager> config_manager_;
  InputField input_;
  UILabel label_;
  UIButton button_;
  // The own key's fingerprint, shown small and copied by Ctrl+C, so the user
  // can hand it to the operator of a private world.
  std::wstring fingerprint_;
  bool connect_requested_ = false;
  int fade_count_ = 0;
};

}  // namespace scene
