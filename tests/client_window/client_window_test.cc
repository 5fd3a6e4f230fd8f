// The real Client in a real window: start-up, the scenes, the connection to
// its local server, screenshots, where the keys go and shutdown.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/picture.h"
#include "tests/support/test_support.h"
#include "tests/support/world_clients.h"
#include "tests/support/xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qln::test::ReadFile;
using qln::test::WaitFor;

using qln::test::Rgb;
using Display = qln::test::XvfbDisplay;

constexpr Rgb kBackground{157, 212, 187};

class ClientWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* run = std::getenv("QLN_RUN_DIR");
    ASSERT_TRUE(run && fs::exists(fs::path(run) / "Client")) << "the Client is not built";
    run_ = run;
    root_ = temp_.path();
    client_dir_ = root_ / "client";
    fs::create_directories(client_dir_ / "server");
    fs::create_directories(root_ / "runtime");
    fs::create_directories(root_ / "fb");
    // A copy of the run folder; the big read-only parts are linked.
    fs::copy_file(run_ / "Client", client_dir_ / "Client");
    fs::create_directory_symlink(run_ / "resources", client_dir_ / "resources");
    fs::create_directory_symlink(run_ / "cards", client_dir_ / "cards");
    if (fs::exists(run_ / "server" / "Server")) {
      fs::copy_file(run_ / "server" / "Server", client_dir_ / "server" / "Server");
    }
    // Ports of its own, so tests can run side by side.
    port_ = qln::test::FreeTcpAndUdpPort();
    udp_port_ = qln::test::FreeUdpPort();
    std::ofstream(client_dir_ / "config.json")
        << "{\"port\": " << port_ << ", \"udp_port\": " << udp_port_ << "}";
    // Generous read limits: the handshake's first second sits near the
    // default per-session limit of 500 bytes per second.
    std::ofstream(client_dir_ / "server" / "config.json")
        << "{\"port\": " << port_
        << ", \"max_total_read_average\": 100000, \"max_session_read_average\": 50000}";
    display_ = std::make_unique<Display>(root_ / "fb");
    ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
  }

  void TearDown() override {
    if (client_ > 0) {
      ::kill(client_, SIGKILL);
      ::waitpid(client_, nullptr, 0);
    }
    display_.reset();
    // The local server follows the marker; give it the time it needs, then
    // make sure none is left behind.
    WaitFor([&] { return !ServerRunning(); }, 30s);
    if (const pid_t server = ServerPid(); server > 0) ::kill(server, SIGKILL);
  }

  void StartClient() {
    client_ = qln::test::StartClientProcess(client_dir_, display_->name(), root_ / "runtime");
  }

  // Exit status of the client, or -1000 when it did not end in time. Signal
  // 0 only waits.
  int StopClient(int signal) {
    if (signal) ::kill(client_, signal);
    int status = 0;
    const bool ended = WaitFor([&] { return ::waitpid(client_, &status, WNOHANG) == client_; }, 30s);
    client_ = -1;
    if (!ended) return -1000;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  // The local server's process: the one working in our server folder.
  pid_t ServerPid() const {
    std::error_code error;
    const fs::path folder = fs::weakly_canonical(client_dir_ / "server", error);
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_error;
      if (fs::read_symlink(entry.path() / "cwd", link_error) != folder) continue;
      const std::string stat = ReadFile(entry.path() / "stat");
      const auto close = stat.rfind(')');
      if (close != std::string::npos && stat.compare(close + 2, 1, "Z") != 0) return std::stoi(name);
    }
    return -1;
  }
  bool ServerRunning() const { return ServerPid() > 0; }

  // Listening on its port: past its start-up, marker test included.
  bool ServerListening() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return up;
  }

  bool TitleShown() const { return qln::test::TitleShown(display_->Grab()); }

  std::string ClientLog() const { return ReadFile(client_dir_ / "qln_log.txt"); }
  // Everything the client and its server wrote, for failure messages.
  std::string Logs() const {
    return "client log:\n" + ClientLog() + "client stderr:\n" +
           ReadFile(client_dir_ / "client.err") + "server log:\n" +
           ReadFile(client_dir_ / "server" / "qln_log.txt");
  }

  void Key(const std::string& key) {
    const std::string window = display_->XdoTool("search --name Quillane");
    display_->XdoTool("windowfocus --sync " + window.substr(0, window.find('\n')));
    display_->XdoTool(key);
  }

  qln::test::TempDir temp_;
  fs::path run_, root_, client_dir_;
  int port_ = 0;
  int udp_port_ = 0;
  std::unique_ptr<Display> display_;
  pid_t client_ = -1;
};

// Start-up to the world and back out, in one run: each client start costs
// seconds.
TEST_F(ClientWindowTest, LoadsTitlesConnectsScreenshotsAndSavesOnStop) {
  // The loading thread blocks on reading the account until we let it, so
  // the loading scene can be seen.
  ASSERT_EQ(::mkfifo((client_dir_ / "account.xml").c_str(), 0600), 0);
  StartClient();
  ASSERT_TRUE(WaitFor([&] { return !display_->XdoTool("search --name Quillane").empty(); }, 60s))
      << Logs();
  const std::string window = display_->XdoTool("search --name Quillane");
  EXPECT_EQ(display_->XdoTool("getwindowname " + window.substr(0, window.find('\n'))),
            "Quillane 0.3.3 Build 67\n");

  // The loading scene: the background once faded in, and the animation
  // centred over it when its image is there.
  ASSERT_TRUE(WaitFor([&] { return display_->Grab().Pixel(10, 10) == kBackground; }, 60s));
  std::this_thread::sleep_for(200ms);
  const auto loading = display_->Grab();
  if (fs::exists(run_ / "resources/images/loading.png")) {
    EXPECT_GT(loading.CountOther(327, 288, 472, 311, kBackground), 100);
  } else {
    std::cout << "resources/images/loading.png is missing: the animation is not checked\n";
  }
  EXPECT_EQ(loading.CountOther(0, 0, 800, 280, kBackground), 0);
  EXPECT_EQ(loading.CountOther(0, 320, 800, 600, kBackground), 0);

  {
    // Non-blocking: fails instead of hanging when no client reads.
    const int fifo = ::open((client_dir_ / "account.xml").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    // The reported UDP port is the one the socket uses.
    const std::string account = "<name>tester</name><udp_port>" + std::to_string(udp_port_) +
                                "</udp_port><host>typo.invalid</host>";
    EXPECT_EQ(::write(fifo, account.data(), account.size()), ssize_t(account.size()));
    ::close(fifo);
  }

  // The title: the product's name, under it the prompt and the account's
  // host in the field above the middle of the screen, the connect button
  // below it, the rest of the background untouched.
  ASSERT_TRUE(WaitFor([&] { return TitleShown(); }, 60s)) << Logs();
  const auto title = display_->Grab();
  EXPECT_GT(title.CountOther(300, 262, 500, 279, kBackground), 50);  // the prompt
  EXPECT_GT(title.CountOther(350, 324, 450, 356, kBackground), 1000);  // the button
  EXPECT_GT(title.CountOther(300, 180, 500, 240, kBackground), 300);  // "Quillane"
  EXPECT_EQ(title.CountOther(0, 0, 800, 170, kBackground), 0);
  EXPECT_EQ(title.CountOther(0, 170, 250, 240, kBackground), 0);
  EXPECT_EQ(title.CountOther(550, 170, 800, 240, kBackground), 0);
  EXPECT_EQ(title.CountOther(0, 320, 340, 550, kBackground), 0);
  EXPECT_EQ(title.CountOther(0, 360, 800, 550, kBackground), 0);
  // The own fingerprint in small print at the bottom left, as logged.
  EXPECT_GT(title.CountOther(0, 550, 800, 600, kBackground), 300);
  EXPECT_NE(ClientLog().find("INFO: Your key's fingerprint: "), std::string::npos);

  // The client connects once, when Return is pressed; its local server may
  // still be making its keys on a busy machine, as a person would wait.
  ASSERT_TRUE(WaitFor([&] { return ServerListening(); }, 60s)) << Logs();

  // Typing replaces the account's host in the field.
  Key("key --delay 30 --repeat 12 BackSpace");
  Key("type --delay 30 127.0.0.1");
  // Held across frames, as a person would; a press and release inside one
  // frame is never seen as held.
  Key("keydown Return");
  std::this_thread::sleep_for(200ms);
  Key("keyup Return");
  ASSERT_TRUE(WaitFor([&] { return ClientLog().find("Start encrypted session") != std::string::npos; },
                      60s))
      << Logs();
  // The account update (command 17) reaches the local server.
  EXPECT_TRUE(WaitFor(
      [&] { return ReadFile(client_dir_ / "server" / "qln_log.txt").find("0x00000011") !=
                   std::string::npos; },
      30s))
      << ReadFile(client_dir_ / "server" / "qln_log.txt");

  // The world begins walking: one picture per press of P, however long it
  // is held, named by date and time, each press a new file. Without the
  // folder the first press makes it.
  const fs::path shots = client_dir_ / "screenshot";
  fs::remove_all(shots);
  auto pictures = [&] {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(shots, error)) found.push_back(entry.path());
    return found;
  };
  auto press_p = [&](std::size_t before) {
    Key("keydown p");
    const bool saved = WaitFor([&] { return pictures().size() == before + 1; }, 30s);
    std::this_thread::sleep_for(1s);  // held: no second picture
    Key("keyup p");
    std::this_thread::sleep_for(300ms);
    return saved && pictures().size() == before + 1;
  };
  ASSERT_TRUE(press_p(0)) << ClientLog();
  ASSERT_TRUE(press_p(1)) << ClientLog();
  const auto saved = pictures();
  for (const fs::path& picture : saved) {
    EXPECT_TRUE(std::regex_match(picture.filename().string(),
                                 std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d(-\d+)?\.png)")))
        << picture;
    EXPECT_EQ(ReadFile(picture).substr(0, 4), "\x89PNG");
    EXPECT_NE(ClientLog().find("INFO: Screenshot saved: ./screenshot/" +
                               picture.filename().string()),
              std::string::npos)
        << ClientLog();
  }

  // Enter gives the chat box the keys: letters are text, so "up apple"
  // saves no picture, and W does not walk: the view stays put. After
  // Escape the same W walks and the view follows the character.
  // Pixels of the ground left and right of the character (whose idle motion
  // moves), below the sky and the boards at the top, above the chat log,
  // that differ between two grabs.
  auto changes = [](const qln::test::XvfbDisplay::Screen& a,
                    const qln::test::XvfbDisplay::Screen& b) {
    int changed = 0;
    for (int y = 150; y < 400; y += 3) {
      for (int x = 0; x < 650; x += 3) {
        if ((x < 240 || x >= 560) && !(a.Pixel(x, y) == b.Pixel(x, y))) ++changed;
      }
    }
    return changed;
  };
  // Over `frames` frames, counted by the chat box's caret.
  auto still_over = [&](int frames) {
    const auto before = display_->Grab();
    if (!qln::test::WaitFrames(*display_, frames)) return -1;
    return changes(before, display_->Grab());
  };
  Key("keydown Return");
  std::this_thread::sleep_for(200ms);
  Key("keyup Return");
  ASSERT_TRUE(WaitFor([&] { return qln::test::CaretShown(display_->Grab()); }, 60s));
  Key("type --delay 40 'up apple'");
  ASSERT_TRUE(qln::test::WaitFrames(*display_, 60));
  EXPECT_EQ(pictures().size(), 2u);
  // Sent whole, the space included; the field keeps the keys for the next line.
  Key("keydown Return");
  std::this_thread::sleep_for(200ms);
  Key("keyup Return");
  EXPECT_TRUE(WaitFor([&] { return ClientLog().find(R"("text":"up apple")") != std::string::npos; }, 60s))
      << ClientLog();
  // The camera eases into place after the start first.
  ASSERT_TRUE(WaitFor([&] { return still_over(10) == 0; }, 60s));
  Key("keydown w");
  EXPECT_EQ(still_over(10), 0);
  Key("keyup w");
  Key("keydown Escape");
  std::this_thread::sleep_for(150ms);
  Key("keyup Escape");
  const auto standing = display_->Grab();
  Key("keydown w");
  EXPECT_TRUE(WaitFor([&] { return changes(standing, display_->Grab()) > 300; }, 60s));
  Key("keyup w");

  fs::remove(client_dir_ / "account.xml");
  ASSERT_TRUE(ServerRunning());
  EXPECT_EQ(StopClient(SIGTERM), 0);
  const std::string account = ReadFile(client_dir_ / "account.xml");
  EXPECT_NE(account.find("<name>tester</name>"), std::string::npos) << account;
  EXPECT_NE(account.find("<host>127.0.0.1</host>"), std::string::npos) << account;
  EXPECT_EQ(ClientLog().find("ERROR"), std::string::npos) << ClientLog();
  // Its local server stops once the client is gone.
  EXPECT_TRUE(WaitFor([&] { return !ServerRunning(); }, 30s));
}

// A broken config.json, a second client in the same folder, then Ctrl+C at
// the title: a clean stop with status 0 and no world entered.
TEST_F(ClientWindowTest, SecondInstanceFailsAndInterruptStopsCleanly) {
  std::ofstream(client_dir_ / "config.json") << "{\"port\": ";  // defaults, one error line
  StartClient();
  ASSERT_TRUE(WaitFor([&] { return TitleShown(); }, 60s));
  // A server that finds no marker at its start runs on stand-alone: let it
  // get past that test before this client goes.
  ASSERT_TRUE(WaitFor([&] { return ServerListening(); }, 60s));
  const std::string log = ClientLog();
  EXPECT_NE(log.find("ERROR: Cannot read config.json"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), log.rfind("ERROR")) << log;

  // The second one writes the same log file, so that was read first.
  const pid_t first = client_;
  StartClient();
  EXPECT_EQ(StopClient(0), 255);  // exit code -1 at the kit's start
  client_ = first;
  EXPECT_EQ(::kill(first, 0), 0);
  EXPECT_TRUE(TitleShown());

  EXPECT_EQ(StopClient(SIGINT), 0);
  EXPECT_EQ(ClientLog().find("Starting a new session"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return !ServerRunning(); }, 30s));
}

}  // namespace
