/*
 * Checks the way from a speaker's position to the two ears: distance to gain, direction to left
 * and right, and the mixing of decoded voices under those gains. The first tests compare pure
 * functions with worked tables; the last one runs encoded frames through a VoiceMixer and compares
 * its stereo output with the samples it reports for each speaker.
 */
#include "client/audio/voice_mixer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using audio::Falloff;

struct GainCase {
  float distance;
  float range;
  Falloff falloff;
  float gain;
};

TEST(DistanceGain, FallsWithDistanceToNothingAtTheRange) {
  // Linear is 1 - distance / range, so 5 of 20 gives 0.75. Inverse is full up to 2 units and then
  // 2 / distance, so 8 gives 0.25; close to the range a further factor, 0.4 at 18, brings it down
  // to nothing at 20. A negative distance counts as none, while a range of 0 or a NaN distance
  // gives silence.
  const GainCase cases[] = {
      {0, 20, Falloff::kLinear, 1},         {5, 20, Falloff::kLinear, 0.75f},
      {19.9f, 20, Falloff::kLinear, 0.005f}, {20, 20, Falloff::kLinear, 0},
      {35, 20, Falloff::kLinear, 0},        {-1, 20, Falloff::kLinear, 1},
      {1, 20, Falloff::kInverse, 1},        {2, 20, Falloff::kInverse, 1},
      {4, 20, Falloff::kInverse, 0.5f},     {8, 20, Falloff::kInverse, 0.25f},
      {18, 20, Falloff::kInverse, 2.0f / 18 * 0.4f}, {20, 20, Falloff::kInverse, 0},
      {3, 0, Falloff::kLinear, 0},          {NAN, 20, Falloff::kInverse, 0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(audio::DistanceGain(c.distance, c.range, c.falloff), c.gain, 1e-4f)
        << c.distance << " of " << c.range;
  }
}

TEST(DistanceGain, FalloffNames) {
  Falloff falloff = Falloff::kLinear;
  EXPECT_TRUE(audio::ParseFalloff("inverse", &falloff));
  EXPECT_EQ(falloff, Falloff::kInverse);
  EXPECT_TRUE(audio::ParseFalloff("linear", &falloff));
  EXPECT_EQ(falloff, Falloff::kLinear);
  // Names are matched by exact case.
  EXPECT_FALSE(audio::ParseFalloff("Linear", &falloff));
  EXPECT_EQ(falloff, Falloff::kLinear);
}

struct PanCase {
  const char* where;
  float dx, dz, forward_x, forward_z;
  float left, right;
};

TEST(Place, PansByDirectionFromWhereTheListenerLooks) {
  // One ear alone gets the square root of 2, because the squares of both gains add up to 2 and
  // straight ahead is 1 and 1.
  const float s = std::sqrt(2.0f);
  // The pan angle runs from 0 at full left to pi / 2 at full right. Here it is about 1.341, which
  // gives roughly 0.32 on the left and 1.38 on the right.
  const float a = (1 + 1 / s) * M_PI / 4;  // 45 degrees to the right
  const PanCase cases[] = {
      {"ahead", 0, -5, 0, -1, 1, 1},
      {"behind", 0, 5, 0, -1, 1, 1},
      {"right", 5, 0, 0, -1, 0, s},
      {"left", -5, 0, 0, -1, s, 0},
      {"on_the_listener", 0, 0, 0, -1, 1, 1},
      {"turned_to_plus_x_right_is_plus_z", 0, 3, 1, 0, 0, s},
      {"turned_to_plus_x_left_is_minus_z", 0, -3, 1, 0, s, 0},
      {"front_right", 2, -2, 0, -1, s * std::cos(a), s * std::sin(a)},
      {"no_direction_yet", 4, 0, 0, 0, 1, 1},
  };
  for (const auto& c : cases) {
    const auto gain = audio::Place(c.dx, c.dz, c.forward_x, c.forward_z, 1);
    EXPECT_NEAR(gain.left, c.left, 1e-4f) << c.where;
    EXPECT_NEAR(gain.right, c.right, 1e-4f) << c.where;
    // Equal power wherever the voice is.
    EXPECT_NEAR(gain.left * gain.left + gain.right * gain.right, 2, 1e-3f) << c.where;
  }
  const auto half = audio::Place(5, 0, 0, -1, 0.5f);
  EXPECT_NEAR(half.right, s / 2, 1e-4f);
}

// Two speakers, one placed left and one right, come out each in its ear.
TEST(VoiceMixer, MixesEachSpeakerIntoItsPlace) {
  audio::VoiceEncoder encoder;
  std::vector<std::int16_t> tone(audio::kFrameSamples);
  audio::VoiceMixer mixer;
  for (int f = 0; f < 6; ++f) {
    for (int i = 0; i < audio::kFrameSamples; ++i) {
      tone[i] = static_cast<std::int16_t>(
          6000 * std::sin(2 * M_PI * 300 * (f * audio::kFrameSamples + i) / audio::kSampleRate));
    }
    const auto frame = encoder.Encode(tone.data());
    mixer.Push(7, static_cast<std::uint16_t>(f), frame, f == 5);
    mixer.Push(9, static_cast<std::uint16_t>(f), frame, f == 5);
  }
  mixer.Place(7, {1.0f, 0.0f});
  mixer.Place(9, {0.0f, 0.5f});
  std::vector<std::int16_t> stereo(2 * audio::kFrameSamples);
  // The same buffer takes three blocks and is compared with the last one only, so Mix has to
  // overwrite it and not add to it.
  for (int f = 0; f < 3; ++f) mixer.Mix(stereo.data());
  const auto seven = mixer.LastSamples(7);
  ASSERT_EQ(seven.size(), static_cast<std::size_t>(audio::kFrameSamples));
  // Each ear has one speaker with a gain above 0, so each channel is that speaker's samples times
  // his gain, give or take 1 for rounding.
  for (int i = 0; i < audio::kFrameSamples; ++i) {
    const float expected_right = mixer.LastSamples(9)[i] * 0.5f;
    EXPECT_NEAR(stereo[2 * i], seven[i], 1) << i;
    EXPECT_NEAR(stereo[2 * i + 1], expected_right, 1) << i;
  }
  EXPECT_EQ(mixer.Heard().size(), 2u);
  mixer.Remove(7);
  EXPECT_TRUE(mixer.LastSamples(7).empty());
  EXPECT_EQ(mixer.Heard().size(), 1u);
}

}  // namespace
