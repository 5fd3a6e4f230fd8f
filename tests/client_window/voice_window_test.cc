// Voice between two real clients on a real server: SDL's disk driver is
// each one's sound card, the first one's microphone a file of words, the
// second one's speaker a file that must hold those words again.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/support/world_clients.h"

namespace {

using namespace std::chrono_literals;
using qln::test::WaitFor;
using qln::test::WorldClient;

constexpr int kRate = 48000;

// Tone bursts of changing pitch with pauses between: words as a test hears them.
std::vector<std::int16_t> Words() {
  std::vector<std::int16_t> samples;
  const double pitches[] = {300, 520, 410, 760, 330, 610};
  for (double pitch : pitches) {
    for (int i = 0; i < kRate * 3 / 10; ++i) {
      samples.push_back(static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * pitch * i / kRate)));
    }
    samples.insert(samples.end(), kRate / 5, 0);
  }
  return samples;
}

std::vector<std::int16_t> ReadRaw(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// The left channel of stereo samples from the first loud one on.
std::vector<std::int16_t> HeardLeft(const std::vector<std::int16_t>& stereo) {
  std::vector<std::int16_t> left;
  for (std::size_t i = 0; i + 1 < stereo.size(); i += 2) {
    if (left.empty() && std::abs(stereo[i]) < 2000) continue;
    left.push_back(stereo[i]);
  }
  return left;
}

// The normalized cross-correlation of 1.5 s of `heard` (from 2.5 s in, once
// the jitter buffer has found the depth a loaded machine needs) with
// `said` repeated, at the best lag over one whole period: found on every
// fourth sample, then refined around it.
double Likeness(const std::vector<std::int16_t>& said, const std::vector<std::int16_t>& heard) {
  const long from = kRate * 5 / 2, length = kRate * 3 / 2;
  if (static_cast<long>(heard.size()) < from + length) return 0;
  auto at = [&](long lag, int step) {
    double xy = 0, xx = 0, yy = 0;
    for (long i = 0; i < length; i += step) {
      const double x = said[(lag + i) % said.size()], y = heard[from + i];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
  };
  long best_lag = 0;
  double best = -1;
  for (long lag = 0; lag < static_cast<long>(said.size()); lag += 4) {
    const double c = at(lag, 16);
    if (c > best) best = c, best_lag = lag;
  }
  best = 0;
  for (long lag = best_lag - 8; lag <= best_lag + 8; ++lag) {
    best = std::max(best, at((lag + said.size()) % said.size(), 1));
  }
  return best;
}

void Config(const WorldClient& client, const std::string& more) {
  const std::string config = qln::test::ReadFile(client.dir() / "config.json");
  std::ofstream(client.dir() / "config.json") << config.substr(0, config.rfind('}')) << more << "}";
}

// Alice holds V and says the words into her microphone; Bob, beside her,
// hears them from his speaker.
TEST(VoiceWindowTest, WhatOneSaysTheOtherHears) {
  qln::test::TempDir dir;
  const std::uint16_t port = qln::test::FreeTcpAndUdpPort();
  WorldClient alice(dir.path() / "alice",
                    {"alice", "char:Velloa", port, true, 0, false, 0, {}, R"(, "voice_radius": 0)"});
  WorldClient bob(dir.path() / "bob", {"bob", "char:Velloa", port, false});
  qln::test::OneStartPoint(alice);
  qln::test::OneStartPoint(bob);
  // The words over and over, so wherever the key goes down she is saying them.
  const auto words = Words();
  {
    std::ofstream microphone(dir.path() / "alice" / "microphone.raw", std::ios::binary);
    for (int i = 0; i < 40; ++i) {
      microphone.write(reinterpret_cast<const char*>(words.data()), words.size() * 2);
    }
    std::ofstream(dir.path() / "bob" / "microphone.raw", std::ios::binary);
  }
  // Her own voice stays as she said it, so the file can be matched.
  Config(alice, R"(, "voice_echo_cancellation": false)");
  // They start side by side, a character's width or two apart: within the
  // distance Bob hears her at full strength.
  Config(bob, R"(, "voice_range": 300)");
  setenv("SDL_AUDIODRIVER", "disk", 1);
  for (WorldClient* client : {&alice, &bob}) {
    setenv("SDL_DISKAUDIOFILEIN", (client->dir() / "microphone.raw").c_str(), 1);
    setenv("SDL_DISKAUDIOFILE", (client->dir() / "speaker.raw").c_str(), 1);
    ASSERT_TRUE(client->Start()) << client->Logs();
  }
  unsetenv("SDL_AUDIODRIVER");
  unsetenv("SDL_DISKAUDIOFILEIN");
  unsetenv("SDL_DISKAUDIOFILE");
  ASSERT_TRUE(alice.EnterWorld()) << alice.Logs();
  ASSERT_TRUE(bob.EnterWorld()) << bob.Logs();
  alice.LeaveChatBox();
  alice.Key("keydown v");
  const auto speaker = dir.path() / "bob" / "speaker.raw";
  const bool heard = WaitFor(
      [&] { return HeardLeft(ReadRaw(speaker)).size() > static_cast<std::size_t>(kRate * 4); },
      120s);
  alice.Key("keyup v");
  ASSERT_TRUE(heard) << bob.Logs();
  // Unrelated sounds correlate near 0; what Opus keeps of a tone, over 0.8.
  EXPECT_GT(Likeness(words, HeardLeft(ReadRaw(speaker))), 0.8);
  EXPECT_EQ(qln::test::CountOf(alice.ClientLog(), "Voice is off"), 0) << alice.Logs();
}

}  // namespace
