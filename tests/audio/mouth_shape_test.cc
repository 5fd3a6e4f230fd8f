/*
 * Feeds synthetic vowels to audio::MouthShapeOf and checks the mouth shape it finds. Vowel builds
 * one frame of sound from two formant frequencies and an amplitude, and the test compares the
 * vowel and the opening that come back, so no recording is needed.
 */
#include "client/audio/mouth_shape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "client/audio/voice_codec.h"

namespace {

// A voiced frame: harmonics of a 120 Hz pitch, each as loud as the two
// formant resonances near it make it.
std::vector<std::int16_t> Vowel(double f1, double f2, double amplitude = 6000) {
  std::vector<std::int16_t> samples(audio::kFrameSamples);
  for (int i = 0; i < audio::kFrameSamples; ++i) {
    double s = 0;
    for (double h = 120; h < 3500; h += 120) {
      // A resonance curve that is 1 at the formant and falls to half 90 Hz away on either side, as
      // 1 / (1 + 1) = 0.5.
      auto peak = [h](double f) { return 1 / (1 + std::pow((h - f) / 90, 2)); };
      // The 0.02 keeps harmonics far from both formants faintly present.
      s += (peak(f1) + 0.7 * peak(f2) + 0.02) * std::sin(2 * M_PI * h * i / audio::kSampleRate);
    }
    samples[i] = static_cast<std::int16_t>(amplitude * s / 3);
  }
  return samples;
}

TEST(MouthShape, TellsTheVowelByItsFormantsNotItsLoudness) {
  struct Case {
    double f1, f2;
    wchar_t vowel;
  };
  const Case cases[] = {
      {780, 1220, L'あ'}, {290, 2250, L'い'}, {360, 1350, L'う'},
      {480, 1850, L'え'}, {520, 880, L'お'},
  };
  for (const Case& c : cases) {
    for (double amplitude : {2500.0, 9000.0}) {
      const auto frame = Vowel(c.f1, c.f2, amplitude);
      const auto shape = audio::MouthShapeOf(frame.data(), audio::kFrameSamples);
      EXPECT_EQ(shape.vowel, c.vowel) << c.f1 << "/" << c.f2 << " at " << amplitude << ": found "
                                      << shape.f1 << "/" << shape.f2;
    }
  }
  // Louder opens wider; silence closes.
  const auto soft = Vowel(780, 1220, 1500), loud = Vowel(780, 1220, 12000);
  EXPECT_LT(audio::MouthShapeOf(soft.data(), audio::kFrameSamples).open,
            audio::MouthShapeOf(loud.data(), audio::kFrameSamples).open);
  const std::vector<std::int16_t> silence(audio::kFrameSamples, 0);
  // A frame of zeros has no formants to find, and 0 stands for no vowel.
  EXPECT_EQ(audio::MouthShapeOf(silence.data(), audio::kFrameSamples).vowel, 0);
}

}  // namespace
