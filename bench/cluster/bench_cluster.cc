// One world on 1, 2 and 4 fronts against one server alone: qln-bot's users
// spread over the fronts, walking (a position every half second) and chatting
// every 5 s for 10 s; chat copies delivered a second, latency p50 and p99,
// users dropped and messages missing. And 1,000 users with interest_radius
// on against off; and 1,000, 4,000 and 10,000 users on 1, 4 and 8 fronts with
// interest_radius 100 and four position rings, with the machine's load, the
// bots' CPU and the fronts' CPU (cores). And what each client of the
// densest cell (500 users within one radius) gets of positions.
// Each run starts a fresh nats-server and fresh servers. Every user comes
// from an address of its own (qln-bot's default against 127.0.0.1), so the
// limits per address stay at their defaults.
#include <signal.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <boost/asio/ip/address_v4.hpp>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/logger.h"
#include "tests/support/nats_server.h"
#include "tests/support/test_support.h"
#include "tools/qln_bot/bot_accounts.h"
#include "tools/qln_bot/load_run.h"

extern char** environ;

namespace {

const bool kQuietLog = (Logger::UseFileOnly("bench_cluster_log.txt"), true);

// A server at its defaults but for the read budget, which would turn away
// most of 1,000 users, and the time a handshake may take while 1,000 bots
// log in at once; a front of the world "bench" when `nats_url` is set.
class Front {
 public:
  Front(const std::string& nats_url, int interest_radius, int rings = -1)
      : port_(qln::test::FreeTcpAndUdpPort()) {
    std::ofstream config(dir_.path() / "config.json");
    config << R"({"port": )" << port_
           << R"(, "max_total_read_average": 2000000000, "max_session_read_average": 1000000000,
              "handshake_timeout": 300)";
    if (rings >= 0) {
      config << R"(, "interest_radius": )" << interest_radius << R"(, "position_rings": )"
             << rings;
    }
    if (!nats_url.empty()) {
      config << ", " << qln::test::FrontSettings(nats_url)
             << R"(, "world_name": "bench", "interest_radius": )" << interest_radius
             << R"(, "position_rings": )" << (interest_radius > 0 ? 4 : 0);
    }
    config << "}";
    config.close();
    const std::string dir = dir_.path().string();
    char* argv[] = {const_cast<char*>(QLN_SERVER_PROGRAM), nullptr};
    if (qln::test::SpawnInDir(QLN_SERVER_PROGRAM, dir.c_str(), argv, environ, pid_) != 0 ||
        !qln::test::WaitFor([this] { return qln::test::ListeningBy(pid_, port_); })) {
      throw std::runtime_error("cannot start " QLN_SERVER_PROGRAM);
    }
    if (!nats_url.empty() && !qln::test::WaitFor([this] {
          return qln::test::ReadFile(dir_.path() / "qln_log.txt").find("Joined world") !=
                 std::string::npos;
        })) {
      throw std::runtime_error("a front did not join its world");
    }
  }
  ~Front() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Stops the server; the bytes a second one user got in its last Load line.
  double BytesOutPerUser() {
    Stop();
    const std::string log = qln::test::ReadFile(dir_.path() / "qln_log.txt");
    const std::string tail = " bytes/s out";
    const auto end = log.rfind(tail);
    if (end == std::string::npos) return -1;
    const auto start = log.rfind(' ', end - 1);
    return std::stod(log.substr(start + 1, end - start - 1));
  }
  std::uint16_t port() const { return port_; }
  // CPU seconds the front has used.
  double CpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // Fields after the command name's closing parenthesis; utime, stime are 14, 15.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  qln::test::TempDir dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// range(0): fronts (0: one server alone, no NATS); range(1): users;
// range(2): interest_radius.
void BM_World(benchmark::State& state) {
  const int fronts = static_cast<int>(state.range(0));
  const int users = static_cast<int>(state.range(1));
  const int radius = static_cast<int>(state.range(2));
  static std::atomic<bool> never{false};
  LoadBotAccounts(QLN_BENCH_KEYS, users, never, {});  // keys before any timing
  for (auto _ : state) {
    std::unique_ptr<qln::test::NatsServer> nats;
    if (fronts > 0) {
      if (qln::test::NatsServer::Program().empty()) {
        state.SkipWithError("nats-server is not installed");
        return;
      }
      nats = std::make_unique<qln::test::NatsServer>();
    }
    std::vector<std::unique_ptr<Front>> servers;
    for (int i = 0; i < std::max(1, fronts); ++i) {
      servers.push_back(std::make_unique<Front>(nats ? nats->url() : "", radius));
    }
    BotOptions options;
    options.users = users;
    options.duration = 10;
    options.chat_every = 5;
    options.keys = QLN_BENCH_KEYS;
    options.ramp = users > 1000 ? 1000 : 0;
    // Every run's servers make new keys, and ports come round again.
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path(options.keys) / "known_servers.txt", ignored);
    for (const auto& server : servers) options.hosts.emplace_back("127.0.0.1", server->port());
    std::vector<double> cpu_before;
    for (const auto& server : servers) cpu_before.push_back(server->CpuSeconds());
    const auto started = std::chrono::steady_clock::now();
    LoadRun run(options);
    const BotReport report = run.Run(never, [](const std::string&) {});
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    double front_max = 0, front_sum = 0;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      const double cores = (servers[i]->CpuSeconds() - cpu_before[i]) / wall;
      front_max = std::max(front_max, cores);
      front_sum += cores;
    }
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    // A run that dropped users or lost messages still gives its figures:
    // where one server gives up is part of the answer. With interest on,
    // users far apart never see each other's positions, which is the point.
    state.SetIterationTime(std::max(report.seconds, 0.001));
    state.counters["dropped"] = users - report.logged_in;
    state.counters["missing"] = static_cast<double>(report.missing);
    state.counters["unseen_pairs"] = static_cast<double>(report.positions_unseen);
    state.counters["delivered_per_s"] = report.delivered / report.seconds;
    state.counters["positions_per_s"] = report.positions_per_second;
    state.counters["p50_ms"] = report.latency_p50_ms;
    state.counters["p99_ms"] = report.latency_p99_ms;
    state.counters["login_s"] = report.login_seconds;
    state.counters["position_p99_ms"] = report.steady.position_ms[2];
    state.counters["bot_cores"] = report.steady.bot_cores;
    state.counters["front_cores_max"] = front_max;
    state.counters["front_cores_sum"] = front_sum;
    state.counters["load"] = load;
  }
}
BENCHMARK(BM_World)
    ->ArgNames({"fronts", "users", "radius"})
    ->ArgsProduct({{0, 1, 2, 4}, {200, 400, 1000}, {0}})
    ->ArgsProduct({{1, 4, 8}, {1000, 4000, 10000}, {100}})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// The densest cell: 500 users walking within one interest radius (100) of
// each other on one server, no chat; range(0): position rings (0: off).
// What each client gets of positions: a second, and bytes a second from the
// server's Load line (its frames, command 28 for the bots, as sealed).
void BM_DenseCell(benchmark::State& state) {
  constexpr int kUsers = 500;
  const int rings = static_cast<int>(state.range(0));
  static std::atomic<bool> never{false};
  LoadBotAccounts(QLN_BENCH_KEYS, kUsers, never, {});
  for (auto _ : state) {
    Front server("", 100, rings);
    BotOptions options;
    options.users = kUsers;
    options.duration = 10;
    options.chat_every = 0;
    options.area = 30;  // everyone within 85 units of everyone
    options.keys = QLN_BENCH_KEYS;
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path(options.keys) / "known_servers.txt", ignored);
    options.hosts.emplace_back("127.0.0.1", server.port());
    LoadRun run(options);
    const BotReport report = run.Run(never, [](const std::string&) {});
    state.SetIterationTime(std::max(report.seconds, 0.001));
    state.counters["dropped"] = kUsers - report.logged_in;
    state.counters["positions_per_client_s"] = report.positions_per_second / kUsers;
    state.counters["bytes_per_client_s"] = server.BytesOutPerUser();
    state.counters["position_p99_ms"] = report.steady.position_ms[2];
  }
}
BENCHMARK(BM_DenseCell)
    ->ArgNames({"rings"})
    ->Arg(0)
    ->Arg(4)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
