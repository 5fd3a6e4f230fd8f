/*
 * Turns a speaker's place in the world into a gain for each ear and adds the speakers' voices into
 * one stereo block. DistanceGain gives the loudness that Place splits between the ears, while
 * VoiceMixer keeps the resulting pair beside each speaker's jitter buffer. Push fills those
 * buffers and Mix drains them one frame per call, leaving the samples it used for Heard and
 * LastSamples. One mutex covers it all, since the callers sit on different threads.
 */
#include "client/audio/voice_mixer.h"

#include <algorithm>
#include <cmath>

namespace audio {

bool ParseFalloff(const std::string& text, Falloff* falloff) {
  if (text == "linear") {
    *falloff = Falloff::kLinear;
  } else if (text == "inverse") {
    *falloff = Falloff::kInverse;
  } else {
    return false;
  }
  return true;
}

float DistanceGain(float distance, float range, Falloff falloff) {
  // Both tests are negated so that a NaN distance or range also ends in silence.
  if (!(range > 0) || !(distance < range)) return 0;
  distance = std::max(distance, 0.0f);
  const float fade = 1 - distance / range;
  if (falloff == Falloff::kLinear) return fade;
  const float near = range / 10;
  // With range 100, near is 10: at distance 50 the gain is 10 / 50 = 0.2, at 90 it is 0.11 * 0.4 =
  // 0.04.
  const float inverse = distance <= near ? 1 : near / distance;
  // The fade keeps the far edge from being a step down to nothing.
  return inverse * std::min(1.0f, fade * 4);
}

StereoGain Place(float dx, float dz, float forward_x, float forward_z, float gain) {
  // The listener's right in the ground plane: forward x up.
  const float look = std::hypot(forward_x, forward_z);
  const float length = std::hypot(dx, dz);
  float pan = 0;
  if (length > 1e-4f && look > 1e-4f) {
    pan = std::clamp((-dx * forward_z + dz * forward_x) / (length * look), -1.0f, 1.0f);
  }
  // Pan -1..1 becomes an angle of 0..pi/2. Straight ahead is pi/4, where cos * sqrt(2) is 1, so
  // each ear gets exactly `gain`; fully right gives 0 and 1.41 * gain.
  const float angle = (pan + 1) * static_cast<float>(M_PI) / 4;
  return StereoGain{gain * std::cos(angle) * static_cast<float>(M_SQRT2),
                    gain * std::sin(angle) * static_cast<float>(M_SQRT2)};
}

void VoiceMixer::Push(std::uint32_t speaker, std::uint16_t sequence, std::string frame,
                      bool last) {
  std::lock_guard lock(mutex_);
  speakers_[speaker].buffer.Push(sequence, std::move(frame), last);
}

void VoiceMixer::Place(std::uint32_t speaker, StereoGain gain) {
  std::lock_guard lock(mutex_);
  auto it = speakers_.find(speaker);
  // Only Push creates a speaker, so a gain that arrives before the first frame is dropped.
  if (it != speakers_.end()) it->second.gain = gain;
}

void VoiceMixer::Remove(std::uint32_t speaker) {
  std::lock_guard lock(mutex_);
  speakers_.erase(speaker);
}

void VoiceMixer::Mix(std::int16_t* stereo) {
  std::lock_guard lock(mutex_);
  mix_.assign(2 * kFrameSamples, 0.0f);
  for (auto& [id, speaker] : speakers_) {
    auto samples = speaker.buffer.Pull();
    if (!samples) {
      // An empty `last` is what marks the speaker as silent for Heard.
      speaker.last.clear();
      continue;
    }
    speaker.last = std::move(*samples);
    for (int i = 0; i < kFrameSamples; ++i) {
      mix_[2 * i] += speaker.last[i] * speaker.gain.left;
      mix_[2 * i + 1] += speaker.last[i] * speaker.gain.right;
    }
  }
  // Clipping waits for the full sum: two voices at 30000 make 60000 and end at 32767.
  for (int i = 0; i < 2 * kFrameSamples; ++i) {
    stereo[i] = static_cast<std::int16_t>(std::clamp(mix_[i], -32768.0f, 32767.0f));
  }
}

std::map<std::uint32_t, std::uint8_t> VoiceMixer::Heard() const {
  std::lock_guard lock(mutex_);
  std::map<std::uint32_t, std::uint8_t> heard;
  for (const auto& [id, speaker] : speakers_) {
    if (!speaker.last.empty()) heard[id] = FrameLevel(speaker.last.data(), kFrameSamples);
  }
  return heard;
}

std::vector<std::int16_t> VoiceMixer::LastSamples(std::uint32_t speaker) const {
  std::lock_guard lock(mutex_);
  auto it = speakers_.find(speaker);
  return it == speakers_.end() ? std::vector<std::int16_t>() : it->second.last;
}

}  // namespace audio
