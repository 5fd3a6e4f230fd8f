#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <regex>
#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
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

// The start of the kernel's own range for ports bound to 0 and for the
// local end of every outgoing connection (32768 unless set otherwise).
int EphemeralStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  return in >> low ? low : 32768;
}

// A lock of this process on `port`, shared by every test process of the
// machine that picks ports here; kept until the process ends.
bool Claim(std::uint16_t port) {
  static const std::filesystem::path dir = [] {
    auto path = std::filesystem::temp_directory_path() / "qln_test_ports";
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
    std::filesystem::permissions(path, std::filesystem::perms::all, ignored);
    return path;
  }();
  const auto file = dir / (std::to_string(port) + ".lock");
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the claim lasts as long as we do
}

}  // namespace

std::uint16_t FreeTcpPort() { return FreeTcpAndUdpPort(); }
std::uint16_t FreeUdpPort() { return FreeTcpAndUdpPort(); }

// A port taken from the kernel's own range could be handed to any other
// socket (another test's outgoing connection, say) before the program under
// test binds it, seconds later. Below that range the kernel hands out
// nothing, and the claim keeps parallel tests from picking the same port.
std::uint16_t FreeTcpAndUdpPort() {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  const int low = EphemeralStart();
  constexpr int kFirst = 10000;
  if (low - kFirst >= 1000) {
    std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> pick(kFirst, low - 1);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const auto port = static_cast<std::uint16_t>(pick(random));
      if (!Claim(port)) continue;
      if (Bind(SOCK_STREAM, port) == port && Bind(SOCK_DGRAM, port) == port) return port;
    }
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::uint16_t port = Bind(SOCK_STREAM, 0);
    if (port != 0 && Bind(SOCK_DGRAM, port) == port) return port;
  }
  throw std::runtime_error("no free port");
}

std::string WithoutLogTimes(const std::string& log) {
  static const std::regex kTime(R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
  return std::regex_replace(log, kTime, "$1");
}

int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::pair<std::string, std::string>> DocTableRows(const std::string& doc,
                                                              const std::string& heading) {
  std::istringstream text(ReadFile(SourceDir() / doc));
  std::vector<std::pair<std::string, std::string>> rows;
  bool inside = false;
  for (std::string line; std::getline(text, line);) {
    if (line == heading) {
      inside = true;
    } else if (inside && !line.empty() && line[0] == '#') {
      break;
    } else if (inside && line.rfind("| `", 0) == 0) {
      const auto key_end = line.find('`', 3);
      const auto second = line.find("| ", key_end);
      const auto second_end = second == std::string::npos ? second : line.find(" |", second + 2);
      rows.emplace_back(line.substr(3, key_end - 3),
                        second_end == std::string::npos
                            ? std::string()
                            : line.substr(second + 2, second_end - second - 2));
    }
  }
  return rows;
}

std::vector<std::string> DocTableKeys(const std::string& doc, const std::string& heading) {
  std::vector<std::string> keys;
  for (const auto& row : DocTableRows(doc, heading)) keys.push_back(row.first);
  return keys;
}

std::vector<std::string> JsonFileKeys(const std::filesystem::path& path) {
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(path.string(), tree);
  std::vector<std::string> keys;
  for (const auto& entry : tree) keys.push_back(entry.first);
  return keys;
}

bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int SpawnInDir(const char* program, const char* dir, char* const argv[], char* const env[],
               pid_t& pid) {
  pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, 1) < 0 || ::chdir(dir) != 0) ::_exit(127);
    ::execve(program, argv, env);
    ::_exit(127);
  }
  return 0;
}

namespace {

// "socket:[inode]" of every TCP socket (IPv4 or IPv6) in `state` ("0A":
// listening, "01": established) whose local end, or with `remote` whose
// other end, is on `port`.
std::set<std::string> Sockets(std::uint16_t port, const char* state, bool remote) {
  std::set<std::string> sockets;
  for (const char* name : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(name);
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote_end, now, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote_end >> now >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const std::string& end = remote ? remote_end : local;
      const auto colon = end.rfind(':');
      if (colon == std::string::npos || now != state || inode.empty()) continue;
      if (std::strtoul(end.c_str() + colon + 1, nullptr, 16) == port) {
        sockets.insert("socket:[" + inode + "]");
      }
    }
  }
  return sockets;
}

// Whether process `pid` holds one of `sockets`.
bool HoldsOneOf(pid_t pid, const std::set<std::string>& sockets) {
  if (sockets.empty()) return false;
  std::error_code error;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  // The process may end meanwhile: every step takes an error code.
  for (std::filesystem::directory_iterator it(fds, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code link_error;
    const auto target = std::filesystem::read_symlink(it->path(), link_error);
    if (!link_error && sockets.count(target.string())) return true;
  }
  return false;
}

}  // namespace

bool ListeningBy(pid_t pid, std::uint16_t port) {
  return HoldsOneOf(pid, Sockets(port, "0A", false));
}

bool ConnectedTo(pid_t pid, std::uint16_t port) {
  return HoldsOneOf(pid, Sockets(port, "01", true));
}

bool PortListening(std::uint16_t port) { return !Sockets(port, "0A", false).empty(); }

std::string Incompressible(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(size, ' ');
  for (char& c : text) c = static_cast<char>('a' + random() % 26);
  return text;
}

}  // namespace qln::test
