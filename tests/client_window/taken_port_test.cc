// A real client whose local server finds its port taken by another program:
// the status line in the world says so, and once the port is free the
// client starts its server again and connects to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/test_support.h"
#include "tests/support/world_clients.h"

namespace {

using namespace std::chrono_literals;
using qln::test::WaitFor;
using qln::test::WorldClient;

TEST(TakenPortTest, TheStatusLineSaysWhyAndTheServerStartsOnceThePortIsFree) {
  qln::test::TempDir dir;
  const std::uint16_t port = qln::test::FreeTcpAndUdpPort();
  // Not inherited by the client, or it would hold the port itself.
  const int taker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taker, 1), 0);

  WorldClient alice(dir.path() / "alice", {"alice", "char:Velloa", port, true});
  // The title shows; "listening" is the taker's socket.
  ASSERT_TRUE(alice.Start()) << alice.Logs();
  alice.Key("keydown Return");
  std::this_thread::sleep_for(200ms);
  alice.Key("keyup Return");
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

}  // namespace
