#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qln::test {

TempDir::TempDir(bool enter) : entered_(enter) {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0;; ++attempt) {
    auto candidate = base / ("qln_test_" + std::to_string(getpid()) + "_" +
                             std::to_string(random()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      break;
    }
    if (attempt > 100) throw std::runtime_error("cannot create a temporary directory");
  }
  if (entered_) {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (entered_) std::filesystem::current_path(previous_, ignored);
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// Binds port 0 (or `port`) of the given type on 127.0.0.1; returns the bound
// port, or 0 when the bind fails.
std::uint16_t Bind(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::uint16_t result = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      result = ntohs(address.sin_port);
    }
  }
  ::close(fd);
  return result;
}

}  // namespace

std::uint16_t FreeTcpPort() { return FreeTcpAndUdpPort(); }
std::uint16_t FreeUdpPort() { return FreeTcpAndUdpPort(); }

std::uint16_t FreeTcpAndUdpPort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::uint16_t port = Bind(SOCK_STREAM, 0);
    if (port != 0 && Bind(SOCK_DGRAM, port) == port) return port;
  }
  throw std::runtime_error("no free port");
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qln::test
