#include "client/audio/voice_device.h"

#include <SDL.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cstring>
#include <deque>

namespace audio {

namespace {

// The echo canceller's memory: how long after we play it the microphone may
// still hear it (a room's reverberation and the card's own buffers).
constexpr int kEchoTailSamples = kSampleRate / 5;
// Output frames the canceller may wait for the microphone to catch up; more
// means the two threads drifted apart and the oldest are dropped.
constexpr std::size_t kMaxReference = 10;

std::vector<std::string> DeviceNames(int capture) {
  std::vector<std::string> names;
  // With voice off SDL's audio is not running; it is started for the count.
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return names;
  const int count = SDL_GetNumAudioDevices(capture);
  for (int i = 0; i < count; ++i) {
    if (const char* name = SDL_GetAudioDeviceName(i, capture)) names.emplace_back(name);
  }
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  return names;
}

// 20 ms frames of 16-bit samples at our rate; an empty name is the system's
// default device.
SDL_AudioDeviceID OpenDevice(const std::string& name, bool capture, int channels,
                             SDL_AudioCallback callback, void* userdata) {
  SDL_AudioSpec want{};
  want.freq = kSampleRate;
  want.format = AUDIO_S16SYS;
  want.channels = static_cast<Uint8>(channels);
  want.samples = kFrameSamples;
  want.callback = callback;
  want.userdata = userdata;
  SDL_AudioSpec have{};
  return SDL_OpenAudioDevice(name.empty() ? nullptr : name.c_str(), capture ? 1 : 0, &want, &have, 0);
}

}  // namespace

// Echo cancellation against what we played, then noise suppression (which
// also takes out what echo the canceller left).
struct VoiceDevice::Cleaner {
  Cleaner() {
    echo = speex_echo_state_init(kFrameSamples, kEchoTailSamples);
    int rate = kSampleRate;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    preprocess = speex_preprocess_state_init(kFrameSamples, kSampleRate);
    int on = 1;
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(preprocess, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
  }
  ~Cleaner() {
    speex_preprocess_state_destroy(preprocess);
    speex_echo_state_destroy(echo);
  }
  SpeexEchoState* echo;
  SpeexPreprocessState* preprocess;
  std::deque<std::vector<std::int16_t>> reference;  // mono, as played
};

VoiceDevice::VoiceDevice(const VoiceDeviceOptions& options, Capture on_capture, Play on_play)
    : on_capture_(std::move(on_capture)), on_play_(std::move(on_play)) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    trouble_ = std::string("no audio (") + SDL_GetError() + ")";
    return;
  }
  audio_started_ = true;
  if (on_play_) {
    output_ = OpenDevice(options.output, false, 2, &VoiceDevice::OnPlay, this);
    if (output_ == 0) trouble_ = std::string("no output device (") + SDL_GetError() + ")";
  }
  if (on_capture_) {
    capture_ = OpenDevice(options.microphone, true, 1, &VoiceDevice::OnCapture, this);
    if (capture_ == 0) {
      if (!trouble_.empty()) trouble_ += ", ";
      trouble_ += std::string("no microphone (") + SDL_GetError() + ")";
    }
  }
  // Without output there is no echo to cancel, but noise still is.
  if (capture_ != 0 && options.echo_cancellation) cleaner_ = new Cleaner;
  if (output_ != 0) SDL_PauseAudioDevice(output_, 0);
  if (capture_ != 0) SDL_PauseAudioDevice(capture_, 0);
}

VoiceDevice::~VoiceDevice() {
  // Closing waits for a callback that is running.
  if (capture_ != 0) SDL_CloseAudioDevice(capture_);
  if (output_ != 0) SDL_CloseAudioDevice(output_);
  delete cleaner_;
  if (audio_started_) SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

std::vector<std::string> VoiceDevice::Microphones() { return DeviceNames(1); }
std::vector<std::string> VoiceDevice::Outputs() { return DeviceNames(0); }

void VoiceDevice::OnCapture(void* self, std::uint8_t* bytes, int length) {
  static_cast<VoiceDevice*>(self)->Captured(reinterpret_cast<const std::int16_t*>(bytes),
                                            length / 2);
}

void VoiceDevice::OnPlay(void* self, std::uint8_t* bytes, int length) {
  static_cast<VoiceDevice*>(self)->Fill(reinterpret_cast<std::int16_t*>(bytes), length / 4);
}

void VoiceDevice::Captured(const std::int16_t* samples, int count) {
  pending_.insert(pending_.end(), samples, samples + count);
  std::size_t used = 0;
  std::vector<std::int16_t> clean(kFrameSamples);
  while (pending_.size() - used >= static_cast<std::size_t>(kFrameSamples)) {
    const std::int16_t* frame = pending_.data() + used;
    used += kFrameSamples;
    if (cleaner_) {
      std::lock_guard lock(cleaner_mutex_);
      if (cleaner_->reference.empty()) {
        std::copy(frame, frame + kFrameSamples, clean.begin());
      } else {
        speex_echo_cancellation(cleaner_->echo, frame, cleaner_->reference.front().data(),
                                clean.data());
        cleaner_->reference.pop_front();
      }
      speex_preprocess_run(cleaner_->preprocess, clean.data());
      frame = clean.data();
    }
    level_ = FrameLevel(frame, kFrameSamples);
    on_capture_(frame);
  }
  pending_.erase(pending_.begin(), pending_.begin() + used);
}

void VoiceDevice::Fill(std::int16_t* stereo, int frames) {
  while (frames > 0) {
    if (block_used_ >= block_.size()) {
      block_.assign(2 * kFrameSamples, 0);
      on_play_(block_.data());
      block_used_ = 0;
      if (cleaner_) {
        std::vector<std::int16_t> mono(kFrameSamples);
        for (int i = 0; i < kFrameSamples; ++i) {
          mono[i] = static_cast<std::int16_t>((block_[2 * i] + block_[2 * i + 1]) / 2);
        }
        std::lock_guard lock(cleaner_mutex_);
        cleaner_->reference.push_back(std::move(mono));
        if (cleaner_->reference.size() > kMaxReference) cleaner_->reference.pop_front();
      }
    }
    const int take = std::min<int>(frames, static_cast<int>((block_.size() - block_used_) / 2));
    std::memcpy(stereo, block_.data() + block_used_, take * 4);
    stereo += 2 * take;
    block_used_ += 2 * take;
    frames -= take;
  }
}

}  // namespace audio
