/*
 * Compresses 48 kHz mono voice with Opus, turns packets back into samples, measures loudness and
 * reads or writes small WAV files. The encoder and the decoder each hold one Opus state that
 * carries over from frame to frame, so a stream needs its own object and its frames in order. For
 * a lost frame, Recover must run on the following packet before Decode gets that same packet.
 * Setup and encoding errors throw, while decoding errors give silence so that playback goes on.
 */
#include "client/audio/voice_codec.h"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace audio {

namespace {

// At the highest bitrate, 64000, a 20 ms frame averages 160 bytes, so this leaves room for larger
// ones.
constexpr int kMaxPacket = 400;

std::runtime_error OpusError(const char* what, int code) {
  return std::runtime_error(std::string(what) + ": " + opus_strerror(code));
}

}  // namespace

struct VoiceEncoder::Impl {
  OpusEncoder* encoder = nullptr;
  ~Impl() { opus_encoder_destroy(encoder); }
};

VoiceEncoder::VoiceEncoder(int bitrate) : impl_(new Impl) {
  int error = 0;
  impl_->encoder = opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_VOIP, &error);
  if (error != OPUS_OK) throw OpusError("opus_encoder_create", error);
  opus_encoder_ctl(impl_->encoder, OPUS_SET_BITRATE(std::clamp(bitrate, 6000, 64000)));
  // Redundancy for one lost frame in ten, which the decoder rebuilds from.
  opus_encoder_ctl(impl_->encoder, OPUS_SET_INBAND_FEC(1));
  // Without an expected loss above zero, Opus spends no bits on redundancy even with FEC switched
  // on.
  opus_encoder_ctl(impl_->encoder, OPUS_SET_PACKET_LOSS_PERC(10));
}

// Defined here because unique_ptr can delete Impl only where the type is complete.
VoiceEncoder::~VoiceEncoder() = default;

std::string VoiceEncoder::Encode(const std::int16_t* samples) {
  unsigned char packet[kMaxPacket];
  const int size = opus_encode(impl_->encoder, samples, kFrameSamples, packet, kMaxPacket);
  if (size < 0) throw OpusError("opus_encode", size);
  return std::string(reinterpret_cast<const char*>(packet), static_cast<std::size_t>(size));
}

struct VoiceDecoder::Impl {
  OpusDecoder* decoder = nullptr;
  ~Impl() { opus_decoder_destroy(decoder); }
};

VoiceDecoder::VoiceDecoder() : impl_(new Impl) {
  int error = 0;
  impl_->decoder = opus_decoder_create(kSampleRate, 1, &error);
  if (error != OPUS_OK) throw OpusError("opus_decoder_create", error);
}

VoiceDecoder::~VoiceDecoder() = default;

std::vector<std::int16_t> VoiceDecoder::Decode(const std::string& frame) {
  std::vector<std::int16_t> samples(kFrameSamples, 0);
  const int got = opus_decode(impl_->decoder, reinterpret_cast<const unsigned char*>(frame.data()),
                              static_cast<opus_int32>(frame.size()), samples.data(),
                              kFrameSamples, 0);
  // A packet shorter than 20 ms leaves the zeros after it in place, so callers get kFrameSamples
  // samples either way.
  if (got < 0) std::fill(samples.begin(), samples.end(), 0);
  return samples;
}

std::vector<std::int16_t> VoiceDecoder::Recover(const std::string& next) {
  std::vector<std::int16_t> samples(kFrameSamples, 0);
  // Null data asks Opus to conceal from its own state; with a packet, the last argument of 1
  // decodes its redundant copy of the previous frame instead of the packet's own sound.
  const auto* data = next.empty() ? nullptr : reinterpret_cast<const unsigned char*>(next.data());
  const int got = opus_decode(impl_->decoder, data, static_cast<opus_int32>(next.size()),
                              samples.data(), kFrameSamples, next.empty() ? 0 : 1);
  if (got < 0) std::fill(samples.begin(), samples.end(), 0);
  return samples;
}

std::uint8_t FrameLevel(const std::int16_t* samples, int count) {
  if (count <= 0) return 0;
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  const double rms = std::sqrt(sum / count) / 32768.0;
  if (rms <= 0) return 0;
  const double db = 20 * std::log10(rms);  // 0 at full scale
  // An RMS of a tenth of full scale is -20 dB, giving 40 / 60 * 255 = 170; -60 dB and below give
  // 0.
  return static_cast<std::uint8_t>(std::clamp((db + 60) / 60 * 255, 0.0, 255.0));
}

namespace {

// Each byte goes through uint8_t because a signed char of 0x80 or more would spread its sign over
// the higher bytes.
std::uint32_t U32(const char* p) {
  return static_cast<std::uint8_t>(p[0]) | static_cast<std::uint8_t>(p[1]) << 8 |
         static_cast<std::uint8_t>(p[2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[3])) << 24;
}
std::uint16_t U16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(p[0]) | static_cast<std::uint8_t>(p[1]) << 8);
}
void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void PutU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v));
  out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

Wav ReadWav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path.string() + ": cannot be read");
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    throw std::runtime_error(path.string() + ": not a WAV file");
  }
  Wav wav;
  bool format = false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const std::uint32_t size = U32(bytes.data() + at + 4);
    const std::size_t body = at + 8;
    // The loop condition keeps body within the file, so the subtraction cannot wrap, and this
    // check bounds the reads below.
    if (size > bytes.size() - body) throw std::runtime_error(path.string() + ": cut short");
    if (id == "fmt " && size >= 16) {
      const char* f = bytes.data() + body;
      if (U16(f) != 1 || U16(f + 2) != 1 || U16(f + 14) != 16) {
        throw std::runtime_error(path.string() + ": not mono 16-bit PCM");
      }
      wav.sample_rate = static_cast<int>(U32(f + 4));
      format = true;
    } else if (id == "data") {
      if (!format) throw std::runtime_error(path.string() + ": data before its format");
      // An odd last byte is dropped: 5 bytes give 2 samples.
      wav.samples.resize(size / 2);
      std::memcpy(wav.samples.data(), bytes.data() + body, wav.samples.size() * 2);
      return wav;
    }
    // Chunks are padded to even length, so a 5-byte body is followed by one byte to skip.
    at = body + size + (size & 1);
  }
  throw std::runtime_error(path.string() + ": no samples");
}

void WriteWav(const std::filesystem::path& path, const Wav& wav) {
  const std::uint32_t data = static_cast<std::uint32_t>(wav.samples.size() * 2);
  std::string out = "RIFF";
  // 36 counts what follows this field before the samples: 4 for WAVE, 24 for the format chunk, 8
  // for the data header. With 100 samples it holds 236.
  PutU32(out, 36 + data);
  out += "WAVEfmt ";
  PutU32(out, 16);
  PutU16(out, 1);
  PutU16(out, 1);
  PutU32(out, static_cast<std::uint32_t>(wav.sample_rate));
  PutU32(out, static_cast<std::uint32_t>(wav.sample_rate * 2));
  PutU16(out, 2);
  PutU16(out, 16);
  out += "data";
  PutU32(out, data);
  out.append(reinterpret_cast<const char*>(wav.samples.data()), data);
  std::ofstream file(path, std::ios::binary);
  if (!file.write(out.data(), static_cast<std::streamsize>(out.size()))) {
    throw std::runtime_error(path.string() + ": cannot be written");
  }
}

}  // namespace audio
