#include "client/audio/mouth_shape.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "client/audio/voice_codec.h"

namespace audio {

namespace {

constexpr double kStepHz = 50;
constexpr double kTopHz = 3000;
// Spectrum points averaged over 250 Hz, so a formant is found over the
// voice's harmonics rather than at one of them.
constexpr int kSmooth = 2;

struct Vowel {
  wchar_t name;
  double f1, f2;
};
// Usual formants of the five vowels of an adult voice.
constexpr Vowel kVowels[] = {
    {L'あ', 800, 1250}, {L'い', 300, 2300}, {L'う', 350, 1400},
    {L'え', 500, 1900}, {L'お', 500, 850},
};

}  // namespace

MouthShape MouthShapeOf(const std::int16_t* samples, int count, std::uint8_t quiet) {
  MouthShape shape;
  const std::uint8_t level = FrameLevel(samples, count);
  if (level < quiet || count <= 0) return shape;
  // Power at every kStepHz up to kTopHz (Goertzel), with a Hann window.
  std::vector<double> windowed(count);
  for (int i = 0; i < count; ++i) {
    windowed[i] = samples[i] * (0.5 - 0.5 * std::cos(2 * M_PI * i / count));
  }
  const int points = static_cast<int>(kTopHz / kStepHz) + 1;
  std::vector<double> power(points);
  for (int k = 1; k < points; ++k) {
    const double coefficient = 2 * std::cos(2 * M_PI * k * kStepHz / kSampleRate);
    double s1 = 0, s2 = 0;
    for (double x : windowed) {
      const double s0 = x + coefficient * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    power[k] = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  }
  std::vector<double> smooth(points);
  for (int k = 0; k < points; ++k) {
    for (int j = std::max(0, k - kSmooth); j <= std::min(points - 1, k + kSmooth); ++j) {
      smooth[k] += power[j];
    }
  }
  auto peak = [&](double from, double to) {
    int best = static_cast<int>(from / kStepHz);
    for (int k = best; k <= static_cast<int>(to / kStepHz) && k < points; ++k) {
      if (smooth[k] > smooth[best]) best = k;
    }
    return best * kStepHz;
  };
  shape.f1 = static_cast<float>(peak(250, 1000));
  shape.f2 = static_cast<float>(peak(std::max(800.0, shape.f1 + 250.0), kTopHz));
  double nearest = 1e9;
  for (const Vowel& vowel : kVowels) {
    const double d1 = std::log(shape.f1 / vowel.f1), d2 = std::log(shape.f2 / vowel.f2);
    const double d = d1 * d1 + d2 * d2;
    if (d < nearest) nearest = d, shape.vowel = vowel.name;
  }
  shape.open = std::clamp((level - quiet) / 100.0f + 0.3f, 0.0f, 1.0f);
  return shape;
}

}  // namespace audio
