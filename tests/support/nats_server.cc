/*
 * Runs nats-server processes for tests, alone or as a cluster joined by routes, on loopback ports
 * and with the store and log in the server's own directory. Construction only picks ports and
 * routes; Start turns them into a command line, spawns the program and waits until it listens, and
 * Stop ends it. The free functions at the end build the settings through which fronts reach these
 * servers and share one world key.
 */
#include "tests/support/nats_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

NatsServer::NatsServer() : NatsServer(Routes{}) {
  if (!Program().empty()) Start();
}

// Starts nothing, so Cluster can build every server before the first one runs.
NatsServer::NatsServer(Routes routes) : port_(FreeTcpPort()), routes_(std::move(routes)) {}

NatsServer::~NatsServer() { Stop(); }

std::vector<std::unique_ptr<NatsServer>> NatsServer::Cluster(int count) {
  // All route ports are chosen first, because each server's peers name the others: of three, n2
  // gets the ports of n1 and n3.
  std::vector<std::uint16_t> route_ports;
  for (int i = 0; i < count; ++i) route_ports.push_back(FreeTcpPort());
  std::vector<std::unique_ptr<NatsServer>> servers;
  for (int i = 0; i < count; ++i) {
    Routes routes{"n" + std::to_string(i + 1), route_ports[i], {}};
    for (int j = 0; j < count; ++j) {
      if (j != i) routes.peers.push_back(route_ports[j]);
    }
    servers.emplace_back(new NatsServer(std::move(routes)));
  }
  // Each listens for clients at once and keeps dialling the routes of the
  // others until they are up.
  if (!Program().empty()) {
    for (auto& server : servers) server->Start();
  }
  return servers;
}

// A start after Stop uses the same port and store directory again. False if the spawn fails or
// nothing listens within 30 seconds.
bool NatsServer::Start() {
  if (running()) return true;
  const std::string program = Program();
  const std::string port = std::to_string(port_);
  const std::string store = (dir_.path() / "jetstream").string();
  const std::string log = (dir_.path() / "nats.log").string();
  std::vector<std::string> args = {program, "-js",  "-a",       "127.0.0.1", "-p",
                                   port,    "-sd",  store,      "-l",        log,
                                   "--user", kUser, "--pass",   kPassword};
  // Route port 0 means a server on its own, without cluster arguments.
  if (routes_.port != 0) {
    std::string peers;
    for (std::uint16_t peer : routes_.peers) {
      peers += (peers.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(peer);
    }
    args.insert(args.end(), {"-n", routes_.name, "--cluster_name", "qln", "--cluster",
                             "nats://127.0.0.1:" + std::to_string(routes_.port), "--routes", peers});
  }
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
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

// Waits for the process to exit, so its port and store are free on return.
void NatsServer::Stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string Urls(const std::vector<std::unique_ptr<NatsServer>>& servers) {
  std::string urls;
  for (const auto& server : servers) urls += (urls.empty() ? "" : ",") + server->url();
  return urls;
}

// Written on the first call, then the same file for the whole test process.
std::string WorldKeyFile() {
  static TempDir dir;
  static const std::string path = [] {
    const std::string file = (dir.path() / "world_key").string();
    std::ofstream(file, std::ios::binary) << std::string("0123456789abcdef0123456789abcdef-test");
    std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
    return file;
  }();
  return path;
}

// Members without braces, for the caller to splice into a JSON object; the url goes in unescaped.
std::string FrontSettings(const std::string& url) {
  return R"("nats_url": ")" + url + R"(", "world_key_file": ")" + WorldKeyFile() + R"(")";
}

}  // namespace qln::test
