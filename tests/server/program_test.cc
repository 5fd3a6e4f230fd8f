// The Server program as a whole: start-up, stand-alone mode, the local-server
// marker, signals and a taken port.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "network/header.h"
#include "server/net/client_watcher.h"
#include "network/local_server_marker.h"
#include "tests/server/harness.h"

namespace qln::test {
namespace {

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(ServerProgram, SignalsStopTheLoopCleanly) {
  for (int signal : {SIGINT, SIGTERM}) {
    ServerProcess server;
    ASSERT_TRUE(server.WaitForLog("INFO: Stand-alone Mode\n"));
    TestClient client(server.port(), 0);
    client.ReceiveHeader(network::ServerReadLimit);  // the loop is running
    server.Signal(signal);
    EXPECT_EQ(server.WaitExit(), 0) << signal;
    EXPECT_TRUE(EndsWith(server.Log(), "INFO: Stop Server\n")) << server.Log();
  }
}

TEST(ServerProgram, RunsWithoutConfigOnTheDefaultPort) {
  if (PortListening(39390)) GTEST_SKIP() << "port 39390 is taken on this machine";
  ServerProcess server("", 39390, false);
  WaitFor([&] { return !server.running() || server.listening(); }, 30s);
  // Another program (a local server of a client test) may take it meanwhile.
  if (!server.running() && server.Log().find("Address already in use") != std::string::npos) {
    GTEST_SKIP() << "port 39390 was taken while the server started";
  }
  ASSERT_TRUE(server.listening()) << server.Log();
  TestClient client(39390, 0);
  client.ReceiveHeader(network::ServerRequestFingerprint);
}

TEST(ServerProgram, AFatalSignalIsReportedInTheLogAndKillsTheServer) {
  ServerProcess server;
  TestClient client(server.port(), 0);
  client.ReceiveHeader(network::ServerReadLimit);  // the loop is running
  server.Signal(SIGSEGV);
  EXPECT_EQ(server.WaitExit(), 128 + SIGSEGV);
  const std::string log = server.Log();
  const auto report = log.find("\nERROR: Fatal signal 11\n");
  ASSERT_NE(report, std::string::npos) << log;
  // A backtrace of the program's own frames follows.
  EXPECT_NE(log.find("Server(", report), std::string::npos) << log;
}

TEST(ServerProgram, SecondServerOnTheSamePortLogsTheBindErrorAndFails) {
  ServerProcess first;
  ServerProcess second(R"({"port": %PORT%})", first.port(), false);
  EXPECT_EQ(second.WaitExit(), 1);
  const std::string log = second.Log();
  EXPECT_NE(log.find("\nERROR: bind"), std::string::npos) << log;
  EXPECT_TRUE(EndsWith(log, "INFO: Stop Server\n")) << log;
  EXPECT_TRUE(first.running());
}

// Names the marker to the servers this process starts, as the client does.
class NamedMarker {
 public:
  explicit NamedMarker(const std::string& path) {
    ::setenv(kLocalServerMarkerVariable, path.c_str(), 1);
  }
  ~NamedMarker() { ::unsetenv(kLocalServerMarkerVariable); }
};

// A process that holds the marker as a running client does, until killed
// (or until the test process ends); -1 when it never got it.
pid_t HoldMarkerInAChild() {
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    LocalServerMarker held = LocalServerMarker::Create();
    ::pause();
    ::_exit(0);
  }
  if (holder < 0 || !WaitFor([] { return LocalServerMarkerExists(); })) return -1;
  return holder;
}

TEST(ServerProgram, StopsOnceTheClientsMarkerIsGone) {
  TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  auto marker = std::make_unique<LocalServerMarker>(LocalServerMarker::Create());
  NamedMarker named(marker->path());
  ServerProcess server(R"({"port": %PORT%})", 0, true, runtime.path());
  TestClient client(server.port(), 0);
  client.ReceiveHeader(network::ServerRequestFingerprint);  // past the marker test
  EXPECT_EQ(server.Log().find("Stand-alone Mode"), std::string::npos);
  ASSERT_TRUE(server.running());
  marker.reset();  // the client ends
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(12)), 0);
  EXPECT_TRUE(EndsWith(server.Log(), "INFO: Stop Server\n")) << server.Log();
}

TEST(ServerProgram, StopsWhenTheClientDiesWhileItStartsUp) {
  TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  const pid_t holder = HoldMarkerInAChild();
  ASSERT_GT(holder, 0);
  NamedMarker named(LocalServerMarkerPath());
  // The configuration is read after the signing key: the client dies there.
  ServerProcess server(R"({"port": %PORT%})", 0, false, runtime.path(), true);
  ASSERT_TRUE(server.FeedConfig([&] {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_FALSE(LocalServerMarkerExists());
  }));
  // The watcher's first look, four seconds after start-up, finds it gone.
  EXPECT_EQ(server.WaitExit(std::chrono::seconds(12)), 0);
  EXPECT_EQ(server.Log().find("Stand-alone Mode"), std::string::npos) << server.Log();
}

TEST(ServerProgram, ServerStartedByHandIgnoresAClientsMarker) {
  TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  const pid_t holder = HoldMarkerInAChild();
  ASSERT_GT(holder, 0);
  // Same runtime directory as the running client, but nobody named a marker.
  ServerProcess server(R"({"port": %PORT%})", 0, true, runtime.path());
  EXPECT_TRUE(server.WaitForLog("INFO: Stand-alone Mode\n")) << server.Log();
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // Past the watcher's four-second poll: a watching server would be gone.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_TRUE(server.running());
  TestClient client(server.port(), 0);
  client.ReceiveHeader(network::ServerRequestFingerprint);
}

TEST(LocalServerMarker, ExistsExactlyWhileAProcessHoldsIt) {
  TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  EXPECT_FALSE(LocalServerMarkerExists());
  {
    LocalServerMarker marker = LocalServerMarker::Create();
    EXPECT_TRUE(LocalServerMarkerExists());
    EXPECT_THROW(LocalServerMarker::Create(), std::system_error);
  }
  EXPECT_FALSE(LocalServerMarkerExists());
  // A file left behind without a holder is no marker.
  std::ofstream(runtime.path() / "QLN_SERVER_WITH_CLIENT") << "";
  EXPECT_FALSE(LocalServerMarkerExists());

  // A holder killed outright releases it too.
  const pid_t child = ::fork();
  if (child == 0) {
    LocalServerMarker held = LocalServerMarker::Create();
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(WaitFor([] { return LocalServerMarkerExists(); }));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(LocalServerMarkerExists());
  LocalServerMarker again = LocalServerMarker::Create();  // a new client can take it
  EXPECT_TRUE(LocalServerMarkerExists());
}

TEST(ClientWatcher, CallsOnceWhenTheMarkerGoes) {
  TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  auto marker = std::make_unique<LocalServerMarker>(LocalServerMarker::Create());
  std::atomic<int> calls{0};
  ClientWatcher watcher(marker->path(), [&] { ++calls; }, std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls, 0);
  marker.reset();
  EXPECT_TRUE(WaitFor([&] { return calls == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qln::test
