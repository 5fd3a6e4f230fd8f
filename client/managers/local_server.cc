#include "client/managers/local_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <sstream>
#include <vector>

#include "client/base/language.h"
#include "network/local_server_report.h"
#include "network/logger.h"
#include "network/text.h"

extern char** environ;

namespace {

// The report pipe's number in the server.
constexpr int kReportFd = 3;

}  // namespace

LocalServer::LocalServer(const std::string& address) : address_(address) {
  std::error_code error;
  const std::filesystem::path here = std::filesystem::current_path(error);
  try {
    try {
      marker_.emplace(LocalServerMarker::Create());
    } catch (const std::system_error& e) {
      // Held: another client of this user has its server running already.
      if (e.code().value() == EWOULDBLOCK) throw;
      // Any other trouble with the shared place: the user still plays on a
      // server of his own, watching a marker in this client's folder.
      Logger::Error("Cannot create the local server marker, using one in this folder: %s",
                    e.what());
      marker_.emplace(LocalServerMarker::Create((here / kLocalServerMarkerName).string()));
    }
  } catch (const std::exception& e) {
    Logger::Error("Cannot create the local server marker, not starting a server: %s", e.what());
    return;
  }
  Spawn();
}

LocalServer::~LocalServer() {
  Close();
  StopReading();
  // Reaped, so a server that ended is no zombie of ours.
  if (server_pid_ > 0) ::waitpid(server_pid_, nullptr, WNOHANG);
}

void LocalServer::Close() { marker_.reset(); }

void LocalServer::Spawn() {
  std::error_code error;
  const std::filesystem::path here = std::filesystem::current_path(error);
  const std::filesystem::path directory = here / "server";
  const std::string program = (directory / "Server").string();
  Logger::Info("Starting Server...");
  listening_port_.reset();

  // The report pipe: its write end becomes the server's descriptor 3.
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) report[0] = report[1] = -1;
  if (report[1] >= 0 && report[1] < 4) {
    const int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, 4);
    ::close(report[1]);
    report[1] = moved;
  }
  if (report[1] < 0 && report[0] >= 0) {
    ::close(report[0]);
    report[0] = -1;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // No console to show: the server keeps its own qln_log.txt.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (report[1] >= 0) posix_spawn_file_actions_adddup2(&actions, report[1], kReportFd);
  // Nothing else of ours is inherited: the window's connection and our log
  // file stay with the client.
  posix_spawn_file_actions_addclosefrom_np(&actions, kReportFd + 1);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group: a Ctrl+C meant for the client does not reach the
  // server, which goes when the marker does.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  // Our environment, with the marker named (the server watches only that
  // one), the address to listen on and the report's descriptor.
  std::vector<std::string> ours = {
      std::string(kLocalServerMarkerVariable) + "=" + marker_->path(),
      std::string(kLocalServerAddressVariable) + "=" + address_};
  if (report[1] >= 0) {
    ours.push_back(std::string(kLocalServerReportVariable) + "=" + std::to_string(kReportFd));
  }
  if (any_port_) ours.push_back(std::string(kLocalServerPortVariable) + "=0");
  std::vector<char*> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    const bool replaced = std::any_of(ours.begin(), ours.end(), [&](const std::string& own) {
      return text.substr(0, text.find('=') + 1) == own.substr(0, own.find('=') + 1);
    });
    if (!replaced) environment.push_back(*entry);
  }
  for (std::string& own : ours) environment.push_back(own.data());
  environment.push_back(nullptr);

  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const bool spawned =
      posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environment.data()) == 0;
  if (spawned) server_pid_ = pid;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (report[1] >= 0) ::close(report[1]);
  StopReading();
  if (spawned && report[0] >= 0) {
    ::fcntl(report[0], F_SETFL, O_NONBLOCK);
    report_fd_ = report[0];
    report_.clear();
  } else if (report[0] >= 0) {
    ::close(report[0]);
  }
}

void LocalServer::StopReading() {
  if (report_fd_ >= 0) ::close(report_fd_);
  report_fd_ = -1;
}

void LocalServer::ReadReport() {
  char buffer[512];
  for (;;) {
    const ssize_t got = ::read(report_fd_, buffer, sizeof buffer);
    if (got > 0) {
      report_.append(buffer, static_cast<std::size_t>(got));
      if (report_.size() > 4096) break;
      continue;
    }
    // Nothing yet, or the server (an older one, say) closed it unsaid.
    if (got < 0 && errno == EAGAIN) return;
    break;
  }
  StopReading();
  const std::string line = report_.substr(0, report_.find('\n'));
  std::istringstream words(line);
  std::string outcome;
  unsigned port = 0;
  words >> outcome >> port;
  if (outcome == "listening" && port > 0 && port <= 65535) {
    listening_port_ = static_cast<std::uint16_t>(port);
  }
  // Port 0 fails only when it was asked for: the free port's UDP twin was
  // taken. It is then tried again at the next check, on another free port.
  if (outcome != "failed" || (port == 0 && !any_port_) || port > 65535) {
    blocked_port_.reset();
    return;
  }
  std::string cause;
  std::getline(words >> std::ws, cause);
  blocked_port_ = static_cast<std::uint16_t>(port);
  blocked_cause_ = cause;
  next_check_ = std::chrono::steady_clock::now() + kPortCheck;
  Logger::Error("The local server cannot listen on %s:%d (%s); starting it again once the port "
                "is free",
                address_, port, LogText(cause, 200));
  if (server_pid_ > 0) ::waitpid(server_pid_, nullptr, 0);
  server_pid_ = -1;
}

namespace {

// Binds the port as the server would (address reuse on), and lets it go.
bool PortFree(const std::string& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  const bool free = ::inet_pton(AF_INET, address.c_str(), &where.sin_addr) == 1 &&
                    ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
  ::close(fd);
  return free;
}

}  // namespace

void LocalServer::Update() {
  if (report_fd_ >= 0) ReadReport();
  if (!blocked_port_ || !marker_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_check_) return;
  next_check_ = now + kPortCheck;
  if (!PortFree(address_, *blocked_port_)) return;
  Logger::Info("Port %d is free again", *blocked_port_);
  blocked_port_.reset();
  Spawn();
}

void LocalServer::UseAnotherPort() {
  if (!blocked_port_ || !marker_) return;
  Logger::Info("Starting the local server on another port");
  blocked_port_.reset();
  any_port_ = true;
  Spawn();
}

std::string LocalServer::ConnectAddress() const {
  return address_ == "0.0.0.0" ? "127.0.0.1" : address_;
}

std::wstring LocalServer::StatusLine() const {
  if (!blocked_port_) return L"";
  // The cause is the system's, as the server logged it.
  return Tr("The local server cannot listen on %s; it starts again once the port is free",
            Utf8ToWide(address_ + ":" + std::to_string(*blocked_port_) + " (" +
                       WithoutControls(blocked_cause_) + ")"));
}
