// A real client whose local server finds its port taken by another program:
// the status line in the world says so, and once the port is free the
// client starts its server again and connects to it; or, at the press of
// the line's button, at once on another port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/test_support.h"
#include "tests/support/world_clients.h"

namespace {

using namespace std::chrono_literals;
using qln::test::WaitFor;
using qln::test::WorldClient;

// A program listening on 127.0.0.1:port; not inherited by the client, or
// it would hold the port itself.
int TakePort(std::uint16_t port) {
  const int taker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(taker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(taker, 1), 0);
  return taker;
}

TEST(TakenPortTest, TheStatusLineSaysWhyAndTheServerStartsOnceThePortIsFree) {
  qln::test::TempDir dir;
  const std::uint16_t port = qln::test::FreeTcpAndUdpPort();
  const int taker = TakePort(port);

  WorldClient alice(dir.path() / "alice", {"alice", "char:Velloa", port, true});
  // The title shows; "listening" is the taker's socket.
  ASSERT_TRUE(alice.Start()) << alice.Logs();
  alice.Press("Return");
  const std::string said = "The local server cannot listen on 127.0.0.1:" + std::to_string(port) +
                           " (bind: Address already in use)";
  ASSERT_TRUE(WaitFor([&] { return alice.ClientLog().find(said) != std::string::npos; }, 60s))
      << alice.Logs();
  // On the screen: the status line at the top in the middle, white on black.
  EXPECT_TRUE(WaitFor([&] {
    const auto screen = alice.display().Grab();
    return screen.CountOther(160, 8, 640, 32, {0, 0, 0}) > 200 &&
           screen.CountDark(160, 8, 640, 32) > 2000;
  }, 30s));

  ::close(taker);
  EXPECT_TRUE(WaitFor([&] {
    return alice.ClientLog().find("Start encrypted session") != std::string::npos;
  }, 90s)) << alice.Logs();
}

TEST(TakenPortTest, AnotherPortAtTheButtonIsUsedForThisSessionOnly) {
  qln::test::TempDir dir;
  const std::uint16_t port = qln::test::FreeTcpAndUdpPort();
  const int taker = TakePort(port);
  WorldClient alice(dir.path() / "alice", {"alice", "char:Velloa", port, true});
  ASSERT_TRUE(alice.Start()) << alice.Logs();
  // The title shows; "listening" is the taker's socket.
  alice.Press("Return");
  std::optional<std::pair<int, int>> button;
  ASSERT_TRUE(WaitFor([&] {
    return (button = qln::test::StatusLineButton(alice.display().Grab())).has_value();
  }, 60s)) << alice.Logs();
  alice.Key("mousemove " + std::to_string(button->first) + " " + std::to_string(button->second) +
            " mousedown 1");
  std::this_thread::sleep_for(200ms);
  alice.Key("mouseup 1");
  // The port is still taken: the new server listens elsewhere, and the
  // client is in the world there.
  std::string server_log;
  ASSERT_TRUE(WaitFor([&] {
    server_log = qln::test::ReadFile(alice.dir() / "server" / "qln_log.txt");
    return server_log.find("Listening on 127.0.0.1:") != std::string::npos;
  }, 60s)) << alice.Logs();
  EXPECT_EQ(server_log.find("Listening on 127.0.0.1:" + std::to_string(port) + "\n"),
            std::string::npos);
  EXPECT_TRUE(WaitFor([&] {
    return alice.ClientLog().find("Start encrypted session") != std::string::npos;
  }, 90s)) << alice.Logs();
  EXPECT_TRUE(WaitFor([&] {
    return !qln::test::StatusLineButton(alice.display().Grab()).has_value();
  }, 30s));
  // Not saved: the account keeps the address as typed, so the next start
  // tries the configured port again. (Free first: Kill waits for the port.)
  ::close(taker);
  EXPECT_EQ(alice.Kill(SIGTERM), -1);
  const std::string account = qln::test::ReadFile(alice.dir() / "account.xml");
  EXPECT_NE(account.find("127.0.0.1"), std::string::npos) << account;
  EXPECT_EQ(account.find("127.0.0.1:"), std::string::npos) << account;
}

}  // namespace
