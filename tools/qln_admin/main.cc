// qln-admin: the operator's commands for the server running in a folder,
// sent over its admin socket (network/admin_request.h). The server does the
// work and answers; this prints the answer.
//
// Exit status: 0 when done, 1 when no server runs there, it cannot be
// reached or the command failed (an unknown id, for example), 2 for a bad
// command line.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "network/admin_request.h"

namespace {

int Fail(const std::string& text) {
  std::cerr << "qln-admin: " << text << std::endl;
  return network::kAdminFailed;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = ".";
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (words.empty() && (argument == "--help" || argument == "-h")) {
      std::cout << network::kAdminUsage;
      return network::kAdminOk;
    }
    if (words.empty() && argument == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (words.empty() && argument.rfind("--dir=", 0) == 0) {
      dir = argument.substr(6);
    } else {
      words.push_back(argument);
    }
  }
  if (!network::IsAdminCommand(words) || dir.empty()) {
    std::cerr << network::kAdminUsage;
    return network::kAdminBadCommandLine;
  }

  // Relative to the folder, so a long folder name cannot overflow the
  // socket address.
  if (::chdir(dir.c_str()) != 0) return Fail("cannot enter " + dir + ": " + std::strerror(errno));
  const std::string where = dir + "/" + network::kAdminSocketName;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, network::kAdminSocketName, sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) {
      return Fail("no server is running in " + dir + " (nothing answers on " + where + ")");
    }
    if (errno == EACCES || errno == EPERM) {
      return Fail("not allowed to use " + where + ": run qln-admin as the server's user");
    }
    return Fail("cannot reach " + where + ": " + std::strerror(errno));
  }
  const timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  const std::string request = network::EncodeAdminRequest(words);
  for (size_t done = 0; done < request.size();) {
    const ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail("cannot send to " + where + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  std::string answer;
  char chunk[4096];
  while (true) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("no answer from " + where + ": " + std::strerror(errno));
    if (n == 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  if (answer.size() < 2 || answer[1] != '\n' || answer[0] < '0' || answer[0] > '2') {
    return Fail("the server in " + dir + " gave no answer");
  }
  const int status = answer[0] - '0';
  (status == network::kAdminOk ? std::cout : std::cerr) << answer.substr(2) << std::flush;
  return status;
}
