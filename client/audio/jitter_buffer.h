// One speaker's frames between the network and the mixer: put back in order
// by sequence number, a frame that comes after its turn dropped, a lost one
// rebuilt from the next frame's redundancy or concealed, and the depth
// (frames held before playing) grown when the network starves it.
//
// The speaker's sound card and ours run on two clocks that never quite
// agree, so frames come a little faster or slower than we play them. A
// frame not there yet in its turn is waited for (a pause in silence, the
// decoder's concealment in speech) rather than skipped; frames that pile
// up are shed, a quiet stretch cut short or, in speech, a few samples a
// frame squeezed out, and pauses drawn out a little when they run short, so
// the delay neither grows nor saws up and down.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/audio/voice_codec.h"

namespace audio {

class JitterBuffer {
 public:
  // Two frames: a busy machine's scheduling jitters by more than one.
  static constexpr int kMinDepth = 2;
  static constexpr int kMaxDepth = 10;  // 200 ms
  // Frames held this far ahead of the next one to play are a new talk (the
  // speaker's counter moved on while we heard nothing): start afresh.
  static constexpr int kMaxAhead = 50;
  // Frames waited for in a row, with nothing held, before playing stops and
  // waits for the depth again.
  static constexpr int kMaxConcealed = 3;
  // Pulls over which the least held tells how much delay is spare.
  static constexpr int kWindowPulls = 10;
  // Windows in a row without waiting for a frame before the depth shrinks.
  static constexpr int kCalmWindows = 25;
  // A frame below this level (FrameLevel) is quiet: cut or paused unheard.
  static constexpr int kQuietLevel = 50;
  // Samples a speech frame may be squeezed by (4 %: a pitch change few hear),
  // once this many speech frames went by without a pause to cut from.
  static constexpr int kMaxSqueeze = kFrameSamples / 25;
  static constexpr int kSqueezeAfter = 25;

  explicit JitterBuffer(int depth = 2) : depth_(depth) {}

  // `last`: the speaker let go after this frame.
  void Push(std::uint16_t sequence, std::string frame, bool last);
  // The next 20 ms (kFrameSamples samples), or nothing while not playing.
  std::optional<std::vector<std::int16_t>> Pull();

  bool playing() const { return playing_; }
  int depth() const { return depth_; }
  int held() const { return static_cast<int>(frames_.size()); }
  // Samples received and not yet played: the delay the buffer adds.
  int buffered() const;
  // Counters since made: frames dropped for coming too late, frames played
  // from the next frame's redundancy, frames concealed or waited for, and
  // the samples shed to keep up with a faster speaker.
  int late() const { return late_; }
  int recovered() const { return recovered_; }
  int concealed() const { return concealed_; }
  int shed() const { return shed_total_; }
  // Samples of silence added to pauses for a slower speaker.
  int stretched() const { return stretched_total_; }

 private:
  struct Held {
    std::string frame;
    bool last = false;
  };
  // Sequence numbers wrap at 65536: held frames are keyed by their distance
  // from the next one to play.
  std::int32_t Unwrap(std::uint16_t sequence) const;
  // The next 20 ms in order: a frame, a rebuilt one, or a wait for one.
  std::vector<std::int16_t> Take();
  // Takes up to `shed_` samples out of `samples` before they are played.
  void Shed(std::vector<std::int16_t>* samples);
  // A quiet frame is followed by a little more silence while less than a
  // frame under the depth is held: the speaker's clock is slower, and a
  // pause is where waiting for him is not heard.
  void Stretch(std::vector<std::int16_t>* samples);
  // After each pull: how much was spare over the window.
  void Watch(bool waited);

  VoiceDecoder decoder_;
  std::map<std::int32_t, Held> frames_;
  std::vector<std::int16_t> out_;  // decoded, not yet pulled
  std::int32_t next_ = 0;   // unwrapped sequence of the next frame to play
  bool started_ = false;    // next_ means something
  bool fresh_ = true;       // nothing played since the start
  bool playing_ = false;
  bool ended_ = false;      // the frame before next_ was the last of a spurt
  bool quiet_ = true;       // the last frame played was quiet
  int depth_;
  int concealed_in_row_ = 0;
  int window_pulls_ = 0;
  int window_least_ = 0;    // samples
  bool window_waited_ = false;
  int calm_windows_ = 0;
  int shed_ = 0;            // samples still to shed
  int speech_to_shed_ = 0;  // speech frames played while some was to shed
  int late_ = 0;
  int recovered_ = 0;
  int concealed_ = 0;
  int shed_total_ = 0;
  int stretched_total_ = 0;
};

}  // namespace audio
