#include "tests/support/nats_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

extern char** environ;

namespace qln::test {

std::string NatsServer::Program() {
  // Debian puts it in /usr/sbin, which a user's PATH may leave out.
  for (const char* path : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

NatsServer::NatsServer() : port_(FreeTcpPort()) {
  if (!Program().empty()) Start();
}

NatsServer::~NatsServer() { Stop(); }

bool NatsServer::Start() {
  if (running()) return true;
  const std::string program = Program();
  const std::string port = std::to_string(port_);
  const std::string store = (dir_.path() / "jetstream").string();
  const std::string log = (dir_.path() / "nats.log").string();
  std::vector<std::string> args = {program, "-js", "-a", "127.0.0.1", "-p", port, "-sd", store, "-l", log};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string dir = dir_.path().string();
  if (SpawnInDir(program.c_str(), dir.c_str(), argv.data(), environ, pid_) != 0) {
    pid_ = -1;
    return false;
  }
  return WaitFor([this] { return ListeningBy(pid_, port_); }, std::chrono::seconds(30));
}

void NatsServer::Stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace qln::test
