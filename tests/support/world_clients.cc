#include "tests/support/world_clients.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/test_support.h"

namespace qln::test {

namespace fs = std::filesystem;

namespace {

// `to` as a folder of links to what `from` holds, but for `except`.
void LinkAllBut(const fs::path& from, const fs::path& to, const std::string& except) {
  fs::create_directory(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    if (entry.path().filename() != except) fs::create_symlink(entry.path(), to / entry.path().filename());
  }
}

}  // namespace
using namespace std::chrono_literals;

// A failed grab has only (-1, -1, -1) pixels, which match neither test, so polling before anything
// is drawn simply gives false.
bool TitleShown(const XvfbDisplay::Screen& screen) {
  constexpr Rgb kBackground{157, 212, 187};
  return screen.Pixel(10, 10) == kBackground && screen.CountDark(300, 280, 500, 297) > 30;
}

std::optional<MapPoint> DotOnMap(const XvfbDisplay::Screen& screen, Rgb colour) {
  long sx = 0, sy = 0, n = 0;
  for (int y = kMapTop; y < kMapTop + kMapSize; ++y) {
    for (int x = kMapLeft; x < kMapLeft + kMapSize; ++x) {
      if (screen.Pixel(x, y) == colour) {
        sx += x;
        sy += y;
        ++n;
      }
    }
  }
  // No match must leave here, before the division. The mean is in window coordinates and rounds
  // down: x values 700 and 701 give 1401 / 2 = 700.
  if (n == 0) return std::nullopt;
  return MapPoint{static_cast<int>(sx / n), static_cast<int>(sy / n)};
}

int LogBoardChanges(const XvfbDisplay::Screen& before, const XvfbDisplay::Screen& after) {
  // The board is 220 × 180 pixels, so 39600 is the highest count; it is reached when just one of
  // the two grabs failed.
  constexpr int kX0 = 12, kY0 = 408, kX1 = 232, kY1 = 588;
  int count = 0;
  for (int y = kY0; y < kY1; ++y) {
    for (int x = kX0; x < kX1; ++x) count += !(before.Pixel(x, y) == after.Pixel(x, y));
  }
  return count;
}

int CountWhite(const XvfbDisplay::Screen& screen, int x0, int y0, int x1, int y1) {
  int count = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const Rgb p = screen.Pixel(x, y);
      count += p.r >= 245 && p.g >= 245 && p.b >= 245;
    }
  }
  return count;
}

bool CaretShown(const XvfbDisplay::Screen& screen) {
  // The field's last line stays put (the first holds the tab's prompt, and
  // the box grows upwards); typed text moves the caret right. Glyphs are
  // shorter than the line and soft-edged.
  constexpr int kTop = 547, kLineHeight = 15, kLeft = 256, kRight = 548;
  // A strip two pixels wide slides along the line, and all 2 × 15 = 30 of its pixels must be dark,
  // so one lighter pixel rules a position out.
  for (int x = kLeft; x < kRight; ++x) {
    if (screen.CountDark(x, kTop, x + 2, kTop + kLineHeight) == 2 * kLineHeight) return true;
  }
  return false;
}

bool WaitFrames(const XvfbDisplay& display, int frames, std::chrono::milliseconds guard) {
  // The first change may come at once; each later one is 30 frames on.
  const int changes = (frames + 29) / 30 + 1;
  int seen = 0;
  bool shown = CaretShown(display.Grab());
  return WaitFor(
      [&] {
        std::this_thread::sleep_for(20ms);
        const bool now = CaretShown(display.Grab());
        if (now != shown) ++seen;
        shown = now;
        return seen >= changes;
      },
      guard);
}

pid_t StartClientProcess(const fs::path& dir, const std::string& display,
                         const fs::path& runtime, uid_t uid, const fs::path& tmp) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A test killed at its timeout must not leave a client drawing for ever.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The relative paths below, ./Client and its output files, depend on this. _exit ends the
    // child without running the parent's exit handlers or flushing its copied stdio buffers.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::setenv("DISPLAY", display.c_str(), 1);
    if (runtime.empty()) {
      ::unsetenv("XDG_RUNTIME_DIR");
      ::setenv("TMPDIR", tmp.c_str(), 1);
    } else {
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    if (uid != 0) {
      ::setenv("HOME", (dir / "home").c_str(), 1);
      // The group goes first: once the process has given up root for another user, setgid would be
      // refused.
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
    }
    // Opened after the change of user, so new files belong to him; O_TRUNC drops the output of an
    // earlier run.
    const int err = ::open("client.err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    // What card scripts print (Script.print) goes to standard output.
    const int out = ::open("client.out", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::execl("./Client", "./Client", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

std::optional<std::pair<int, int>> StatusLineButton(const XvfbDisplay::Screen& screen) {
  constexpr Rgb kButton{40, 90, 160};
  long sum_x = 0, sum_y = 0, count = 0;
  for (int y = 0; y < 160; ++y) {
    for (int x = 0; x < 800; ++x) {
      if (!(screen.Pixel(x, y) == kButton)) continue;
      sum_x += x;
      sum_y += y;
      ++count;
    }
  }
  if (count < 200) return std::nullopt;
  return std::make_pair(static_cast<int>(sum_x / count), static_cast<int>(sum_y / count));
}

WorldClient::WorldClient(const fs::path& dir, const Options& options)
    : dir_(dir), options_(options) {
  const char* run_env = std::getenv("QLN_RUN_DIR");
  const fs::path run = run_env ? run_env : "";
  fs::create_directories(dir_ / "server");
  fs::create_directories(dir_ / "runtime");
  fs::create_directories(dir_ / "fb");
  fs::create_directories(dir_ / "screenshot");
  std::error_code error;
  fs::copy_file(run / "Client", dir_ / "Client", error);
  fs::create_directory_symlink(run / "resources", dir_ / "resources", error);
  fs::create_directory_symlink(run / "cards", dir_ / "cards", error);
  const std::uint16_t udp_port = options.udp_port ? options.udp_port : FreeUdpPort();
  std::ofstream(dir_ / "config.json")
      << "{\"port\": " << options.port << ", \"udp_port\": " << udp_port
      << options.client_settings << "}";
  if (!options.fresh_account) {
    std::ofstream(dir_ / "account.xml")
        << "<name>" << options.name << "</name><model_name>" << options.model
        << "</model_name><udp_port>" << udp_port << "</udp_port><host>127.0.0.1</host>";
  }
  if (options.local_server) {
    fs::copy_file(run / "server" / "Server", dir_ / "server" / "Server", error);
    // Generous read limits: two handshakes in the first second.
    std::ofstream(dir_ / "server" / "config.json")
        << "{\"port\": " << options.port
        << ", \"max_total_read_average\": 100000, \"max_session_read_average\": 50000"
        << options.server_settings << "}";
  }
  display_ = std::make_unique<XvfbDisplay>(dir_ / "fb");
}

WorldClient::~WorldClient() {
  Kill(SIGKILL);
  display_.reset();
}

int WorldClient::Kill(int signal) {
  // kill() with -1 would signal every process this user may signal, and with 0 the whole process
  // group.
  if (pid_ <= 0) return -1;
  int status = 0;
  ::kill(pid_, signal);
  ::waitpid(pid_, &status, 0);
  // A later call, the destructor's included, then returns at once instead of signalling a pid that
  // may have been reused.
  pid_ = -1;
  // The local server follows the marker within seconds.
  if (options_.local_server) WaitFor([&] { return !ServerListening(); }, 30s);
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

bool WorldClient::Start() {
  if (display_->name().empty()) return false;
  if (options_.uid != 0) {
    // His folder, cards added since included; the display's files stay ours.
    fs::create_directories(dir_ / "home");
    bool owned = ::lchown(dir_.c_str(), options_.uid, options_.uid) == 0;
    // The walk does not follow directory links and lchown changes a link itself, so the shipped
    // resources and cards behind the links keep their owner.
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      if (entry.path().parent_path() == dir_ / "fb") continue;
      owned = owned && ::lchown(entry.path().c_str(), options_.uid, options_.uid) == 0;
    }
    if (!owned) return false;
  }
  const bool shared = !options_.shared_tmp.empty();
  pid_ = StartClientProcess(dir_, display_->name(), shared ? fs::path() : dir_ / "runtime",
                            options_.uid, options_.shared_tmp);
  // The hang guards allow for key generation on a loaded machine.
  if (!WaitFor([&] { return TitleShown(display_->Grab()); }, 90s)) return false;
  return !options_.local_server || WaitFor([&] { return ServerListening(); }, 90s);
}

bool WorldClient::EnterWorld() {
  // Held across frames: a press and release inside one frame is not seen.
  auto press_return = [&] {
    Key("keydown Return");
    std::this_thread::sleep_for(200ms);
    Key("keyup Return");
  };
  press_return();
  if (!WaitFor([&] { return ClientLog().find("Start encrypted session") != std::string::npos; },
               90s)) {
    return false;
  }
  // The world begins walking; Enter gives the chat box the keys.
  press_return();
  return WaitFor([&] { return CaretShown(display_->Grab()); }, 60s);
}

void WorldClient::LeaveChatBox() {
  Key("keydown Escape");
  std::this_thread::sleep_for(200ms);
  Key("keyup Escape");
}

void WorldClient::Press(const std::string& key) {
  // One xdotool run, so the hold is 100 ms however slowly programs start:
  // the menu repeats a key held past 20 frames. A press shorter than a
  // frame is still seen: the kit keeps presses until the frame reads them.
  display_->XdoTool("search --name Quillane windowfocus --sync keydown " + key + " sleep 0.1 keyup " +
                    key);
  std::this_thread::sleep_for(200ms);
}

bool WorldClient::OpenMenu() {
  Press("Escape");
  if (!WaitFor([&] { return !CaretShown(display_->Grab()); }, 30s)) return false;
  constexpr Rgb kSelected{40, 90, 160};
  const auto shown = [&] {
    return display_->Grab().CountOther(180, 150, 620, 450, kSelected) < 440 * 300 - 300;
  };
  // An Escape inside one slow frame may be missed: pressed again only when
  // no menu came.
  for (int i = 0; i < 3; ++i) {
    Press("Escape");
    if (WaitFor(shown, 10s)) return true;
  }
  return false;
}

void WorldClient::Key(const std::string& arguments) {
  // The search prints one window id per line and the first is used. The focus is moved with
  // --sync, which waits for the change, before the key is sent.
  const std::string window = display_->XdoTool("search --name Quillane");
  display_->XdoTool("windowfocus --sync " + window.substr(0, window.find('\n')));
  display_->XdoTool(arguments);
}

void WorldClient::AddCard(const std::string& name, const std::string& script, bool with_shipped) {
  const fs::path cards = dir_ / "cards";
  // Only the first call finds the link. Writing through it would put the test's card into the run
  // folder, so a real folder takes its place; remove() deletes the link, not its target. On later
  // calls with_shipped has no effect.
  if (fs::is_symlink(cards)) {
    // A folder of its own, the shipped cards linked into it if wanted.
    const fs::path shipped = fs::read_symlink(cards);
    fs::remove(cards);
    fs::create_directory(cards);
    for (const auto& entry : fs::directory_iterator(shipped)) {
      if (!with_shipped) break;
      if (!entry.is_directory()) continue;
      fs::create_directory_symlink(entry.path(), cards / entry.path().filename());
    }
  }
  fs::create_directories(cards / name);
  std::ofstream(cards / name / "main.js")
      << "/***MetaData***\n{\"name\": \"" << name << "\"}\n***MetaData***/\n" << script;
}

std::string WorldClient::ClientLog() const { return ReadFile(dir_ / "qln_log.txt"); }

std::string WorldClient::ClientOutput() const { return ReadFile(dir_ / "client.out"); }

std::string WorldClient::Logs() const {
  return "client log:\n" + ClientLog() + "client stderr:\n" + ReadFile(dir_ / "client.err") +
         "client stdout:\n" + ClientOutput() +
         "server log:\n" + ReadFile(dir_ / "server" / "qln_log.txt");
}

// The server's pid is not kept here, so a listener of whichever process counts.
bool WorldClient::ServerListening() const { return PortListening(options_.port); }

void OneStartPoint(const WorldClient& client) {
  const fs::path resources = client.dir() / "resources";
  const fs::path run = fs::read_symlink(resources);
  fs::remove(resources);
  LinkAllBut(run, resources, "models");
  LinkAllBut(run / "models", resources / "models", "kerorin_town");
  const fs::path town = resources / "models" / "kerorin_town";
  LinkAllBut(run / "models" / "kerorin_town", town, "info.json");
  const std::string info = qln::test::ReadFile(run / "models" / "kerorin_town" / "info.json");
  std::ofstream(town / "info.json") << std::regex_replace(
      info, std::regex(R"("start_points": \[[^\]]*\])"),
      R"("start_points": [{"x": 0, "y": 0, "z": 0}])");
}


}  // namespace qln::test
