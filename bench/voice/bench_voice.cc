// Mouth to ear on loopback: SDL's disk driver plays the sound card, its
// microphone a file of short bursts. Each captured frame is encoded, sealed
// into a payload and sent over a UDP socket on 127.0.0.1; the playback
// callback takes what arrived into the speaker's jitter buffer and the
// mixer. The latency of a burst is from the capture callback that saw it
// begin to the playback callback whose block begins it (jitter buffer
// included, the server's hop not).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "client/audio/voice_device.h"
#include "client/audio/voice_mixer.h"
#include "network/voice.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBursts = 40;
constexpr int kPeriod = audio::kSampleRate / 2;

int Loudest(const std::int16_t* samples, int count, int stride) {
  int loudest = 0;
  for (int i = 0; i < count; i += stride) loudest = std::max(loudest, std::abs(int(samples[i])));
  return loudest;
}

void BM_MouthToEar(benchmark::State& state) {
  qln::test::TempDir dir;
  {
    std::vector<std::int16_t> microphone(kPeriod * (kBursts + 2), 0);
    for (int b = 1; b <= kBursts; ++b) {
      // A burst starts mid-frame, as speech would.
      const int at = b * kPeriod + 317;
      for (int i = 0; i < audio::kFrameSamples; ++i) {
        microphone[at + i] = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 1000 * i / audio::kSampleRate));
      }
    }
    std::ofstream(dir.path() / "microphone.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(microphone.data()), microphone.size() * 2);
  }
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILEIN", (dir.path() / "microphone.raw").c_str(), 1);
  setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);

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
    audio::VoiceEncoder encoder;
    audio::VoiceMixer mixer;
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
            const std::string bytes = network::voice::EncodePayload(payload);
            sendto(sender, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address),
                   sizeof address);
          },
          [&](std::int16_t* stereo) {
            char buffer[2048];
            ssize_t got;
            while ((got = recv(receiver, buffer, sizeof buffer, 0)) > 0) {
              auto payload = network::voice::DecodePayload(std::string_view(buffer, got));
              if (payload) mixer.Push(1, payload->sequence, std::move(payload->frame), false);
            }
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
        state.SkipWithError(device.trouble().c_str());
        break;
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
    if (latency_ms.empty()) {
      state.SkipWithError("nothing heard");
      break;
    }
    state.SetIterationTime(latency_ms[latency_ms.size() / 2] / 1000);
    state.counters["bursts"] = static_cast<double>(latency_ms.size());
    state.counters["p50_ms"] = latency_ms[latency_ms.size() / 2];
    state.counters["p95_ms"] = latency_ms[latency_ms.size() * 95 / 100];
    state.counters["max_ms"] = latency_ms.back();
  }
  close(sender);
  close(receiver);
}
BENCHMARK(BM_MouthToEar)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
