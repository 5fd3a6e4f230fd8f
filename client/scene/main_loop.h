// The scene in the world: the roster, the command handling with its
// session, the world with the camera, the mini map and the chat box. Saves
// the account when it ends. The cards take their places in the order marked
// in main_loop.cc.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "client/managers/manager_accessor.h"
#include "client/scene/base.h"
#include "client/scene/model_drops.h"
#include "client/scene/model_picker.h"
#include "client/ui/input_box.h"

class Menu;
class VoiceManager;
struct InputSnapshot;
class MiniMap;

namespace scene {

class MainLoop : public Base {
 public:
  // Connects to `address` as the user typed it ("host", "host:port", ...);
  // empty: the account's host.
  explicit MainLoop(const ManagerAccessorPtr& manager_accessor, const std::string& address = "");
  ~MainLoop() override;

  void Begin() override {}
  void Update() override;
  void Draw() override;
  void End() override {}
  // The title, when asked for while not connected.
  BasePtr NextScene() override;
  // The avatar picker over the world (also the L key while walking).
  void OpenModelPicker() { picker_.Open(); }
  ModelPicker& picker() { return picker_; }

 private:
  void Connect();
  // `remember`: the account keeps the typed address once it works.
  void ConnectTo(const std::string& host, std::uint16_t port, bool remember);
  // Push to talk from `snapshot` unless the chat box or the menu has the keys.
  void UpdateVoice(const InputSnapshot& snapshot, bool typing);
  // The local character on a random start, shown by the world view.
  void EnterWorld();
  // Once the server has given the user his id: his own start, unless he
  // has walked off already.
  void SpreadAtFirstLogin();
  // The connection's state while it is not up, over the world, with the
  // button back to the title.
  void DrawStatusLine();
  // The mini map grows no further than the window's right edge and the
  // first board below it.
  void KeepMiniMapClear();
  // P while walking: the frame as a PNG in screenshot/, and a notice.
  void SaveScreenshot();
  // A short line above the chat box ("Screenshot saved: NAME") for a while.
  void DrawNotice();
  // While voice is on, at the chat box's top right: the microphone's level,
  // lit while it is sent, and whether we are muted.
  void DrawVoiceMeter();

  static constexpr std::chrono::seconds kNoticeTime{3};

  ManagerAccessorPtr manager_accessor_;
  std::shared_ptr<PlayerManager> player_manager_;
  std::shared_ptr<CardManager> card_manager_;
  std::shared_ptr<CommandManager> command_manager_;
  std::shared_ptr<WorldManager> world_manager_;
  std::shared_ptr<AccountManager> account_manager_;
  std::shared_ptr<ConfigManager> config_manager_;
  std::shared_ptr<VoiceManager> voice_manager_;
  std::unique_ptr<MiniMap> mini_map_;
  std::unique_ptr<InputBox> input_box_;
  std::unique_ptr<Menu> menu_;
  bool screenshot_wanted_ = false;
  std::wstring notice_;
  std::chrono::steady_clock::time_point notice_until_;
  std::string address_;
  InputBox::Rect title_button_;  // empty while the status line is not shown
  InputBox::Rect try_again_button_;  // empty unless the server sent us away
  InputBox::Rect another_port_button_;  // empty unless the local server's port is taken
  bool awaits_other_port_ = false;  // the local server starts on another port
  bool back_to_title_ = false;
  bool spread_ = false;
  float entry_x_ = 0.0f, entry_z_ = 0.0f;  // where EnterWorld put him
  ModelDrops drops_;
  ModelPicker picker_;
};

}  // namespace scene
