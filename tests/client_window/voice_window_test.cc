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

// How well 1.5 s of `heard` (from 2.5 s in, once the jitter buffer has
// found the depth a loaded machine needs) matches `said` repeated: the
// normalized cross-correlation of each quarter second at its own best lag,
// weighted by its energy. Keeping in step with the speaker's clock moves
// later words by a few milliseconds (cut from the pauses between them), so
// one lag for the whole would count a shift as a lost word. The first
// quarter's lag is found over the whole period on every fourth sample, the
// others within 100 ms of it; each then refined.
double Likeness(const std::vector<std::int16_t>& said, const std::vector<std::int16_t>& heard) {
  const long from = kRate * 5 / 2, length = kRate * 3 / 2, piece = kRate / 4;
  if (static_cast<long>(heard.size()) < from + length) return 0;
  const long period = static_cast<long>(said.size());
  auto at = [&](long start, long lag, int step, double* energy) {
    double xy = 0, xx = 0, yy = 0;
    for (long i = 0; i < piece; i += step) {
      const double x = said[((lag + i) % period + period) % period], y = heard[start + i];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    if (energy) *energy = yy;
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
  };
  double sum = 0, weight = 0;
  long lag = 0;
  for (long start = from; start + piece <= from + length; start += piece) {
    const bool first = start == from;
    const long low = first ? 0 : lag - kRate / 10, high = first ? period : lag + kRate / 10;
    long best_lag = low;
    double best = -1;
    for (long l = low; l < high; l += 4) {
      const double c = at(start, l, 16, nullptr);
      if (c > best) best = c, best_lag = l;
    }
    best = -1;
    double energy = 0;
    for (long l = best_lag - 8; l <= best_lag + 8; ++l) {
      double e = 0;
      const double c = at(start, l, 1, &e);
      if (c > best) best = c, lag = l, energy = e;
    }
    // The heard sample at `start` goes with the said one at `lag`.
    lag += piece;
    sum += best * energy;
    weight += energy;
  }
  return weight > 0 ? sum / weight : 0;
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
  // Her start is next to his: before she speaks Bob has her there (positions
  // go every 30 frames), so her voice does not move while it is compared.
  ASSERT_TRUE(qln::test::WaitFrames(bob.display(), 90)) << bob.Logs();
  // Settled before her chat box lets go (see the test below).
  ASSERT_TRUE(qln::test::WaitFrames(alice.display(), 30)) << alice.Logs();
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

// M and the card's Voice.mute both mute: with V held nothing goes out, and
// the card sees who speaks only once unmuted.
TEST(VoiceWindowTest, MutedByTheKeyOrACardNothingIsSent) {
  qln::test::TempDir dir;
  const std::uint16_t port = qln::test::FreeTcpAndUdpPort();
  WorldClient alice(dir.path() / "alice", {"alice", "char:Velloa", port, true});
  alice.AddCard("voiceprobe", R"(
Player.onVoice = function (p, s) { Script.print('voice ' + p.name() + ' ' + s); };
FunctionKey.F5 = function () { Script.print('muted ' + Voice.muted()); };
FunctionKey.F6 = function () { Voice.mute(false); Script.print('unmuted ' + Voice.muted()); };
FunctionKey.F7 = function () { Voice.mute(); Script.print('card muted ' + Voice.muted()); };
FunctionKey.F8 = FunctionKey.F5;
)");
  {
    const auto words = Words();
    std::ofstream microphone(alice.dir() / "microphone.raw", std::ios::binary);
    for (int i = 0; i < 40; ++i) {
      microphone.write(reinterpret_cast<const char*>(words.data()), words.size() * 2);
    }
  }
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILEIN", (alice.dir() / "microphone.raw").c_str(), 1);
  setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
  ASSERT_TRUE(alice.Start()) << alice.Logs();
  unsetenv("SDL_AUDIODRIVER");
  unsetenv("SDL_DISKAUDIOFILEIN");
  unsetenv("SDL_DISKAUDIOFILE");
  ASSERT_TRUE(alice.EnterWorld()) << alice.Logs();
  // Settled in the world before the chat box lets go: on a loaded machine
  // the Returns of entering may still be on their way, and would give it
  // the keys again.
  ASSERT_TRUE(qln::test::WaitFrames(alice.display(), 30)) << alice.Logs();
  alice.LeaveChatBox();
  const auto printed = [&](const std::string& line, int times) {
    return WaitFor([&] { return qln::test::CountOf(alice.ClientOutput(), line + "\n") >= times; },
                   60s);
  };
  struct Step {
    const char* keys;  // xdotool arguments
    const char* line;  // what the card prints then
    int times;         // the how-manieth time
  } steps[] = {
      {"keydown v", "voice alice true", 1},
      {"keyup v", "voice alice false", 1},
      {"key m", "", 0},
      {"key F5", "muted true", 1},
      // Held while muted, over frames the card's keys show went by (two
      // keys in turn: one tapped again in the next frame counts as held).
      {"keydown v", "", 0},
      {"key F8", "muted true", 2},
      {"key F5", "muted true", 3},
      {"key F8", "muted true", 4},
      {"key F6", "unmuted false", 1},
      {"", "voice alice true", 2},
      {"keyup v", "voice alice false", 2},
      {"key F7", "card muted true", 1},
      {"key m", "", 0},
      {"key F5", "muted false", 1},
  };
  for (const Step& step : steps) {
    if (*step.keys) alice.Key(step.keys);
    if (*step.line) ASSERT_TRUE(printed(step.line, step.times)) << step.keys << alice.Logs();
  }
  const std::string output = alice.ClientOutput();
  // Not a word while muted: her second talk begins after the card unmuted her.
  const auto second = output.find("voice alice true", output.find("voice alice true") + 1);
  EXPECT_GT(second, output.find("unmuted false"));
  EXPECT_EQ(qln::test::CountOf(alice.ClientLog(), "Voice muted"), 2) << alice.Logs();
}

}  // namespace
