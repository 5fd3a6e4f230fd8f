// Voice in the world: once the session is up it asks the server for voice,
// sends what the microphone says while the user talks (push to talk, or
// when the level passes a threshold) and feeds what others say, placed by
// where they stand, to the sound card. Without an audio device voice is off
// with one log line.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <glm/glm.hpp>

#include "client/audio/voice_device.h"
#include "client/audio/voice_mixer.h"
#include "client/managers/manager_accessor.h"

struct VoiceSettings {
  bool enabled = true;
  bool push_to_talk = true;  // hold V; otherwise talk when the level passes the threshold
  int threshold = 90;        // level 0..255 (FrameLevel)
  std::string microphone;    // empty: the system's default
  std::string output;
  bool echo_cancellation = true;
  double range = 30;         // world units where a voice falls to nothing
  std::string falloff = "inverse";
};

class VoiceManager {
 public:
  // Voice activity keeps sending this many frames after the level falls,
  // so words are not cut between syllables.
  static constexpr int kHangoverFrames = 15;
  // A speaker counts as speaking for this many frames after his last one heard.
  static constexpr int kSpeakingFrames = 10;

  VoiceManager(const ManagerAccessorPtr& manager_accessor, const VoiceSettings& settings);
  ~VoiceManager();

  // Main thread, each frame: `talk_held` is the push-to-talk key; the
  // listener is the local player, hearing along `forward`.
  void Update(bool talk_held, const glm::vec3& forward);

  const VoiceSettings& settings() const { return settings_; }
  // True while voice runs (a session asked for it and a device opened).
  bool on() const { return device_ != nullptr; }
  // Muted, nothing of the microphone is sent, whatever the keys.
  void set_muted(bool muted);
  bool muted() const { return muted_; }
  // True while the microphone's frames go out (talk held, or the level
  // passed the threshold and has not long fallen).
  bool sending() const { return sending_; }
  // Other devices (SDL names, empty for the system's default): once voice
  // has started, the open ones are closed and these opened.
  void SetDevices(const std::string& microphone, const std::string& output);
  // A factor on one person's voice, 0 (off) to 1 (as he speaks).
  void SetVolume(std::uint32_t id, double factor);
  double volume(std::uint32_t id) const;
  // Whether user `id` (the local one too) is speaking now.
  bool speaking(std::uint32_t id) const;
  // The microphone's level (0..255) for a meter.
  std::uint8_t level() const { return device_ ? device_->level() : 0; }

 private:
  // Opens the sound card as the settings say; false (and a log line) when
  // there is no output to play on.
  bool OpenDevice();
  void Captured(const std::int16_t* samples);
  // Sets the player's speaking sign and tells the cards; false while the
  // roster does not know `id`.
  bool Tell(std::uint32_t id, bool speaking);

  ManagerAccessorPtr manager_accessor_;
  VoiceSettings settings_;
  audio::Falloff falloff_ = audio::Falloff::kInverse;
  bool started_ = false;  // asked the server, or found voice off
  std::atomic<bool> muted_{false};
  std::map<std::uint32_t, double> volumes_;
  // Shared with the network thread, which pushes what it receives.
  std::shared_ptr<audio::VoiceMixer> mixer_ = std::make_shared<audio::VoiceMixer>();
  std::unique_ptr<audio::VoiceEncoder> encoder_;
  std::unique_ptr<audio::VoiceDevice> device_;

  // Capture thread to main thread: whether to send, and the payloads sent.
  std::atomic<bool> talking_{false};
  std::mutex outbox_mutex_;
  std::deque<std::string> outbox_;
  std::uint16_t sequence_ = 0;  // capture thread
  int hangover_ = 0;            // capture thread
  bool was_sending_ = false;    // capture thread
  std::atomic<bool> sending_{false};
  // The own voice's mouth shape, from the capture thread.
  std::atomic<wchar_t> own_vowel_{0};
  std::atomic<float> own_open_{0.0f};

  // Main thread: frames left for which each speaker still counts as speaking.
  std::map<std::uint32_t, int> speaking_;
  std::uint32_t local_id_ = 0;  // the session's user id
  bool told_sending_ = false;   // what the cards last heard of us
};
