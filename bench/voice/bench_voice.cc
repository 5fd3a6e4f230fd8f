// Mouth to ear: SDL's disk driver plays the sound card, its microphone a
// file of short bursts. Each captured frame is encoded and sent, on
// loopback over a UDP socket on 127.0.0.1, or through the real Server
// program from one user's session to another's; the playback callback mixes
// what arrived in the speaker's jitter buffer. The latency of a burst is
// from the capture callback that saw it begin to the playback callback
// whose block begins it (jitter buffer included).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/audio/voice_device.h"
#include "client/audio/voice_mixer.h"
#include "client/managers/account_manager.h"
#include "client/network/client.h"
#include "client/network/known_servers.h"
#include "network/header.h"
#include "network/logger.h"
#include "network/voice.h"
#include "tests/support/test_support.h"
#include "tools/qln_bot/bot_accounts.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBursts = 40;
constexpr int kPeriod = audio::kSampleRate / 2;

int Loudest(const std::int16_t* samples, int count, int stride) {
  int loudest = 0;
  for (int i = 0; i < count; i += stride) loudest = std::max(loudest, std::abs(int(samples[i])));
  return loudest;
}

// The client's network log stays off the benchmark's output.
const bool kQuietLog = (Logger::UseFileOnly("bench_voice_log.txt"), true);

// The microphone's file: a 20 ms tone burst every half second, each
// starting mid-frame as speech would; SDL's disk driver is told to use it.
void PrepareDiskAudio(const std::filesystem::path& dir) {
  std::vector<std::int16_t> microphone(kPeriod * (kBursts + 2), 0);
  for (int b = 1; b <= kBursts; ++b) {
    const int at = b * kPeriod + 317;
    for (int i = 0; i < audio::kFrameSamples; ++i) {
      microphone[at + i] =
          static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 1000 * i / audio::kSampleRate));
    }
  }
  std::ofstream(dir / "microphone.raw", std::ios::binary)
      .write(reinterpret_cast<const char*>(microphone.data()), microphone.size() * 2);
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILEIN", (dir / "microphone.raw").c_str(), 1);
  setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
}

// Runs the sound card until every burst was heard: `send` gets each
// captured frame's payload, `receive` is called by the playback callback
// before it mixes `mixer`. The latencies of the bursts, sorted.
std::vector<double> MeasureBursts(const std::function<void(const std::string&)>& send,
                                  const std::function<void()>& receive, audio::VoiceMixer& mixer,
                                  std::string* trouble) {
  audio::VoiceEncoder encoder;
  std::mutex mutex;
  std::condition_variable done;
  std::vector<Clock::time_point> said, heard;
  std::uint16_t sequence = 0;
  int captured_before = 0, played_before = 0;
  audio::VoiceDeviceOptions options;
  options.echo_cancellation = false;
  {
    audio::VoiceDevice device(
        options,
        [&](const std::int16_t* samples) {
          const int loudest = Loudest(samples, audio::kFrameSamples, 1);
          if (loudest > 8000 && captured_before < 1000) {
            std::lock_guard lock(mutex);
            said.push_back(Clock::now());
          }
          captured_before = loudest;
          network::voice::Payload payload;
          payload.sequence = sequence++;
          payload.level = audio::FrameLevel(samples, audio::kFrameSamples);
          payload.frame = encoder.Encode(samples);
          send(network::voice::EncodePayload(payload));
        },
        [&](std::int16_t* stereo) {
          if (receive) receive();
          mixer.Mix(stereo);
          const int loudest = Loudest(stereo, 2 * audio::kFrameSamples, 2);
          if (loudest > 4000 && played_before < 1000) {
            std::lock_guard lock(mutex);
            heard.push_back(Clock::now());
            done.notify_all();
          }
          played_before = loudest;
        });
    if (!device.capturing() || !device.playing()) {
      *trouble = device.trouble();
      return {};
    }
    std::unique_lock lock(mutex);
    done.wait_for(lock, std::chrono::seconds(kBursts + 30),
                  [&] { return static_cast<int>(heard.size()) >= kBursts; });
  }
  std::vector<double> latency_ms;
  // Each burst heard against the last one said before it; bursts are half
  // a second apart, so one missed on either side shifts nothing.
  for (const Clock::time_point& h : heard) {
    auto s = std::upper_bound(said.begin(), said.end(), h);
    if (s == said.begin()) continue;
    const double ms = std::chrono::duration<double, std::milli>(h - *std::prev(s)).count();
    if (ms < 250) latency_ms.push_back(ms);
  }
  std::sort(latency_ms.begin(), latency_ms.end());
  if (latency_ms.empty()) *trouble = "nothing heard";
  return latency_ms;
}

void Report(benchmark::State& state, const std::vector<double>& latency_ms) {
  state.SetIterationTime(latency_ms[latency_ms.size() / 2] / 1000);
  state.counters["bursts"] = static_cast<double>(latency_ms.size());
  state.counters["p50_ms"] = latency_ms[latency_ms.size() / 2];
  state.counters["p95_ms"] = latency_ms[latency_ms.size() * 95 / 100];
  state.counters["max_ms"] = latency_ms.back();
}

void BM_MouthToEar(benchmark::State& state) {
  qln::test::TempDir dir;
  PrepareDiskAudio(dir.path());
  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
  fcntl(receiver, F_SETFL, O_NONBLOCK);

  for (auto _ : state) {
    audio::VoiceMixer mixer;
    std::string trouble;
    const auto latency_ms = MeasureBursts(
        [&](const std::string& bytes) {
          sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
                 sizeof address);
        },
        [&] {
          char buffer[2048];
          ssize_t got;
          while ((got = recv(receiver, buffer, sizeof buffer, 0)) > 0) {
            auto payload = network::voice::DecodePayload(std::string_view(buffer, got));
            if (payload) mixer.Push(1, payload->sequence, std::move(payload->frame), false);
          }
        },
        mixer, &trouble);
    if (latency_ms.empty()) {
      state.SkipWithError(trouble.c_str());
      break;
    }
    Report(state, latency_ms);
  }
  close(sender);
  close(receiver);
}
BENCHMARK(BM_MouthToEar)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One user of the real Server: connected, key proved, logged in.
std::unique_ptr<network::Client> LogIn(const AccountManager& account, std::uint16_t port,
                                       const std::shared_ptr<network::KnownServers>& known) {
  auto client = std::make_unique<network::Client>(account.GetPublicKey(), account.GetPrivateKey(),
                                                  "127.0.0.1", port, qln::test::FreeUdpPort(),
                                                  std::string(), known);
  const bool in = qln::test::WaitFor(
      [&] {
        while (!client->CommandQueueEmpty()) {
          const network::Command command = client->PopCommand();
          // What the client sends first once encrypted; it proves the key.
          if (command.header == network::ServerStartEncryption) {
            if (auto session = client->GetSession()) {
              session->Send(network::BuildClientAccountUpdate(account.Serialize()));
            }
          }
          if (command.header == network::ServerAccountRevision) return true;
        }
        return false;
      },
      std::chrono::seconds(60));
  return in ? std::move(client) : nullptr;
}

// The same bursts from one user to another through the real Server: the
// speaker's datagrams to the server, sealed for it, forwarded and sealed
// again for the listener, whose network thread puts them into the jitter
// buffer as they come.
void BM_MouthToEarThroughServer(benchmark::State& state) {
  static std::atomic<bool> never{false};
  const auto accounts = LoadBotAccounts(QLN_BENCH_KEYS, 2, never, {});
  qln::test::TempDir dir;
  PrepareDiskAudio(dir.path());
  for (auto _ : state) {
    const std::uint16_t port = qln::test::FreeTcpAndUdpPort();
    qln::test::TempDir server_dir;
    std::ofstream(server_dir.path() / "config.json")
        << R"({"port": )" << port << R"(, "voice_radius": 0})";
    const std::string where = server_dir.path().string();
    char* argv[] = {const_cast<char*>(QLN_SERVER_PROGRAM), nullptr};
    pid_t pid = -1;
    if (qln::test::SpawnInDir(QLN_SERVER_PROGRAM, where.c_str(), argv, environ, pid) != 0 ||
        !qln::test::WaitFor([&] { return qln::test::ListeningBy(pid, port); })) {
      state.SkipWithError("cannot start " QLN_SERVER_PROGRAM);
      break;
    }
    std::vector<double> latency_ms;
    std::string trouble = "cannot log in";
    {
      const auto known = std::make_shared<network::KnownServers>((dir.path() / "known_servers.txt").string());
      auto speaker = LogIn(*accounts[0], port, known);
      auto listener = LogIn(*accounts[1], port, known);
      audio::VoiceMixer mixer;
      if (speaker && listener) {
        listener->SetVoiceSink([&mixer](network::Client::VoiceFrame frame) {
          if (auto payload = network::voice::DecodePayload(frame.payload)) {
            mixer.Push(frame.speaker, payload->sequence, std::move(payload->frame), false);
          }
        });
        listener->StartVoice();
        speaker->StartVoice();
        latency_ms = MeasureBursts([&](const std::string& bytes) { speaker->SendVoice(bytes); },
                                   {}, mixer, &trouble);
        listener->SetVoiceSink({});
      }
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    if (latency_ms.empty()) {
      state.SkipWithError(trouble.c_str());
      break;
    }
    Report(state, latency_ms);
  }
}
BENCHMARK(BM_MouthToEarThroughServer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
