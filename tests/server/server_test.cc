// network::Server in-process, for what the program cannot show from outside.
#include "server/net/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <thread>
#include <vector>

#include "network/logger.h"
#include "tests/support/test_support.h"

namespace qln::test {
namespace {

TEST(ServerAccept, AnAcceptErrorIsLoggedAndTheAcceptArmedAgain) {
  TempDir dir(true);
  Logger::Info("opens qln_log.txt here while descriptors are still free");
  // Opened now: reading the log later needs no new descriptor.
  const int log = ::open("qln_log.txt", O_RDONLY);
  if (log < 0) GTEST_SKIP() << "the log file was opened elsewhere (tests run in one process)";

  // Port 0 would leave the UDP bind to the same number to chance.
  network::Server server(FreeTcpAndUdpPort());
  std::atomic<bool> running{false};
  boost::asio::post(server.io_context(), [&] { running = true; });
  std::thread loop([&] { server.Start([](network::Command, const auto&) {}); });
  struct Join {
    network::Server& server;
    std::thread& loop;
    ~Join() {
      server.Stop();
      loop.join();
    }
  } join{server, loop};
  ASSERT_TRUE(WaitFor([&] { return running.load(); }));  // first session prepared

  const auto log_text = [log] {
    std::string text(1 << 16, '\0');
    const ssize_t size = ::pread(log, text.data(), text.size(), 0);
    text.resize(size > 0 ? size : 0);
    return text;
  };

  // Use up every descriptor but one, which the client's socket then takes.
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit tight = saved;
  tight.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());
  filler.pop_back();

  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(server.port());
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const bool logged = WaitFor([&] {
    return log_text().find("ERROR: accept: Too many open files") != std::string::npos;
  });

  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(logged);

  // The connection waiting in the backlog is admitted after all: command 10.
  pollfd wait{client, POLLIN, 0};
  ASSERT_EQ(::poll(&wait, 1, 10000), 1);
  char first[2] = {};
  EXPECT_EQ(::recv(client, first, 2, 0), 2);
  EXPECT_EQ(std::string(first, 2), "\x0a~");
  ::close(client);
  ::close(log);
}

}  // namespace
}  // namespace qln::test
