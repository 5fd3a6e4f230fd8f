#include "client/managers/local_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qln::test::CountOf;
using qln::test::ReadFile;
using qln::test::WaitFor;

// Gone, or a zombie nobody has reaped yet.
bool ProcessEnded(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("qln_local_server_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // A marker of our own, apart from any other client on this machine.
    fs::create_directories(root_ / "runtime");
    ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
  }

  void TearDown() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (pid_t pid : servers_) {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
    fs::remove_all(root_);
  }

  // A client process in `dir` that holds a LocalServer until it is killed.
  // Returns the server's pid as the launcher reports it.
  pid_t StartClient(const fs::path& dir) {
    fs::create_directories(dir);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) ADD_FAILURE() << "pipe";
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      if (::chdir(dir.c_str()) != 0) ::_exit(1);
      LocalServer local_server;
      const pid_t server = local_server.server_pid();
      if (::write(pipe_fds[1], &server, sizeof server) != sizeof server) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(pipe_fds[1]);
    children_.push_back(child);
    pid_t server = -1;
    EXPECT_EQ(::read(pipe_fds[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
    ::close(pipe_fds[0]);
    servers_.push_back(server);
    return server;
  }

  void KillClient(pid_t child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::erase(children_, child);
  }

  static void WriteStubServer(const fs::path& dir) {
    fs::create_directories(dir / "server");
    // Records which descriptors it was given ("fd target" lines, read while
    // the shell's own output is not redirected) and where it runs. Each file
    // appears whole, "started" last, so the test never reads half of one.
    std::ofstream(dir / "server" / "Server")
        << "#!/bin/sh\n"
           "list=$(for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink $f)\"; done)\n"
           "echo \"$list\" > fds.tmp && mv fds.tmp fds\n"
           "echo \"$QLN_LOCAL_SERVER_MARKER\" > marker.tmp && mv marker.tmp marker\n"
           "pwd > started.tmp && mv started.tmp started\n"
           "exec sleep 60\n";
    fs::permissions(dir / "server" / "Server", fs::perms::owner_all);
  }

  fs::path root_;
  std::vector<pid_t> children_;
  std::vector<pid_t> servers_;
};

TEST_F(LocalServerTest, StartsTheServerInItsFolderAndHoldsTheMarkerForLife) {
  const fs::path dir = root_ / "client";
  WriteStubServer(dir);
  EXPECT_FALSE(LocalServerMarkerExists());
  const pid_t server = StartClient(dir);
  ASSERT_GT(server, 0);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / "server" / "started"); }, 30s));
  EXPECT_EQ(ReadFile(dir / "server" / "started"), fs::canonical(dir / "server").string() + "\n");
  EXPECT_TRUE(LocalServerMarkerExists());
  // The server is told which marker is its client's.
  EXPECT_EQ(ReadFile(dir / "server" / "marker"), LocalServerMarkerPath() + "\n");
  EXPECT_EQ(CountOf(ReadFile(dir / "qln_log.txt"), "INFO: Starting Server..."), 1);
  // The client's own files (here its log) stay with the client.
  const std::string fds = "\n" + ReadFile(dir / "server" / "fds");
  EXPECT_EQ(CountOf(fds, "qln_log.txt"), 0) << fds;
  EXPECT_EQ(CountOf(fds, "\n0 /dev/null\n"), 1) << fds;
  EXPECT_EQ(CountOf(fds, "\n1 /dev/null\n"), 1) << fds;

  // However the client ends, the marker goes with it; the server must not
  // have inherited it.
  KillClient(children_.back());
  EXPECT_TRUE(WaitFor([] { return !LocalServerMarkerExists(); }, 15s));
  EXPECT_FALSE(ProcessEnded(server));
}

TEST_F(LocalServerTest, MissingServerProgramIsSilent) {
  const fs::path dir = root_ / "client";
  EXPECT_EQ(StartClient(dir), -1);
  EXPECT_TRUE(LocalServerMarkerExists());
  const std::string log = ReadFile(dir / "qln_log.txt");
  EXPECT_EQ(CountOf(log, "INFO: Starting Server..."), 1);
  EXPECT_EQ(CountOf(log, "ERROR"), 0);
}

TEST_F(LocalServerTest, SecondClientStartsNoSecondServer) {
  WriteStubServer(root_ / "first");
  WriteStubServer(root_ / "second");
  ASSERT_GT(StartClient(root_ / "first"), 0);
  EXPECT_EQ(StartClient(root_ / "second"), -1);
  const std::string log = ReadFile(root_ / "second" / "qln_log.txt");
  EXPECT_EQ(CountOf(log, "ERROR: Cannot create the local server marker"), 1);
  EXPECT_EQ(CountOf(log, "Starting Server..."), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(root_ / "second" / "server" / "started"));
  // The first client's marker is untouched.
  KillClient(children_[1]);
  EXPECT_TRUE(LocalServerMarkerExists());
}

// No runtime directory: markers go to a shared folder like /tmp, where other
// users of the machine have theirs.
class SharedTmpTest : public LocalServerTest {
 protected:
  static constexpr uid_t kOtherUser = 4321;

  void SetUp() override {
    LocalServerTest::SetUp();
    shared_ = root_ / "tmp";
    fs::create_directories(shared_);
    fs::permissions(shared_, fs::perms::all | fs::perms::sticky_bit);
    ::unsetenv("XDG_RUNTIME_DIR");
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir) saved_tmpdir_ = tmpdir;
    ::setenv("TMPDIR", shared_.c_str(), 1);
  }

  void TearDown() override {
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    LocalServerTest::TearDown();
  }

  // A file of another user, held by a process of "his" as his client would.
  void HoldOthersMarker(const fs::path& path) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::fchown(fd, kOtherUser, kOtherUser) != 0 || ::flock(fd, LOCK_EX) != 0) {
        ::_exit(1);
      }
      if (::write(ready[1], "x", 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    children_.push_back(holder);
  }

  fs::path shared_;
  std::optional<std::string> saved_tmpdir_;
};

TEST_F(SharedTmpTest, AnotherUsersMarkerDoesNotBlockOurServer) {
  // His marker under the old shared name and under his own user id.
  HoldOthersMarker(shared_ / "QLN_SERVER_WITH_CLIENT");
  HoldOthersMarker(shared_ / ("QLN_SERVER_WITH_CLIENT." + std::to_string(kOtherUser)));
  const fs::path dir = root_ / "client";
  WriteStubServer(dir);
  EXPECT_EQ(LocalServerMarkerPath(),
            (shared_ / ("QLN_SERVER_WITH_CLIENT." + std::to_string(::geteuid()))).string());
  ASSERT_GT(StartClient(dir), 0);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / "server" / "started"); }, 30s));
  EXPECT_EQ(ReadFile(dir / "server" / "marker"), LocalServerMarkerPath() + "\n");
  EXPECT_EQ(fs::status(LocalServerMarkerPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(CountOf(ReadFile(dir / "qln_log.txt"), "ERROR"), 0);
  EXPECT_TRUE(LocalServerMarkerExists(shared_ / "QLN_SERVER_WITH_CLIENT"));
}

// A file under our own marker's name that someone else made: it is not
// used, and the server still starts, watching a marker in the client's folder.
TEST_F(SharedTmpTest, AMarkerFileOfAnotherOwnerIsRefusedAndTheServerStartsAnyway) {
  const std::string planted = LocalServerMarkerPath();
  {
    std::ofstream(planted) << "";
  }
  ASSERT_EQ(::chown(planted.c_str(), kOtherUser, kOtherUser), 0);
  const fs::path dir = root_ / "client";
  WriteStubServer(dir);
  ASSERT_GT(StartClient(dir), 0);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / "server" / "started"); }, 30s));
  const std::string own = (fs::canonical(dir) / "QLN_SERVER_WITH_CLIENT").string();
  EXPECT_EQ(ReadFile(dir / "server" / "marker"), own + "\n");
  EXPECT_TRUE(LocalServerMarkerExists(own));
  EXPECT_FALSE(LocalServerMarkerExists(planted));
  const std::string log = ReadFile(dir / "qln_log.txt");
  EXPECT_EQ(CountOf(log, "ERROR: Cannot create the local server marker, using one in this "
                         "folder: open " + planted + ": owned by another user"),
            1)
      << log;
  EXPECT_EQ(CountOf(log, "INFO: Starting Server..."), 1) << log;

  KillClient(children_.back());
  EXPECT_TRUE(WaitFor([&] { return !LocalServerMarkerExists(own); }, 15s));
}

TEST_F(LocalServerTest, RealServerStopsOnceTheClientIsGone) {
  const char* run_dir = std::getenv("QLN_RUN_DIR");
  if (!run_dir || !fs::exists(fs::path(run_dir) / "server" / "Server")) {
    GTEST_SKIP() << "the Server program is not built";
  }
  const fs::path dir = root_ / "client";
  fs::create_directories(dir / "server");
  fs::copy_file(fs::path(run_dir) / "server" / "Server", dir / "server" / "Server");
  auto listening = [](int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return up;
  };
  // A port found free may be taken by a parallel test before the server
  // binds it; the server then ends at once, and the next port is tried.
  pid_t server = -1;
  bool up = false;
  for (int attempt = 0; attempt < 5 && !up; ++attempt) {
    if (server > 0) KillClient(children_.back());
    const int port = qln::test::FreeTcpAndUdpPort();
    std::ofstream(dir / "server" / "config.json") << "{\"port\": " << port << "}";
    server = StartClient(dir);
    ASSERT_GT(server, 0);
    // Listening means it has passed the marker test at start-up.
    ASSERT_TRUE(WaitFor([&] { return listening(port) || ProcessEnded(server); }, 60s));
    up = !ProcessEnded(server);
  }
  ASSERT_TRUE(up) << ReadFile(dir / "server" / "qln_log.txt");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(ProcessEnded(server));
  EXPECT_EQ(CountOf(ReadFile(dir / "server" / "qln_log.txt"), "Stand-alone Mode"), 0);

  KillClient(children_.back());
  // The server polls every 4 seconds; this only guards against a hang.
  EXPECT_TRUE(WaitFor([&] { return ProcessEnded(server); }, 30s));
}

// The local server listens on loopback only, as its client says. A port
// another program holds is said with its cause, and the server is started
// again once the port is free.
TEST_F(LocalServerTest, ATakenPortIsSaidAndTheServerStartsOnceItIsFree) {
  const char* run_dir = std::getenv("QLN_RUN_DIR");
  if (!run_dir || !fs::exists(fs::path(run_dir) / "server" / "Server")) {
    GTEST_SKIP() << "the Server program is not built";
  }
  const fs::path dir = root_ / "client";
  fs::create_directories(dir / "server");
  fs::copy_file(fs::path(run_dir) / "server" / "Server", dir / "server" / "Server");
  const std::uint16_t port = qln::test::FreeTcpAndUdpPort();
  // A copied config.json that opens it to everyone does not count.
  std::ofstream(dir / "server" / "config.json")
      << "{\"port\": " << port << ", \"bind_address\": \"0.0.0.0\"}";
  const int taker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taker, 1), 0);

  const fs::path before = fs::current_path();
  fs::current_path(dir);
  {
    LocalServer local_server;
    EXPECT_EQ(local_server.address(), "127.0.0.1");
    const std::wstring taken = L"The local server cannot listen on 127.0.0.1:" +
                               std::to_wstring(port) +
                               L" (bind: Address already in use); it starts again once the port "
                               L"is free";
    EXPECT_TRUE(WaitFor([&] {
      local_server.Update();
      return local_server.StatusLine() == taken;
    }, 60s)) << ReadFile(dir / "server" / "qln_log.txt");
    EXPECT_EQ(local_server.server_pid(), -1);

    ::close(taker);
    EXPECT_TRUE(WaitFor([&] {
      local_server.Update();
      return local_server.server_pid() > 0 && qln::test::ListeningBy(local_server.server_pid(), port);
    }, 60s)) << ReadFile(dir / "server" / "qln_log.txt");
    servers_.push_back(local_server.server_pid());
    EXPECT_TRUE(WaitFor([&] {
      local_server.Update();
      return local_server.StatusLine().empty();
    }));
    EXPECT_NE(ReadFile(dir / "server" / "qln_log.txt")
                  .find("INFO: Listening on 127.0.0.1:" + std::to_string(port)),
              std::string::npos);
    // Bound to loopback only: /proc/net/tcp names 127.0.0.1 as 0100007F.
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X 00000000:0000 0A", port);
    char any[32];
    std::snprintf(any, sizeof any, "00000000:%04X 00000000:0000 0A", port);
    const std::string table = ReadFile("/proc/net/tcp");
    EXPECT_NE(table.find(local), std::string::npos);
    EXPECT_EQ(table.find(any), std::string::npos);
    const std::string log = ReadFile(dir / "qln_log.txt");
    EXPECT_EQ(CountOf(log, "INFO: Starting Server..."), 2) << log;
    EXPECT_EQ(CountOf(log, "Port " + std::to_string(port) + " is free again"), 1) << log;
  }
  fs::current_path(before);
}

}  // namespace
