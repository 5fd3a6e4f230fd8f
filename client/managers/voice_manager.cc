/*
 * Carries speech both ways between the audio device, the connection and the characters. Captured
 * runs on the device's thread, decides whether a frame is speech and queues it encoded; Update,
 * called once a frame on the main thread, sends the queue. Incoming frames go to mixer_ straight
 * from the network thread, and Update sets each speaker's gain by distance and tells the cards and
 * characters who speaks. The encoder must exist before the device opens, and the device must stop
 * before the mixer goes.
 */
#include "client/managers/voice_manager.h"

#include <algorithm>

#include "client/audio/mouth_shape.h"
#include "client/managers/card_events.h"
#include "client/managers/command_manager.h"
#include "client/managers/player_manager.h"
#include "client/network/client.h"
#include "network/logger.h"
#include "network/voice.h"

namespace {

// Bits a second: over the session (no UDP) voice shares the TCP stream
// with everything else, so it speaks at half.
constexpr int kUdpBitrate = 32000;
constexpr int kSessionBitrate = 16000;

}  // namespace

VoiceManager::VoiceManager(const ManagerAccessorPtr& manager_accessor,
                           const VoiceSettings& settings)
    : manager_accessor_(manager_accessor), settings_(settings) {
  if (!audio::ParseFalloff(settings_.falloff, &falloff_)) {
    Logger::Info("voice_falloff \"%1%\" is neither linear nor inverse: inverse",
                          LogText(settings_.falloff));
  }
}

VoiceManager::~VoiceManager() {
  // The device's threads call into this object: stop them first.
  device_.reset();
}

void VoiceManager::SetVolume(std::uint32_t id, double factor) {
  volumes_[id] = std::clamp(factor, 0.0, 1.0);
}

double VoiceManager::volume(std::uint32_t id) const {
  auto it = volumes_.find(id);
  return it == volumes_.end() ? 1.0 : it->second;
}

bool VoiceManager::speaking(std::uint32_t id) const {
  // The local user's state comes from the capture side, not from what the mixer hears. The test
  // for 0 keeps id 0 from matching when there is no session.
  if (id == local_id_ && id != 0) return sending_;
  auto it = speaking_.find(id);
  return it != speaking_.end() && it->second > 0;
}

void VoiceManager::Captured(const std::int16_t* samples) {
  const std::uint8_t level = audio::FrameLevel(samples, audio::kFrameSamples);
  bool send = talking_;
  if (!settings_.push_to_talk && !muted_) {
    if (level >= settings_.threshold) {
      // Speech lasts a while beyond the last loud frame. Were kHangoverFrames 3, one loud and
      // three quiet frames would give 3, 2, 1, 0: the first two quiet ones still count as speech
      // and the third goes out as the closing frame.
      hangover_ = kHangoverFrames;
    } else if (hangover_ > 0) {
      --hangover_;
    }
    send = hangover_ > 0;
  }
  // The first frame after speech ends is still sent, flagged kLastOfSpurt, so receivers learn of
  // the end. The silence after it uses up no sequence numbers.
  if (!send && !was_sending_) return;
  network::voice::Payload payload;
  payload.sequence = sequence_++;
  payload.level = level;
  payload.flags = send ? 0 : network::voice::kLastOfSpurt;
  payload.frame = encoder_->Encode(samples);
  const audio::MouthShape mouth =
      send ? audio::MouthShapeOf(samples, audio::kFrameSamples) : audio::MouthShape();
  own_vowel_ = mouth.vowel;
  own_open_ = mouth.open;
  was_sending_ = send;
  sending_ = send;
  std::lock_guard lock(outbox_mutex_);
  outbox_.push_back(network::voice::EncodePayload(payload));
  // A main thread that stalls does not pile up old speech.
  while (outbox_.size() > 50) outbox_.pop_front();
}

// Passes a change of speaking to the roster record, the mouth and the cards. It returns false
// while the roster lacks the id, which lets Update try again for the local user in the next frame.
bool VoiceManager::Tell(std::uint32_t id, bool speaking) {
  auto players = manager_accessor_->player_manager();
  if (!players) return false;
  auto it = players->players().find(id);
  if (it == players->players().end()) return false;
  it->second->set_speaking(speaking);
  if (!speaking) players->SetVoiceMouth(id, 0, 0.0f);
  if (auto events = manager_accessor_->card_events()) events->OnVoice(it->second, speaking);
  return true;
}

void VoiceManager::set_muted(bool muted) {
  if (muted_.exchange(muted) != muted) Logger::Info(muted ? "Voice muted" : "Voice unmuted");
}

bool VoiceManager::OpenDevice() {
  audio::VoiceDeviceOptions options;
  options.microphone = settings_.microphone;
  options.output = settings_.output;
  options.echo_cancellation = settings_.echo_cancellation;
  auto device = std::make_unique<audio::VoiceDevice>(
      options, [this](const std::int16_t* samples) { Captured(samples); },
      [mixer = mixer_.get()](std::int16_t* stereo) { mixer->Mix(stereo); });
  // The new device stays in a local pointer until it proves able to play; otherwise it is
  // destroyed on return and device_ stays as it was. A missing microphone is accepted.
  if (!device->playing()) {
    Logger::Info("Voice is off: %1%", device->trouble());
    return false;
  }
  if (!device->capturing()) Logger::Info("Voice: listening only, %1%", device->trouble());
  device_ = std::move(device);
  return true;
}

void VoiceManager::SetDevices(const std::string& microphone, const std::string& output) {
  if (microphone == settings_.microphone && output == settings_.output) return;
  settings_.microphone = microphone;
  settings_.output = output;
  // Before voice starts the settings are enough; after, the old device's
  // threads stop before the new one's start (a device that failed to open
  // is tried again with the new names).
  if (!encoder_) return;
  device_.reset();
  if (OpenDevice()) {
    Logger::Info("Voice devices: microphone \"%1%\", output \"%2%\"",
                 LogText(microphone.empty() ? "default" : microphone),
                 LogText(output.empty() ? "default" : output));
  }
}

void VoiceManager::Update(bool talk_held, const glm::vec3& forward) {
  auto commands = manager_accessor_->command_manager();
  network::Client* client = commands && commands->connected() ? commands->client() : nullptr;
  if (!client) return;
  local_id_ = commands->local_user_id();
  if (!started_ && settings_.enabled) {
    // Set before anything can fail, so this block runs once; a device that did not open is tried
    // again by SetDevices, not here.
    started_ = true;
    // Frames go into the jitter buffers as they arrive, on the network
    // thread: taken in once a frame, a slow frame loop would starve them.
    client->SetVoiceSink([mixer = std::weak_ptr<audio::VoiceMixer>(mixer_)](
                             network::Client::VoiceFrame frame) {
      auto payload = network::voice::DecodePayload(frame.payload);
      // The sink holds the mixer weakly, so a frame that arrives after the mixer is gone is
      // dropped.
      const auto shared = mixer.lock();
      if (!payload || !shared) return;
      shared->Push(frame.speaker, payload->sequence, std::move(payload->frame),
                   (payload->flags & network::voice::kLastOfSpurt) != 0);
    });
    const network::VoiceMode mode = client->StartVoice();
    encoder_ = std::make_unique<audio::VoiceEncoder>(mode == network::kVoiceTcp ? kSessionBitrate
                                                                                : kUdpBitrate);
    OpenDevice();
  }
  if (!device_) return;
  // Stays false without push-to-talk, where Captured goes by the level instead.
  talking_ = settings_.push_to_talk && talk_held && !muted_;
  {
    std::deque<std::string> outbox;
    {
      std::lock_guard lock(outbox_mutex_);
      outbox.swap(outbox_);
    }
    for (const auto& payload : outbox) client->SendVoice(payload);
  }
  // Place every speaker by where his character stands.
  auto players = manager_accessor_->player_manager();
  const auto heard = mixer_->Heard();
  if (players) {
    const auto local = players->GetPlayer(local_id_);
    const glm::vec3 listener = local ? local->position().point() : glm::vec3(0.0f);
    for (const auto& [id, player] : players->players()) {
      if (id == local_id_) continue;
      // Height counts in the distance but not in the direction: an offset of (3, 4, 0) is 5 units
      // away and is placed by x 3 and z 0. The chosen volume scales the gain, so 0.5 halves it.
      const glm::vec3 d = player->position().point() - listener;
      const float gain = audio::DistanceGain(glm::length(d), static_cast<float>(settings_.range),
                                             falloff_) *
                         static_cast<float>(volume(id));
      mixer_->Place(id, audio::Place(d.x, d.z, forward.x, forward.z, gain));
    }
  }
  // Who speaks, for the cards.
  for (auto& [id, frames] : speaking_) {
    // Counts down from the last frame heard, so short pauses do not flicker on the cards. With
    // kSpeakingFrames at 10, a speaker last heard in frame 100 is told silent in frame 110.
    if (frames > 0 && --frames == 0) Tell(id, false);
  }
  for (const auto& [id, level] : heard) {
    if (level == 0) continue;
    int& frames = speaking_[id];
    if (frames == 0) Tell(id, true);
    frames = kSpeakingFrames;
    if (players) {
      const auto samples = mixer_->LastSamples(id);
      const auto mouth = audio::MouthShapeOf(samples.data(), static_cast<int>(samples.size()));
      players->SetVoiceMouth(id, mouth.vowel, mouth.open);
    }
  }
  if (players && sending_) players->SetVoiceMouth(local_id_, own_vowel_, own_open_);
  // Until the roster knows us (its list may come after voice started) the
  // cards are told later.
  if (const bool now = sending_; now != told_sending_ && Tell(local_id_, now)) {
    told_sending_ = now;
  }
}
