#include "client/audio/jitter_buffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace {

// Opus frames of a tone, one per sequence number, so that each decodes and
// carries the previous one's redundancy.
std::vector<std::string> ToneFrames(int count) {
  audio::VoiceEncoder encoder;
  std::vector<std::string> frames;
  std::vector<std::int16_t> samples(audio::kFrameSamples);
  for (int f = 0; f < count; ++f) {
    for (int i = 0; i < audio::kFrameSamples; ++i) {
      samples[i] = static_cast<std::int16_t>(
          8000 * std::sin(2 * M_PI * 440 * (f * audio::kFrameSamples + i) / audio::kSampleRate));
    }
    frames.push_back(encoder.Encode(samples.data()));
  }
  return frames;
}

// Ten frames held, then one pushed for each pulled: more than the link needs.
std::string SteadyOverfull() {
  std::string events;
  for (int i = 0; i < 10; ++i) events += std::to_string(i) + " ";
  for (int i = 10; i < 60; ++i) events += std::to_string(i) + " . ";
  return events;
}

struct Case {
  std::string name;
  int depth;
  // Pushes by sequence number (a trailing '!' marks the last of a spurt),
  // "." pulls once.
  std::string events;
  int played;  // pulls that gave samples
  int recovered;
  int concealed;
  int late;
  int depth_after;
};

const Case kCases[] = {
    {"in_order", 2, "0 1 . 2 . 3 . 4! . . . .", 5, 0, 0, 0, 2},
    {"waits_for_depth_then_conceals_a_dry_spell", 3, "0 . 1 . 2 . . . . .", 5, 0, 2, 0, 3},
    {"reordered", 2, "1 0 . 3 2 . . 5! 4 . . . . .", 6, 0, 0, 0, 2},
    {"one_lost_rebuilt_from_next", 2, "0 1 . 3 . . 4 . 5! . . .", 6, 1, 0, 0, 2},
    {"two_lost_first_concealed", 2, "0 1 . 4 . . . 5! . . .", 6, 1, 1, 0, 2},
    {"late_and_copied_frames_dropped", 2, "0 1 . . 2 . 1 3! 3 . . .", 4, 0, 0, 1, 2},
    {"starved_grows_depth", 2, "0 1 . . . . . . 5 6 . 7 . 8! . . .", 9, 0, 3, 0, 3},
    {"wraps_at_65536", 2, "65534 65535 . 0 . 1! . . . .", 4, 0, 0, 0, 2},
    {"new_talk_far_ahead_restarts", 2, "0 1 . . 900 901 . .", 4, 0, 0, 0, 2},
    {"overfull_sheds_keeping_the_depth", 4, SteadyOverfull(), 50, 0, 0, 0, 4},
};

class JitterBufferTest : public testing::TestWithParam<Case> {};

TEST_P(JitterBufferTest, PlaysWhatArrivesInOrderAndFillsTheGaps) {
  const Case& c = GetParam();
  static const auto frames = ToneFrames(64);
  audio::JitterBuffer buffer(c.depth);
  std::istringstream events(c.events);
  std::string event;
  int played = 0;
  while (events >> event) {
    if (event == ".") {
      auto samples = buffer.Pull();
      if (samples) {
        ++played;
        EXPECT_EQ(samples->size(), static_cast<std::size_t>(audio::kFrameSamples));
      }
      continue;
    }
    const bool last = event.back() == '!';
    const int sequence = std::stoi(event);
    buffer.Push(static_cast<std::uint16_t>(sequence), frames[sequence % frames.size()], last);
  }
  EXPECT_EQ(played, c.played);
  EXPECT_EQ(buffer.recovered(), c.recovered);
  EXPECT_EQ(buffer.concealed(), c.concealed);
  EXPECT_EQ(buffer.late(), c.late);
  EXPECT_EQ(buffer.depth(), c.depth_after);
  if (c.name.rfind("overfull", 0) == 0) EXPECT_GT(buffer.shed(), 0);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, JitterBufferTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// What comes out in order is what the decoder makes of the frames, sample
// for sample: the buffer adds nothing and loses nothing.
TEST(JitterBufferSound, InOrderIsTheDecodedFrames) {
  const auto frames = ToneFrames(8);
  audio::VoiceDecoder decoder;
  audio::JitterBuffer buffer(2);
  std::vector<std::int16_t> heard, expected;
  for (int i = 0; i < 8; ++i) {
    buffer.Push(static_cast<std::uint16_t>(i), frames[i], i == 7);
    if (auto samples = buffer.Pull()) heard.insert(heard.end(), samples->begin(), samples->end());
    auto decoded = decoder.Decode(frames[i]);
    expected.insert(expected.end(), decoded.begin(), decoded.end());
  }
  while (auto samples = buffer.Pull()) heard.insert(heard.end(), samples->begin(), samples->end());
  EXPECT_EQ(heard, expected);
}

// Words: 400 ms of a tone, 200 ms of silence, over and over, one frame
// per sequence number.
std::vector<std::string> WordFrames(int count) {
  audio::VoiceEncoder encoder;
  std::vector<std::string> frames;
  std::vector<std::int16_t> samples(audio::kFrameSamples);
  for (int f = 0; f < count; ++f) {
    const bool speech = f % 30 < 20;
    for (int i = 0; i < audio::kFrameSamples; ++i) {
      samples[i] = speech ? static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 300 *
                                                                       (f * audio::kFrameSamples + i) /
                                                                       audio::kSampleRate))
                          : 0;
    }
    frames.push_back(encoder.Encode(samples.data()));
  }
  return frames;
}

struct DriftCase {
  const char* name;
  double speaker_rate;  // the speaker's clock against ours
  int jitter_ms;        // each frame up to this much late, by a fixed pattern
  int spare;  // frames the delay may reach above the depth
};

// 30 s of talk from a speaker whose sound card runs faster or slower than
// ours: the delay stays within the depth and a frame or two, nothing arrives
// too late, and playing never stops to fill up again.
TEST(JitterBufferDrift, DelayStaysBoundedWhateverTheSpeakersClock) {
  const DriftCase cases[] = {
      {"same_clock", 1.0, 0, 2},
      {"same_clock_jittery", 1.0, 8, 2},
      {"speaker_1pc_fast", 1.01, 0, 2},
      {"speaker_5pc_fast", 1.05, 4, 2},
      // Words of 400 ms grow the delay by two frames and more, cut from
      // the pauses after them.
      {"speaker_10pc_fast", 1.10, 0, 4},
      {"speaker_1pc_slow", 0.99, 0, 2},
      {"speaker_5pc_slow", 0.95, 4, 2},
      {"speaker_10pc_slow", 0.90, 4, 2},
  };
  constexpr int kPulls = 1500;
  constexpr int kWarmUp = 250;
  const int depth = 2;
  static const auto frames = WordFrames(static_cast<int>(kPulls * 1.1) + 10);
  for (const DriftCase& c : cases) {
    SCOPED_TRACE(c.name);
    audio::JitterBuffer buffer(depth);
    int sent = 0, most = 0, stops = 0;
    for (int pull = 0; pull < kPulls; ++pull) {
      const double now_ms = pull * 20.0;
      while (true) {
        const int jitter = c.jitter_ms == 0 ? 0 : (sent * 7919) % (c.jitter_ms + 1);
        if (sent * 20.0 / c.speaker_rate + jitter > now_ms) break;
        buffer.Push(static_cast<std::uint16_t>(sent), frames[sent], false);
        ++sent;
      }
      const bool playing = buffer.playing();
      const auto samples = buffer.Pull();
      if (pull < kWarmUp) continue;
      if (playing && !samples) ++stops;
      if (!playing) ++stops;
      ASSERT_TRUE(!samples || samples->size() == static_cast<std::size_t>(audio::kFrameSamples));
      most = std::max(most, buffer.buffered());
    }
    EXPECT_LE(most, (depth + c.spare) * audio::kFrameSamples) << "shed " << buffer.shed();
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(buffer.late(), 0);
    // A faster speaker is shed; a slower one is waited for in the pauses.
    if (c.speaker_rate > 1) EXPECT_GT(buffer.shed(), 0);
    if (c.speaker_rate < 1) EXPECT_GT(buffer.stretched(), 0);
    if (c.speaker_rate >= 1) EXPECT_EQ(buffer.concealed(), 0);
  }
}

}  // namespace
