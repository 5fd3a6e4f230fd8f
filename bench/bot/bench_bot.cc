// The real Server program under qln-bot's load: relay rate and latency with
// every user walking and chatting once a second, handshakes of users that
// arrive at once, and the server's resident memory per logged-in user. Each
// run starts a fresh server; the bots' keys are kept in the build tree.
#include <signal.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/audio/voice_codec.h"
#include "network/logger.h"
#include "network/voice.h"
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
  ~BenchServer() { Stop(); }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // User and system CPU of the server so far, in microseconds.
  double CpuMicroseconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis; utime and stime are 14 and 15.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i >= 14) ticks += std::stod(field);
    }
    return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // Datagrams the kernel dropped for the server's UDP socket (a full buffer).
  long UdpDrops() const {
    std::ifstream udp("/proc/" + std::to_string(pid_) + "/net/udp");
    char port[8];
    std::snprintf(port, sizeof port, ":%04X", static_cast<unsigned>(port_));
    long drops = 0;
    for (std::string line; std::getline(udp, line);) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      if (local.size() < 5 || local.substr(local.size() - 5) != port) continue;
      std::string last;
      for (std::string field; fields >> field;) last = field;
      drops += std::stol(last);
    }
    return drops;
  }
  // Stops the server, which logs its last load lines; its log.
  std::string Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    return qln::test::ReadFile(dir_.path() / "qln_log.txt");
  }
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

// What one AES-GCM seal of a voice datagram costs here, in microseconds.
double SealMicroseconds(std::size_t payload_bytes) {
  network::VoiceCipher cipher(network::VoiceCipher::Side::kServer, std::string(32, '\x5a'));
  const std::string payload(payload_bytes, '\x33');
  constexpr int kSeals = 50000;
  std::size_t sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSeals; ++i) sink += cipher.Seal(network::voice::kToListener, 7, payload).size();
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  benchmark::DoNotOptimize(sink);
  return us / kSeals;
}

// A crowd in one place: `users` bots within hearing of one another (the
// radius off), the first `speakers` of them speaking without a pause, the
// server forwarding each listener the four loudest. The same run without
// voice gives the server's CPU for the walking alone; what voice added,
// over the copies it forwarded, is set against one AES-GCM seal.
void BM_VoiceCrowd(benchmark::State& state) {
  const int users = static_cast<int>(state.range(0));
  const int speakers = static_cast<int>(state.range(1));
  constexpr double kSeconds = 20;
  MakeKeys(users);
  qln::test::TempDir dir;
  {
    // Speech-like: a rising and falling tone with a little of its octave.
    audio::Wav wav;
    for (int i = 0; i < audio::kSampleRate * 3; ++i) {
      const double t = static_cast<double>(i) / audio::kSampleRate;
      const double pitch = 180 + 60 * std::sin(2 * M_PI * 0.7 * t);
      wav.samples.push_back(static_cast<std::int16_t>(
          7000 * std::sin(2 * M_PI * pitch * t) + 2000 * std::sin(4 * M_PI * pitch * t)));
    }
    audio::WriteWav(dir.path() / "voice.wav", wav);
  }
  const std::string settings = std::string(kRoomy) + R"(, "voice_radius": 0)";
  for (auto _ : state) {
    double quiet_cpu = 0;
    {
      BenchServer server(settings);
      const double before = server.CpuMicroseconds();
      const BotReport report = Run(Options(server, users, kSeconds, 0));
      quiet_cpu = server.CpuMicroseconds() - before;
      if (report.logged_in != users) {
        state.SkipWithError("users dropped without voice");
        return;
      }
    }
    BenchServer server(settings);
    BotOptions options = Options(server, users, kSeconds, 0);
    options.voice = (dir.path() / "voice.wav").string();
    options.speakers = speakers;
    const double before = server.CpuMicroseconds();
    const BotReport report = Run(options);
    const double voice_cpu = server.CpuMicroseconds() - before;
    const long kernel_drops = server.UdpDrops();
    const std::string log = server.Stop();
    if (report.logged_in != users) {
      state.SkipWithError("users dropped");
      return;
    }
    // The server's own count, in the lines it logs while anybody speaks.
    double in = 0, forwarded = 0, over_budget = 0;
    const std::regex line(R"(Voice: (\d+) frames in, (\d+) forwarded, (\d+) over budget)");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
      in += std::stod((*it)[1]);
      forwarded += std::stod((*it)[2]);
      over_budget += std::stod((*it)[3]);
    }
    const double seal_us = SealMicroseconds(110);
    const double per_frame_us = forwarded > 0 ? (voice_cpu - quiet_cpu) / forwarded : 0;
    state.SetIterationTime(report.seconds);
    state.counters["said"] = static_cast<double>(report.voice_sent);
    state.counters["server_in"] = in;
    state.counters["lost_before_server"] = static_cast<double>(report.voice_sent) - in - over_budget;
    state.counters["over_budget"] = over_budget;
    state.counters["kernel_drops"] = static_cast<double>(kernel_drops);
    state.counters["forwarded"] = forwarded;
    state.counters["heard"] = static_cast<double>(report.voice_heard);
    state.counters["up_kbps"] = report.voice_up_kbps;
    state.counters["down_kbps_max"] = report.voice_down_kbps_max;
    state.counters["cpu_us_per_forwarded"] = per_frame_us;
    state.counters["seal_us"] = seal_us;
    state.counters["per_forwarded_in_seals"] = seal_us > 0 ? per_frame_us / seal_us : 0;
  }
}
BENCHMARK(BM_VoiceCrowd)->Args({200, 20})->UseManualTime()->Unit(benchmark::kSecond)
    ->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
