// The address entry: an input field with the account's last host (host,
// host:port, [v6]:port), and while the account has no name a "Name" field
// under it. Enter in either field or the connect button fades the screen out
// over 31 frames and then enters the world; an address that cannot be read
// stays with a line saying why.
#pragma once

#include <memory>
#include <string>

#include "client/managers/manager_accessor.h"
#include "client/scene/base.h"
#include "client/scene/model_drops.h"
#include "client/scene/model_picker.h"
#include "client/ui/input_field.h"
#include "client/ui/ui_widgets.h"

namespace scene {

class Title : public Base {
 public:
  // `address` is shown instead of the account's host (what the user typed
  // last, back from a world that did not connect).
  explicit Title(const ManagerAccessorPtr& manager_accessor, const std::string& address = "");

  void Begin() override;
  void Update() override;
  void Draw() override;
  void End() override {}
  BasePtr NextScene() override;

  // For tests: the connect label and button, and how far the fade is.
  const UILabel& label() const { return label_; }
  const UIButton& button() const { return button_; }
  int fade_count() const { return fade_count_; }
  bool asks_name() const { return asks_name_; }
  ModelPicker& picker() { return picker_; }
  // The button that opens the picker.
  const ModelPicker::Rect& look_button() const { return look_button_; }
  const InputField& name_field() const { return name_; }
  // Why the typed address was not taken; empty when it was.
  const std::wstring& error() const { return error_; }

 private:
  // Checks the address: fades out, or keeps the title with the error.
  void RequestConnect();

  ManagerAccessorPtr manager_accessor_;
  std::shared_ptr<CardManager> card_manager_;
  std::shared_ptr<AccountManager> account_manager_;
  std::shared_ptr<ConfigManager> config_manager_;
  std::string address_;
  InputField input_;
  InputField name_;
  bool asks_name_ = false;
  UILabel label_;
  UIButton button_;
  std::wstring error_;
  // The own key's fingerprint, shown small and copied by Ctrl+C, so the user
  // can hand it to the operator of a private world.
  std::wstring fingerprint_;
  bool connect_requested_ = false;
  int fade_count_ = 0;
  ModelDrops drops_;
  ModelPicker picker_;
  ModelPicker::Rect look_button_;
};

}  // namespace scene
