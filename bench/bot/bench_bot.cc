// The real Server program under qln-bot's load: relay rate and latency with
// every user walking and chatting once a second, handshakes of users that
// arrive at once, and the server's resident memory per logged-in user. Each
// run starts a fresh server; the bots' keys are kept in the build tree.
#include <signal.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <boost/asio/ip/address_v4.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "network/logger.h"
#include "tests/support/test_support.h"
#include "tools/qln_bot/bot_accounts.h"
#include "tools/qln_bot/load_run.h"

extern char** environ;

namespace {

// The bots' network log stays off the benchmark's output.
const bool kQuietLog = (Logger::UseFileOnly("bench_bot_log.txt"), true);

// Limits that let every bot in from one address, whatever it sends.
constexpr char kRoomy[] =
    R"(, "max_total_read_average": 2000000000, "max_session_read_average": 1000000000,
       "max_sessions_per_address": 100000, "max_unproven_per_address": 100000,
       "max_connects_per_minute": 0, "handshake_timeout": 120)";

// A stand-alone server with `settings` (more keys of config.json after the
// port; empty: every default).
class BenchServer {
 public:
  explicit BenchServer(const std::string& settings = kRoomy)
      : port_(qln::test::FreeTcpAndUdpPort()) {
    std::ofstream(dir_.path() / "config.json") << R"({"port": )" << port_ << settings << "}";
    const std::string dir = dir_.path().string();
    char* argv[] = {const_cast<char*>(QLN_SERVER_PROGRAM), nullptr};
    if (qln::test::SpawnInDir(QLN_SERVER_PROGRAM, dir.c_str(), argv, environ, pid_) != 0 ||
        !qln::test::WaitFor([this] { return qln::test::ListeningBy(pid_, port_); })) {
      throw std::runtime_error("cannot start " QLN_SERVER_PROGRAM);
    }
  }
  ~BenchServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint16_t port() const { return port_; }
  long ResidentKilobytes() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
  }

 private:
  qln::test::TempDir dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

BotOptions Options(const BenchServer& server, int users, double duration, double chat_every) {
  BotOptions options;
  options.port = server.port();
  options.users = users;
  options.duration = duration;
  options.chat_every = chat_every;
  options.keys = QLN_BENCH_KEYS;
  return options;
}

// Keys are made before any timing.
void MakeKeys(int users) {
  static std::atomic<bool> never{false};
  LoadBotAccounts(QLN_BENCH_KEYS, users, never, {});
}

BotReport Run(const BotOptions& options,
              const std::function<void(const std::string&)>& progress = {}) {
  static std::atomic<bool> never{false};
  // Every run's server makes a new key, and ports come round again.
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(options.keys) / "known_servers.txt", ignored);
  LoadRun run(options);
  return run.Run(never, [&](const std::string& line) {
    if (progress) progress(line);
  });
}

// Every user walks and sends one chat message a second for ten seconds.
void BM_Relay(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  MakeKeys(users);
  for (auto _ : state) {
    BenchServer server;
    const BotReport report = Run(Options(server, users, 10, 1));
    if (report.logged_in != users || report.missing != 0) {
      state.SkipWithError("users dropped or messages missing");
      return;
    }
    state.SetIterationTime(report.seconds);
    state.counters["delivered_per_s"] = report.delivered / report.seconds;
    state.counters["positions_per_s"] = report.positions_per_second;
    state.counters["p50_ms"] = report.latency_p50_ms;
    state.counters["p99_ms"] = report.latency_p99_ms;
  }
}
BENCHMARK(BM_Relay)->Arg(10)->Arg(48)->Arg(200)->UseManualTime()->Unit(benchmark::kSecond)
    ->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

// All users connect at once, with keys the server has not seen yet.
void BM_Handshakes(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  MakeKeys(users);
  for (auto _ : state) {
    BenchServer server;
    const BotReport report = Run(Options(server, users, 0.1, 0));
    if (report.logins != users) {
      state.SkipWithError("not every user logged in");
      return;
    }
    state.SetIterationTime(report.login_seconds);
    state.counters["handshakes_per_s"] = report.handshakes_per_second();
  }
}
BENCHMARK(BM_Handshakes)->Arg(200)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

// A world at every default setting and its capacity less one: 48 users
// arrive at once from addresses of their own, then walk and chat at a
// person's pace (a position every half second, a line every 5 s). Time is
// until the last is in; the latencies are those of the chat relay.
void BM_AdmissionAtDefaults(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  MakeKeys(users);
  for (auto _ : state) {
    BenchServer server("");
    BotOptions options = Options(server, users, 10, 5);
    options.source_first = boost::asio::ip::make_address_v4("127.0.0.2").to_uint();
    options.source_count = 199;
    const BotReport report = Run(options);
    if (report.logged_in != users || report.banished != 0 || report.missing != 0) {
      state.SkipWithError("users refused, banished or messages missing");
      return;
    }
    state.SetIterationTime(report.login_seconds);
    state.counters["p50_ms"] = report.latency_p50_ms;
    state.counters["p99_ms"] = report.latency_p99_ms;
  }
}
BENCHMARK(BM_AdmissionAtDefaults)->Arg(48)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

// The server's growth from idle to the peak while every user walks and
// chats, per user.
void BM_ResidentMemoryPerUser(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  MakeKeys(users);
  for (auto _ : state) {
    BenchServer server;
    const long idle = server.ResidentKilobytes();
    long peak = idle;
    const BotReport report = Run(Options(server, users, 7, 1), [&](const std::string&) {
      peak = std::max(peak, server.ResidentKilobytes());
    });
    if (report.logged_in != users) {
      state.SkipWithError("users dropped");
      return;
    }
    state.counters["kB_per_user"] = static_cast<double>(peak - idle) / users;
    state.counters["idle_kB"] = static_cast<double>(idle);
  }
}
BENCHMARK(BM_ResidentMemoryPerUser)->Arg(48)->Arg(200)->Unit(benchmark::kMillisecond)
    ->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
