// Real Clients for end-to-end tests: each in a copy of the run folder with
// its own account, ports and Xvfb display, started and driven like a person
// would (xdotool keys, the title's Return), its screen read back.
//
//   WorldClient a(dir / "a", {"alice", "char:Velloa", port, true});
//   WorldClient b(dir / "b", {"bob", "char:Velloa", port, false});
//   a.Start(); b.Start();          // both at the title, a's server listening
//   a.EnterWorld(); b.EnterWorld();  // connected to a's local server
//   b.LeaveChatBox();
//   b.Key("keydown w");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/xvfb_display.h"

namespace qln::test {

// The title scene: its background with the host's text in the field.
bool TitleShown(const XvfbDisplay::Screen& screen);

// The mini map of an 800 × 600 window where it starts, and its dots' colours.
constexpr int kMapLeft = 660, kMapTop = 12, kMapSize = 128;
constexpr Rgb kOwnDot{206, 52, 95};
constexpr Rgb kOtherDot{23, 162, 175};
struct MapPoint {
  int x = 0, y = 0;
  bool operator==(const MapPoint&) const = default;
};
// The centre of the pixels of `colour` inside the mini map, if any.
std::optional<MapPoint> DotOnMap(const XvfbDisplay::Screen& screen, Rgb colour);

// The middle of the blue button under the status line ("Try again", "Use
// another port"), if one is shown.
std::optional<std::pair<int, int>> StatusLineButton(const XvfbDisplay::Screen& screen);

// Nearly white pixels in [x0, x1) × [y0, y1): the inside of a balloon.
int CountWhite(const XvfbDisplay::Screen& screen, int x0, int y0, int x1, int y1);

// A card that prints what it receives and who logs in, as the client hands
// them over.
constexpr const char* kPrintingProbe = R"(
Network._onReceiveJSON = function (info, json) { Script.print('json ' + info + ' ' + json); };
Player.onLogin = function (player) { Script.print('login ' + player.name()); };
)";
// The pixels that differ between two screens in the chat card's log board,
// at the bottom left of an 800 × 600 window.
int LogBoardChanges(const XvfbDisplay::Screen& before, const XvfbDisplay::Screen& after);

// Whether the chat box's caret is drawn: a dark bar the height of a line in
// the box's last text line (800 × 600, the box where it starts). While the
// box has the keys it blinks, 30 frames shown and 30 hidden; each typed
// letter shows it anew.
bool CaretShown(const XvfbDisplay::Screen& screen);
// Waits until the client on `display` has drawn at least `frames` frames,
// counted by the caret's blinking, so its chat box must have the keys. A
// loaded machine may draw a few frames a second: anything that changes per
// frame (the camera easing, positions sent every 30 frames) is waited for
// in frames, not seconds. False on the hang guard.
bool WaitFrames(const XvfbDisplay& display, int frames,
                std::chrono::milliseconds guard = std::chrono::seconds(120));

// Starts ./Client in `dir` on `display` with XDG_RUNTIME_DIR `runtime` (none
// when empty, and TMPDIR `tmp`), as user `uid` with HOME dir/home when that
// is not 0, its standard error to dir/client.err and standard output to
// dir/client.out; the child's pid, -1 when fork fails.
pid_t StartClientProcess(const std::filesystem::path& dir, const std::string& display,
                         const std::filesystem::path& runtime, uid_t uid = 0,
                         const std::filesystem::path& tmp = {});

class WorldClient {
 public:
  struct Options {
    std::string name;
    std::string model;   // e.g. "char:Velloa"
    std::uint16_t port;  // the server's TCP port
    // With the server program in its folder the client's local server
    // listens on `port` for everyone; without, the client only connects.
    bool local_server;
    // Another user of this machine on a first start: no account.xml, the
    // folder, HOME and the process his (`uid`, 0 for ours), and without a
    // runtime directory, markers in the folder `shared_tmp` all users share.
    std::uint16_t udp_port = 0;  // 0: a free one of its own
    bool fresh_account = false;
    uid_t uid = 0;
    std::filesystem::path shared_tmp;
    // More keys for the local server's config.json, each with a leading
    // comma: `, "nats_url": "nats://127.0.0.1:4222"`.
    std::string server_settings;
    // The same for the client's config.json: `, "language": "ja"`.
    std::string client_settings;
  };

  // Prepares the folder (run folder copy, config.json, account.xml with the
  // host 127.0.0.1) and the display. The run folder is $QLN_RUN_DIR.
  WorldClient(const std::filesystem::path& dir, const Options& options);
  // Kills the client; waits for its local server to go.
  ~WorldClient();
  WorldClient(const WorldClient&) = delete;
  WorldClient& operator=(const WorldClient&) = delete;

  // A card of the test's own in cards/<name>/main.js with the metadata block
  // for `name`, beside the shipped cards or, without them, alone. Before Start.
  void AddCard(const std::string& name, const std::string& script, bool with_shipped = true);

  // Starts the client and waits until it shows the title (and, with a local
  // server, until that listens). False on a hang guard.
  bool Start();
  // Return at the title; waits for the encrypted session; then Return in
  // the world, which begins walking, gives the chat box the keys (its caret
  // shows). False on a hang guard.
  bool EnterWorld();
  // Ends the client with `signal` and waits for it and its local server to
  // go, so Start may run it again in the same folder. The signal it died
  // of, or -1 when it was not running or exited.
  int Kill(int signal = SIGKILL);
  // Escape: the chat box, which has the keys after EnterWorld, lets them
  // go to the player.
  void LeaveChatBox();
  // xdotool arguments for the client's focused window ("keydown w").
  void Key(const std::string& arguments);
  // Presses `key` for 100 ms: seen even inside one slow frame, and short of
  // the menu's repeat of a key held for 20 frames. Two presses inside one
  // frame count as one: wait for what the first does before the next.
  void Press(const std::string& key);
  // After EnterWorld: Escape leaves the chat box, the next one opens the
  // menu (its chosen entry's blue bar in the middle of an 800 × 600
  // window). False on a hang guard.
  bool OpenMenu();

  XvfbDisplay& display() { return *display_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string ClientLog() const;
  // The client's standard output: what its cards printed.
  std::string ClientOutput() const;
  // The client's log, standard error and its server's log, for messages.
  std::string Logs() const;

 private:
  bool ServerListening() const;

  std::filesystem::path dir_;
  Options options_;
  std::unique_ptr<XvfbDisplay> display_;
  pid_t pid_ = -1;
};

// The client's town with its first start point alone (the others are drawn
// at random), so clients enter at the same place. Before Start.
void OneStartPoint(const WorldClient& client);

}  // namespace qln::test
