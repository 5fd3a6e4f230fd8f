// The sound card for voice, through SDL: the microphone in 20 ms frames of
// 48 kHz mono, cleaned of the echo of what we play and of steady noise
// (speexdsp), and the stereo output fed 20 ms at a time. A machine with no
// audio device (a server room, CI) is no error: the device is then off and
// says why.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/audio/voice_codec.h"

namespace audio {

struct VoiceDeviceOptions {
  std::string microphone;  // SDL's device name; empty: the system's default
  std::string output;
  bool echo_cancellation = true;  // also suppresses steady noise
};

class VoiceDevice {
 public:
  // `on_capture` gets each cleaned kFrameSamples-sample frame and `on_play`
  // fills each kFrameSamples-frame stereo block, both on SDL's audio
  // threads. Either may be empty: that side is not opened.
  using Capture = std::function<void(const std::int16_t* samples)>;
  using Play = std::function<void(std::int16_t* stereo)>;
  VoiceDevice(const VoiceDeviceOptions& options, Capture on_capture, Play on_play);
  ~VoiceDevice();
  VoiceDevice(const VoiceDevice&) = delete;
  VoiceDevice& operator=(const VoiceDevice&) = delete;

  bool capturing() const { return capture_ != 0; }
  bool playing() const { return output_ != 0; }
  // Why a side that was asked for did not open; empty when all did.
  const std::string& trouble() const { return trouble_; }
  // The microphone's level (FrameLevel) of the last frame, for a meter.
  std::uint8_t level() const { return level_; }

  // The devices SDL offers, for the settings.
  static std::vector<std::string> Microphones();
  static std::vector<std::string> Outputs();

 private:
  static void OnCapture(void* self, std::uint8_t* bytes, int length);
  static void OnPlay(void* self, std::uint8_t* bytes, int length);
  void Captured(const std::int16_t* samples, int count);
  void Fill(std::int16_t* stereo, int frames);

  struct Cleaner;
  Capture on_capture_;
  Play on_play_;
  std::uint32_t capture_ = 0;  // SDL_AudioDeviceID, 0: not open
  std::uint32_t output_ = 0;
  bool audio_started_ = false;
  std::string trouble_;
  std::atomic<std::uint8_t> level_{0};
  // Capture thread: samples short of a frame.
  std::vector<std::int16_t> pending_;
  // Output thread: stereo frames mixed but not yet handed to SDL.
  std::vector<std::int16_t> block_;
  std::size_t block_used_ = 0;
  std::mutex cleaner_mutex_;  // both threads feed the echo canceller
  Cleaner* cleaner_ = nullptr;
};

}  // namespace audio
