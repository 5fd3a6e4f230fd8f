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
    {"overfull_shrinks", 4, SteadyOverfull(), 50, 0, 0, 0, 3},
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

}  // namespace
