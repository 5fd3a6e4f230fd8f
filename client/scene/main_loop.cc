#include "client/scene/main_loop.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

#include "client/base/input_state.h"
#include "client/base/language.h"
#include "client/base/screenshot_name.h"
#include "client/cards/card_manager.h"
#include "client/cards/chat_cards.h"
#include "client/managers/account_manager.h"
#include "client/managers/command_manager.h"
#include "client/managers/config_manager.h"
#include "client/managers/local_server.h"
#include "client/managers/player_manager.h"
#include "client/managers/voice_manager.h"
#include "client/managers/world_manager.h"
#include "client/scene/menu.h"
#include "client/scene/mini_map.h"
#include "client/scene/title.h"
#include "client/ui/ui_font.h"
#include "kit/font.h"
#include "kit/graphics2d.h"
#include "kit/input.h"
#include "kit/screenshot.h"
#include "kit/window.h"
#include "network/logger.h"
#include "network/text.h"

namespace scene {

namespace {

// What the status line leaves free at each top corner: the first boards of
// the cards on the left, the mini map on the right.
constexpr int kCornerRoom = 160;

}  // namespace

MainLoop::MainLoop(const ManagerAccessorPtr& manager_accessor, const std::string& address)
    : manager_accessor_(manager_accessor), address_(address), picker_(manager_accessor) {
  // Each manager of this scene goes into the accessor as soon as it is made:
  // the managers, the cards and the local character find one another only
  // through it, and quietly do without what is missing there.
  player_manager_ = std::make_shared<PlayerManager>(manager_accessor_);
  manager_accessor_->set_player_manager(player_manager_);
  command_manager_ = std::make_shared<CommandManager>(manager_accessor_);
  manager_accessor_->set_command_manager(command_manager_);
  world_manager_ = std::make_shared<WorldManager>(manager_accessor_);
  manager_accessor_->set_world_manager(world_manager_);
  card_manager_ = manager_accessor_->card_manager();
  account_manager_ = manager_accessor_->account_manager();
  config_manager_ = manager_accessor_->config_manager();
  voice_manager_ = std::make_shared<VoiceManager>(
      manager_accessor_, config_manager_ ? config_manager_->voice() : VoiceSettings());
  manager_accessor_->set_voice_manager(voice_manager_);

  mini_map_ = std::make_unique<MiniMap>(manager_accessor_);
  // In the top right corner, whatever the interface scale.
  mini_map_->docking = UISuper::kDockingTop | UISuper::kDockingRight;
  mini_map_->right = 12;
  mini_map_->top = 12;
  mini_map_->width = 128;
  mini_map_->height = 128;

  int width = 0, height = 0;
  kit::Get2DSize(&width, &height);
  // Making ChatCards adds the console card to the card list (back from the
  // title it is found there), so the tabs read by Init already see it.
  input_box_ = std::make_unique<InputBox>(
      card_manager_ ? std::make_shared<ChatCards>(card_manager_) : nullptr, width, height);
  input_box_->Init();
  menu_ = std::make_unique<Menu>(config_manager_, [config = config_manager_,
                                                    voice = std::weak_ptr(voice_manager_)] {
    if (!config) return;
    if (const auto manager = voice.lock()) {
      manager->SetDevices(config->voice().microphone, config->voice().output);
    }
    try {
      config->Save("config.json");
    } catch (const std::exception& e) {
      Logger::Error("Cannot save config.json: %s", e.what());
    }
  });

  Connect();
  EnterWorld();
}

void MainLoop::Connect() {
  if (!account_manager_ || !config_manager_) return;
  if (address_.empty()) address_ = account_manager_->GetHost();
  const ServerAddress typed = ServerAddressFrom(address_, config_manager_->port());
  ConnectTo(typed.host, typed.port, true);
}

void MainLoop::ConnectTo(const std::string& host, std::uint16_t port, bool remember) {
  if (!account_manager_ || !config_manager_) return;
  ServerAddress server = ServerAddressFrom(address_, config_manager_->port());
  server.host = host;
  server.port = port;
  if (!remember) server.remembered.clear();
  server.public_key = account_manager_->GetPublicKey();
  server.private_key = account_manager_->GetPrivateKey();
  server.udp_port = config_manager_->udp_port();
  command_manager_->Connect(server);
}

// Needs the world and player managers in the accessor (the constructor puts
// them there first): the local character is made on the world's stage, and
// the world view draws the roster's characters.
void MainLoop::EnterWorld() {
  player_manager_->CreateLocalCharacter();
  world_manager_->Link(player_manager_->character_manager(), player_manager_->timer());
  if (const auto field_player = world_manager_->GetFieldPlayer()) {
    if (account_manager_) field_player->SetModel(Utf8ToWide(account_manager_->GetModelName()));
    field_player->PlaceAtRandomStart();
    entry_x_ = field_player->position().x;
    entry_z_ = field_player->position().z;
  }
}

void MainLoop::SpreadAtFirstLogin() {
  if (spread_) return;
  const std::uint32_t id = command_manager_->local_user_id();
  if (id == 0) return;
  spread_ = true;
  const auto field_player = world_manager_->GetFieldPlayer();
  if (!field_player) return;
  const glm::vec3 at = field_player->position();
  if (std::hypot(at.x - entry_x_, at.z - entry_z_) > 1.0f) return;
  field_player->PlaceAtStartFor(id);
}

MainLoop::~MainLoop() {
  if (account_manager_) account_manager_->Save("account.xml");
  // Members go in reverse order; the CommandManager takes the session with it.
}

void MainLoop::Update() {
  const auto local_server = manager_accessor_->local_server();
  if (local_server) local_server->Update();
  command_manager_->Update();
  SpreadAtFirstLogin();
  // The chat box sees the snapshot first and clears its keys while typing.
  InputSnapshot snapshot = InputState::Global().Snapshot();
  const bool installed = drops_.Update();
  // An open picker takes the frame's input; nothing behind it moves.
  const bool picking = picker_.is_open();
  if (picking) picker_.Update(&snapshot, installed);
  const bool typing = input_box_->field().active();
  const int mouse_x = InputState::Global().mouse_x(), mouse_y = InputState::Global().mouse_y();
  // Escape while walking opens the menu, which then takes every key; while
  // not connected it goes back to the title (below).
  if (menu_->open()) {
    const Menu::Choice choice = menu_->ProcessInput(&snapshot, mouse_x, mouse_y);
    if (choice == Menu::Choice::kLeave) back_to_title_ = true;
    if (choice == Menu::Choice::kLook) OpenModelPicker();
  } else if (!typing && command_manager_->connected() && snapshot.keys[kit::kKeyEscape] == 1) {
    menu_->Open();
    snapshot.keys[kit::kKeyEscape] = 0;
  }
  if (config_manager_) {
    world_manager_->world_view().set_mouse_sensitivity(
        static_cast<float>(config_manager_->mouse_sensitivity()));
  }
  // The menu may have changed the interface scale.
  int width = 0, height = 0;
  kit::Get2DSize(&width, &height);
  input_box_->set_screen_size(width, height);
  input_box_->ProcessInput(&snapshot);
  input_box_->AdvanceBlink();
  if (!picking && snapshot.keys[kit::kKeyL] == 1) OpenModelPicker();
  // While not connected: the first Escape leaves the chat box, the next one
  // (or the button beside the status line) goes back to the title.
  if (!command_manager_->connected()) {
    const int mx = InputState::Global().mouse_x(), my = InputState::Global().mouse_y();
    const bool clicked = snapshot.left_count == 1 && title_button_.Contains(mx, my);
    if (clicked || (!typing && snapshot.keys[kit::kKeyEscape] == 1)) back_to_title_ = true;
    if (snapshot.left_count == 1 && try_again_button_.Contains(mx, my)) {
      command_manager_->TryAgain();
    }
    if (snapshot.left_count == 1 && another_port_button_.Contains(mx, my) && local_server) {
      local_server->UseAnotherPort();
      awaits_other_port_ = true;
    }
  }
  // Once the server names its new port: connected there, for this session
  // only (the account keeps the address as typed).
  if (awaits_other_port_ && local_server && local_server->listening_port()) {
    awaits_other_port_ = false;
    ConnectTo(local_server->ConnectAddress(), *local_server->listening_port(), false);
  }
  UpdateVoice(snapshot, typing);
  player_manager_->Update();
  if (card_manager_) {
    card_manager_->ProcessInput(&snapshot);
    card_manager_->Update();
  }
  KeepMiniMapClear();
  mini_map_->ProcessInput(snapshot);
  mini_map_->UpdateLayout();
  world_manager_->Update(snapshot);
  // From the snapshot: while the chat box has the keys, P is a letter.
  if (snapshot.keys[kit::kKeyP] == 1) screenshot_wanted_ = true;
}

void MainLoop::UpdateVoice(const InputSnapshot& snapshot, bool typing) {
  // The listener hears the way the camera looks.
  const float yaw = world_manager_->world_view().camera_yaw();
  const glm::vec3 forward(-std::sin(yaw), 0.0f, -std::cos(yaw));
  const bool walking = !typing && !menu_->open() && !picker_.is_open();
  if (walking && snapshot.keys[kit::kKeyM] == 1) voice_manager_->set_muted(!voice_manager_->muted());
  voice_manager_->Update(walking && snapshot.held(kit::kKeyV), forward);
}

void MainLoop::DrawVoiceMeter() {
  if (!voice_manager_->on()) return;
  constexpr int kWidth = 160, kHeight = 20, kBar = 96;
  const InputBox::Rect& box = input_box_->rect();
  const int left = box.x + box.width - kWidth, top = box.y - kHeight - 4;
  const bool muted = voice_manager_->muted();
  const bool sending = voice_manager_->sending();
  kit::SetBlendMode(kit::kBlendAlpha, 170);
  kit::DrawBox(left, top, left + kWidth, top + kHeight, kit::MakeColor(0, 0, 0), true);
  kit::SetBlendMode(kit::kBlendNone, 0);
  const int font = SharedFont15();
  const unsigned label = muted     ? kit::MakeColor(240, 90, 80)
                         : sending ? kit::MakeColor(120, 230, 120)
                                   : kit::MakeColor(200, 200, 200);
  kit::DrawText(left + 6, top + 2, muted ? Tr("Muted") : Tr("Mic"), label, font);
  const int bar_left = left + kWidth - kBar - 6, bar_top = top + 6;
  kit::DrawBox(bar_left, bar_top, bar_left + kBar, bar_top + 8, kit::MakeColor(70, 70, 70), true);
  const int lit = kBar * voice_manager_->level() / 255;
  const unsigned fill = muted     ? kit::MakeColor(120, 60, 60)
                        : sending ? kit::MakeColor(80, 210, 90)
                                  : kit::MakeColor(170, 170, 170);
  if (lit > 0) kit::DrawBox(bar_left, bar_top, bar_left + lit, bar_top + 8, fill, true);
  // Voice activity: where the level starts to be sent.
  if (!voice_manager_->settings().push_to_talk) {
    const int at = bar_left + kBar * voice_manager_->settings().threshold / 255;
    kit::DrawBox(at, bar_top - 3, at + 2, bar_top + 11, kit::MakeColor(255, 255, 255), true);
  }
}

void MainLoop::Draw() {
  world_manager_->Draw();
  player_manager_->Draw();
  if (card_manager_) card_manager_->Draw();
  // The chat box also sets the brightness back to full after the Title's fade.
  input_box_->Draw();
  DrawVoiceMeter();
  mini_map_->Draw();
  DrawStatusLine();
  int width = 0, height = 0;
  kit::Get2DSize(&width, &height);
  menu_->Draw(width, height);

  // Of the frame as drawn, without the notice of an earlier one.
  if (screenshot_wanted_) {
    screenshot_wanted_ = false;
    SaveScreenshot();
  }
  DrawNotice();
  picker_.Draw();
  drops_.Draw();
}

void MainLoop::SaveScreenshot() {
  int width = 0, height = 0;
  kit::GetDrawSize(&width, &height);
  const std::filesystem::path folder = "./screenshot";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const std::filesystem::path path = NextScreenshotPath(folder, std::time(nullptr));
  if (kit::SaveScreenPng(0, 0, width, height, path.wstring()) != 0) {
    Logger::Error("Cannot save the screenshot %s", path.string());
    return;
  }
  Logger::Info("Screenshot saved: %s", path.string());
  notice_ = Tr("Screenshot saved: %s", path.filename().wstring());
  notice_until_ = std::chrono::steady_clock::now() + kNoticeTime;
}

void MainLoop::DrawNotice() {
  if (notice_.empty() || std::chrono::steady_clock::now() >= notice_until_) return;
  const int font = SharedFont15();
  const int width = kit::GetTextWidth(notice_, font) + 16;
  int screen_width = 0, screen_height = 0;
  kit::Get2DSize(&screen_width, &screen_height);
  const int left = (screen_width - width) / 2;
  const int top = input_box_->rect().y - 36;
  kit::SetBlendMode(kit::kBlendAlpha, 180);
  kit::DrawBox(left, top, left + width, top + 24, kit::MakeColor(0, 0, 0), true);
  kit::SetBlendMode(kit::kBlendNone, 0);
  kit::DrawText(left + 8, top + 4, notice_, kit::MakeColor(255, 255, 255), font);
}

void MainLoop::DrawStatusLine() {
  // Why the own server is not there says more than a refused connection.
  const auto local_server = manager_accessor_->local_server();
  const std::wstring local = local_server ? local_server->StatusLine() : L"";
  const std::wstring status = !command_manager_->connected() && !local.empty()
                                  ? local
                                  : command_manager_->StatusLine();
  title_button_ = {};
  if (status.empty()) return;
  static const int font = kit::CreateFont(L"UmePlus P Gothic", 15, 1, kit::kFontAntialiased);
  // Not connected, a button under the line goes back to the title.
  const bool offer_title = !command_manager_->connected();
  const std::wstring back = Tr("Back to the title (Esc)");
  // At the top in the middle: the cards' boards and the mini map keep the
  // corners. Long lines (a changed server key names both fingerprints)
  // break at spaces to fit between them.
  int screen_width = 0, screen_height = 0;
  kit::Get2DSize(&screen_width, &screen_height);
  const int room = std::max(200, screen_width - 2 * kCornerRoom - 12);
  std::vector<std::wstring> lines(1);
  for (std::size_t at = 0; at < status.size();) {
    std::size_t end = status.find(L' ', at);
    if (end == std::wstring::npos) end = status.size();
    const std::wstring word = status.substr(at, end - at);
    const std::wstring longer = lines.back().empty() ? word : lines.back() + L" " + word;
    if (!lines.back().empty() && kit::GetTextWidth(longer, font) > room) {
      lines.push_back(word);
    } else {
      lines.back() = longer;
    }
    at = end + 1;
  }
  int width = 0;
  for (const auto& line : lines) width = std::max(width, kit::GetTextWidth(line, font));
  const int height = 24 * static_cast<int>(lines.size());
  const int left = std::max(0, (screen_width - width) / 2 - 6);
  kit::DrawBox(left, 8, left + width + 12, 8 + height, kit::MakeColor(0, 0, 0), true);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    kit::DrawText(left + 6, 12 + 24 * static_cast<int>(i), lines[i], kit::MakeColor(255, 255, 255),
                  font);
  }
  try_again_button_ = {};
  another_port_button_ = {};
  if (!offer_title) return;
  // Beside it: coming back when the server sent us away is the user's
  // choice; a taken port may be given up for another one.
  struct Button {
    std::wstring text;
    InputBox::Rect* rect;
    unsigned color;
  };
  std::vector<Button> buttons = {{back, &title_button_, kit::MakeColor(60, 60, 60)}};
  if (command_manager_->sent_away()) {
    buttons.push_back({Tr("Try again"), &try_again_button_, kit::MakeColor(40, 90, 160)});
  }
  if (!local.empty() && local_server->blocked()) {
    buttons.push_back(
        {Tr("Use another port"), &another_port_button_, kit::MakeColor(40, 90, 160)});
  }
  constexpr int kGap = 8;
  int row = -kGap;
  for (const Button& button : buttons) row += kit::GetTextWidth(button.text, font) + 12 + kGap;
  int x = std::max(0, (screen_width - row) / 2);
  const int top = 12 + height;
  for (const Button& button : buttons) {
    const int button_width = kit::GetTextWidth(button.text, font) + 12;
    *button.rect = {x, top, button_width, 24};
    kit::DrawBox(x, top, x + button_width, top + 24, button.color, true);
    kit::DrawText(x + 6, top + 4, button.text, kit::MakeColor(255, 255, 255), font);
    x += button_width + kGap;
  }
}

void MainLoop::KeepMiniMapClear() {
  constexpr int kGap = 8;
  int width = 0, height = 0;
  kit::Get2DSize(&width, &height);
  const int left = mini_map_->x0(), top = mini_map_->y0();
  int bottom = height;
  if (card_manager_) {
    for (const auto& card : card_manager_->cards()) {
      const auto& board = card->board_widget();
      if (!board || !board->visible || board->x1() <= left || board->y0() <= top) continue;
      bottom = std::min(bottom, board->y0());
    }
  }
  mini_map_->max_width = std::max(mini_map_->min_width, width - left - kGap / 2);
  mini_map_->max_height = std::max(mini_map_->min_height, bottom - kGap - top);
}

BasePtr MainLoop::NextScene() {
  if (!back_to_title_) return nullptr;
  return std::make_shared<Title>(manager_accessor_, address_);
}

}  // namespace scene
