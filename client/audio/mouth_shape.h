// The mouth shape a 20 ms voice frame sounds like, for a character's mouth
// morphs. A vowel is told by the mouth's first two resonances (formants):
// the strongest stretch of the spectrum below 1 kHz (F1: how open the
// mouth is) and the strongest above it up to 3 kHz (F2: how far forward the
// tongue is); the vowel whose usual formants lie nearest on a log scale is
// the shape, and the frame's loudness how far it opens.
#pragma once

#include <cstdint>

namespace audio {

struct MouthShape {
  // One of あいうえお, 0 for a closed mouth (a quiet frame).
  wchar_t vowel = 0;
  float open = 0;  // 0..1
  float f1 = 0, f2 = 0;  // the formants found, in Hz
};

// `count` samples at kSampleRate; frames below `quiet` (a FrameLevel) close it.
MouthShape MouthShapeOf(const std::int16_t* samples, int count, std::uint8_t quiet = 60);

}  // namespace audio
