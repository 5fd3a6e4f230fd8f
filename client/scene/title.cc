/*
 * Runs the screen where the user enters a server address and, if the account has no name yet, a
 * name. Begin lays out the widgets, then Update passes one input snapshot through the picker, the
 * fields and the button, and Draw paints the result. Enter in a field and the button both lead to
 * RequestConnect, which checks the address and sets connect_requested_. From then on Update counts
 * fade_count_ up, Draw darkens the screen by it, and NextScene hands the typed address to the main
 * loop once the count is high enough.
 */
#include "client/scene/title.h"

#include <algorithm>
#include <stdexcept>

#include "client/base/input_state.h"
#include "client/base/language.h"
#include "client/managers/account_manager.h"
#include "client/managers/config_manager.h"
#include "client/scene/main_loop.h"
#include "client/ui/ui_font.h"
#include "kit/font.h"
#include "kit/graphics2d.h"
#include "kit/input.h"
#include "kit/text_input.h"
#include "network/encrypter.h"
#include "network/host_port.h"
#include "network/text.h"

namespace scene {

namespace {

// How far the name field pushes the button down.
constexpr int kNameRow = 50;

// The right and bottom edges are outside: a field at x 220 with width 200 takes x from 220 to 419.
bool Inside(const InputField& field, int x, int y) {
  return x >= field.x() && x < field.x() + field.width() && y >= field.y() &&
         y < field.y() + field.height();
}

}  // namespace

Title::Title(const ManagerAccessorPtr& manager_accessor, const std::string& address)
    : manager_accessor_(manager_accessor),
      card_manager_(manager_accessor->card_manager()),
      account_manager_(manager_accessor->account_manager()),
      config_manager_(manager_accessor->config_manager()),
      address_(address),
      picker_(manager_accessor) {}

void Title::Begin() {
  int width = 0, height = 0;
  kit::Get2DSize(&width, &height);
  if (!input_.active()) input_.Activate();

  // The address given to the constructor wins; the account's host is used only when that one is
  // empty and there is an account manager, else the field starts empty.
  const std::string address =
      !address_.empty() || !account_manager_ ? address_ : account_manager_->GetHost();
  input_.SetText(Utf8ToWide(address));
  if (account_manager_) {
    fingerprint_ = Utf8ToWide(HexEncode(Encrypter::GetHash(account_manager_->GetPublicKey())));
  }
  // Centred for its 200 pixels: on a screen 640 wide it starts at (640 - 200) / 2 = 220.
  input_.set_x((width - 200) / 2);
  input_.set_width(200);
  input_.set_y((height - input_.height()) / 2 - 30);
  input_.set_multiline(false);
  input_.set_message(Tr("Server address:"));
  input_.set_on_enter([this](const std::string&) {
    RequestConnect();
    return false;  // the address stays in the field
  });

  // A first start: the user is named as the system knows him, and may change it.
  asks_name_ = account_manager_ && !account_manager_->HasName();
  // Label and button move down together by this, so that the name field fits between them and the
  // address.
  const int below = asks_name_ ? kNameRow : 0;
  if (asks_name_) {
    name_.SetText(Utf8ToWide(SystemUserName()));
    name_.set_x(input_.x());
    name_.set_width(200);
    name_.set_y(input_.y() + 46);
    name_.set_multiline(false);
    name_.set_message(Tr("Your name:"));
    name_.set_on_enter([this](const std::string&) {
      RequestConnect();
      return false;
    });
  }

  label_.SetText(Tr("Connect"));
  // As wide as the text in the chosen language, centred over the button.
  const int text_width = kit::GetTextWidth(Tr("Connect"), SharedFont15());
  label_.width = text_width + 4;
  label_.color = {0, 0, 0, 255};
  label_.bgcolor = {0, 0, 0, 0};
  label_.left = (width - text_width) / 2;
  label_.top = (height - input_.height()) / 2 + 40 + below;
  button_.height = 32;
  button_.left = (width - 100) / 2;
  button_.top = (height - 32) / 2 + 40 + below;
  button_.click_callback = [this] { RequestConnect(); };
  look_button_ = {width - 158, height - 40, 146, 28};
}

// Runs the parser only for its exception: a bad address sets error_ and leaves connect_requested_
// as it was, so the fade does not start and the user can correct the text.
void Title::RequestConnect() {
  const std::string typed = WideToUtf8(input_.Text());
  try {
    // An empty field still enters the world, whose status line says why it
    // does not connect.
    if (typed.find_first_not_of(" \t") != std::string::npos) network::ParseHostPort(typed);
    error_.clear();
    connect_requested_ = true;
  } catch (const std::invalid_argument& e) {
    error_ = Utf8ToWide(TrUtf8(e.what()));  // the fixed ones have translations
  }
}

void Title::Update() {
  InputSnapshot input = InputState::Global().Snapshot();
  const bool installed = drops_.Update();
  // While the picker is open it gets the input alone; the return keeps the fields and the button
  // behind it from reacting. When it closes, the address field takes the keys again.
  if (picker_.is_open()) {
    picker_.Update(&input, installed);
    if (!picker_.is_open()) input_.Activate();
    return;
  }
  if (!connect_requested_ && input.left_count == 1 &&
      look_button_.Contains(InputState::Global().mouse_x(), InputState::Global().mouse_y())) {
    picker_.Open();
    return;
  }
  // Read before the fields get the snapshot, since they take keys out of it.
  const bool tab = input.keys[kit::kKeyTab] == 1;
  const bool ctrl = input.keys[kit::kKeyLeftCtrl] > 0 || input.keys[kit::kKeyRightCtrl] > 0;
  int start = -1, end = -1;
  kit::GetTextInputSelection(kit::GetActiveTextInput(), &start, &end);
  // A selection in a field is the field's to copy.
  if (ctrl && input.keys[kit::kKeyC] == 1 && start == end && !fingerprint_.empty()) {
    kit::SetClipboardText(WideToUtf8(fingerprint_));
  }
  // The field with the keys first: it swallows them, so the other one never
  // sees Ctrl+V or Enter meant for it.
  InputField& first = name_.active() ? name_ : input_;
  InputField& second = name_.active() ? input_ : name_;
  first.ProcessInput(&input);
  if (asks_name_) second.ProcessInput(&input);
  input_.AdvanceBlink();
  name_.AdvanceBlink();
  if (asks_name_ && !connect_requested_) {
    const int mx = InputState::Global().mouse_x(), my = InputState::Global().mouse_y();
    // A click is looked at after Tab and so overrides it; a field that is already active is left
    // alone.
    InputField* wanted = nullptr;
    if (tab) wanted = &second;
    if (input.left_count == 1 && Inside(input_, mx, my)) wanted = &input_;
    if (input.left_count == 1 && Inside(name_, mx, my)) wanted = &name_;
    if (wanted && !wanted->active()) {
      (wanted == &input_ ? name_ : input_).Deactivate();
      wanted->Activate();
    }
  }
  button_.ProcessInput(&input);
  button_.Update();
  label_.Update();
  if (connect_requested_) ++fade_count_;
}

void Title::Draw() {
  int width = 0, height = 0;
  kit::Get2DSize(&width, &height);
  // Black is reached at count 26, where 255 - 260 is cut to 0; NextScene waits until 31, so the
  // last frames are fully dark.
  const int brightness = std::max(0, 255 - fade_count_ * 10);
  kit::SetBrightness(brightness, brightness, brightness);
  kit::DrawBox(0, 0, width, height, kit::MakeColor(157, 212, 187), true);
  {
    // The product's name above the fields.
    static const int font = kit::CreateFont(L"UmePlus P Gothic", 40, 3, kit::kFontAntialiased);
    const std::wstring name = L"Quillane";
    kit::DrawText((width - kit::GetTextWidth(name, font)) / 2, input_.y() - 80, name,
                  kit::MakeColor(26, 74, 64), font);
  }
  input_.Draw();
  if (asks_name_) name_.Draw();
  button_.Draw();
  label_.Draw();
  if (!error_.empty()) {
    const int font = SharedFont15();
    const int x = (width - kit::GetTextWidth(error_, font)) / 2;
    kit::DrawText(x, button_.y1() + 12, error_, kit::MakeColor(160, 0, 0), font);
  }
  if (!fingerprint_.empty()) {
    static const int font = kit::CreateFont(L"UmePlus P Gothic", 10, 1, kit::kFontAntialiased);
    const unsigned color = kit::MakeColor(40, 70, 60);
    // The hex text has two digits for each byte, so both lines come out equally long.
    const size_t half = fingerprint_.size() / 2;
    kit::DrawText(8, height - 42, Tr("Your key (Ctrl+C copies it):"), color, font);
    kit::DrawText(8, height - 29, fingerprint_.substr(0, half), color, font);
    kit::DrawText(8, height - 16, fingerprint_.substr(half), color, font);
  }
  if (!connect_requested_) {
    const ModelPicker::Rect& b = look_button_;
    kit::DrawBox(b.x, b.y, b.x + b.width, b.y + b.height, kit::MakeColor(40, 90, 75), true);
    kit::DrawText(b.x + 14, b.y + 6, Tr("Pick your look"), kit::MakeColor(255, 255, 255),
                  SharedFont15());
  }
  picker_.Draw();
  drops_.Draw();
}

BasePtr Title::NextScene() {
  if (fade_count_ < 31) return nullptr;
  if (asks_name_ && account_manager_) {
    const std::string name = WideToUtf8(name_.Text());
    // The name is stored only here, after the fade; an emptied field leaves the account as it was.
    if (!name.empty()) account_manager_->SetName(name);
  }
  return std::make_shared<MainLoop>(manager_accessor_, WideToUtf8(input_.Text()));
}

}  // namespace scene
