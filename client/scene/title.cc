#include "client/scene/title.h"

#include <algorithm>

#include "client/base/input_state.h"
#include "client/managers/account_manager.h"
#include "client/managers/config_manager.h"
#include "client/scene/main_loop.h"
#include "kit/font.h"
#include "kit/graphics2d.h"
#include "kit/input.h"
#include "kit/text_input.h"
#include "kit/window.h"
#include "network/encrypter.h"
#include "network/text.h"

namespace scene {

Title::Title(const ManagerAccessorPtr& manager_accessor)
    : manager_accessor_(manager_accessor),
      card_manager_(manager_accessor->card_manager()),
      account_manager_(manager_accessor->account_manager()),
      config_manager_(manager_accessor->config_manager()) {}

void Title::Begin() {
  int width = 0, height = 0;
  kit::GetDrawSize(&width, &height);
  if (!input_.active()) input_.Activate();

  if (account_manager_) {
    input_.SetText(Utf8ToWide(account_manager_->GetHost()));
    fingerprint_ = Utf8ToWide(HexEncode(Encrypter::GetHash(account_manager_->GetPublicKey())));
  }
  input_.set_x((width - 200) / 2);
  input_.set_width(200);
  input_.set_y((height - input_.height()) / 2 - 30);
  input_.set_multiline(false);
  input_.set_message(L"ホストアドレスを入力：");
  input_.set_on_enter([this](const std::string&) {
    connect_requested_ = true;
    return false;  // the address stays in the field
  });
  label_.SetText(L"接続");
  label_.width = 30;
  label_.color = {0, 0, 0, 255};
  label_.bgcolor = {0, 0, 0, 0};
  label_.left = (width - 26) / 2;
  label_.top = (height - input_.height()) / 2 + 40;
  button_.height = 32;
  button_.left = (width - 100) / 2;
  button_.top = (height - 32) / 2 + 40;
  button_.click_callback = [this] { connect_requested_ = true; };
}

void Title::Update() {
  InputSnapshot input = InputState::Global().Snapshot();
  const bool ctrl = input.keys[kit::kKeyLeftCtrl] > 0 || input.keys[kit::kKeyRightCtrl] > 0;
  int start = -1, end = -1;
  kit::GetTextInputSelection(kit::GetActiveTextInput(), &start, &end);
  // A selection in the address field is the field's to copy.
  if (ctrl && input.keys[kit::kKeyC] == 1 && start == end && !fingerprint_.empty()) {
    kit::SetClipboardText(WideToUtf8(fingerprint_));
  }
  input_.ProcessInput(&input);
  input_.AdvanceBlink();
  button_.ProcessInput(&input);
  button_.Update();
  label_.Update();
  if (connect_requested_) ++fade_count_;
}

void Title::Draw() {
  int width = 0, height = 0;
  kit::GetDrawSize(&width, &height);
  const int brightness = std::max(0, 255 - fade_count_ * 10);
  kit::SetBrightness(brightness, brightness, brightness);
  kit::DrawBox(0, 0, width, height, kit::MakeColor(157, 212, 187), true);
  input_.Draw();
  button_.Draw();
  label_.Draw();
  if (!fingerprint_.empty()) {
    static const int font = kit::CreateFont(L"UmePlus P Gothic", 10, 1, kit::kFontAntialiased);
    const unsigned color = kit::MakeColor(40, 70, 60);
    const size_t half = fingerprint_.size() / 2;
    kit::DrawText(8, height - 42, L"Your key (Ctrl+C copies it):", color, font);
    kit::DrawText(8, height - 29, fingerprint_.substr(0, half), color, font);
    kit::DrawText(8, height - 16, fingerprint_.substr(half), color, font);
  }
}

BasePtr Title::NextScene() {
  if (fade_count_ < 31) return nullptr;
  if (account_manager_) account_manager_->SetHost(WideToUtf8(input_.Text()));
  return std::make_shared<MainLoop>(manager_accessor_);
}

}  // namespace scene
