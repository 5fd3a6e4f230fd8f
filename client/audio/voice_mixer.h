// Where each voice sits in the listener's ears, and the mix of them all.
// Gains come from the distance (a curve and a range the listener sets),
// the pan from the direction relative to where the listener looks, and a
// factor the listener chose for that person (0: off).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/audio/jitter_buffer.h"

namespace audio {

enum class Falloff {
  kLinear,   // full at the listener, down to nothing at the range
  kInverse,  // as sound falls in the open, 1 / distance past a tenth of the
             // range, faded to nothing at the range
};
// "linear" or "inverse"; nothing else parses.
bool ParseFalloff(const std::string& text, Falloff* falloff);

// 0..1 for a speaker `distance` world units away.
float DistanceGain(float distance, float range, Falloff falloff);

struct StereoGain {
  float left = 0;
  float right = 0;
};
// The speaker at (`dx`, `dz`) from the listener, who looks along
// (`forward_x`, `forward_z`) in a right-handed, y-up world, heard with
// `gain`: equal-power pan, a voice straight ahead equally in both ears, one
// on the right in the right ear only.
StereoGain Place(float dx, float dz, float forward_x, float forward_z, float gain);

// Speakers' jitter buffers and placements, and the stereo mix of them.
// Push and Place from the main thread, Mix from the audio thread.
class VoiceMixer {
 public:
  void Push(std::uint32_t speaker, std::uint16_t sequence, std::string frame, bool last);
  void Place(std::uint32_t speaker, StereoGain gain);
  // Forgets a speaker (gone out of the world).
  void Remove(std::uint32_t speaker);
  // One 20 ms block: kFrameSamples stereo frames (left, right), clipped.
  void Mix(std::int16_t* stereo);
  // Speakers heard in the last Mix, with their level (FrameLevel).
  std::map<std::uint32_t, std::uint8_t> Heard() const;
  // The mono samples of `speaker` in the last Mix, before placement; empty
  // when it was silent.
  std::vector<std::int16_t> LastSamples(std::uint32_t speaker) const;

 private:
  struct Speaker {
    JitterBuffer buffer;
    StereoGain gain{1.0f, 1.0f};
    std::vector<std::int16_t> last;
  };
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Speaker> speakers_;
  std::vector<float> mix_;
};

}  // namespace audio
