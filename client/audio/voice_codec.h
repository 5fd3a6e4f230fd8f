// Voice as the client sends it: 20 ms frames of 48 kHz mono 16-bit samples,
// Opus in between with in-band forward error correction, so a frame lost on
// the way is rebuilt from the next one or concealed. Also the level byte
// that tells the server who is loudest, and mono 16-bit WAV files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace audio {

constexpr int kSampleRate = 48000;
constexpr int kFrameSamples = 960;  // 20 ms

class VoiceEncoder {
 public:
  // `bitrate` in bits a second; 64000 at most is what the server's budget takes.
  explicit VoiceEncoder(int bitrate = 32000);
  ~VoiceEncoder();
  VoiceEncoder(const VoiceEncoder&) = delete;
  VoiceEncoder& operator=(const VoiceEncoder&) = delete;
  // One frame of kFrameSamples samples; throws std::runtime_error on failure.
  std::string Encode(const std::int16_t* samples);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class VoiceDecoder {
 public:
  VoiceDecoder();
  ~VoiceDecoder();
  VoiceDecoder(const VoiceDecoder&) = delete;
  VoiceDecoder& operator=(const VoiceDecoder&) = delete;
  // kFrameSamples samples of `frame`; silence for a frame that does not decode.
  std::vector<std::int16_t> Decode(const std::string& frame);
  // The frame before `next`, lost on the way: rebuilt from the redundancy
  // `next` carries, or concealed when it carries none (an empty `next`).
  std::vector<std::int16_t> Recover(const std::string& next);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 0 for silence up to 255 for a full-scale frame, by its RMS on a dB scale
// (60 dB of range), so the loudest speakers can be told apart.
std::uint8_t FrameLevel(const std::int16_t* samples, int count);

// Mono 16-bit PCM; throws std::runtime_error for anything else, naming why.
struct Wav {
  int sample_rate = kSampleRate;
  std::vector<std::int16_t> samples;
};
Wav ReadWav(const std::filesystem::path& path);
void WriteWav(const std::filesystem::path& path, const Wav& wav);

}  // namespace audio
