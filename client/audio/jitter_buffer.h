// One speaker's frames between the network and the mixer: put back in order
// by sequence number, a frame that comes after its turn dropped, a lost one
// rebuilt from the next frame's redundancy or concealed, and the depth
// (frames held before playing) grown when the network starves it and shrunk
// when it stays full, so a steady link plays with little delay.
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
  static constexpr int kMinDepth = 1;
  static constexpr int kMaxDepth = 10;  // 200 ms
  // Frames held this far ahead of the next one to play are a new talk (the
  // speaker's counter moved on while we heard nothing): start afresh.
  static constexpr int kMaxAhead = 50;
  // Pulls in a row with more than depth + 2 frames held before one is
  // dropped to shrink the delay.
  static constexpr int kFullPulls = 50;
  // Frames concealed in a row, with nothing held, before playing stops and
  // waits for the depth again.
  static constexpr int kMaxConcealed = 3;

  explicit JitterBuffer(int depth = 2) : depth_(depth) {}

  // `last`: the speaker let go after this frame.
  void Push(std::uint16_t sequence, std::string frame, bool last);
  // The next 20 ms (kFrameSamples samples), or nothing while not playing.
  std::optional<std::vector<std::int16_t>> Pull();

  bool playing() const { return playing_; }
  int depth() const { return depth_; }
  int held() const { return static_cast<int>(frames_.size()); }
  // Counters since made: frames dropped for coming too late, frames played
  // from the next frame's redundancy, frames concealed without any.
  int late() const { return late_; }
  int recovered() const { return recovered_; }
  int concealed() const { return concealed_; }

 private:
  struct Held {
    std::string frame;
    bool last = false;
  };
  // Sequence numbers wrap at 65536: held frames are keyed by their distance
  // from the next one to play.
  std::int32_t Unwrap(std::uint16_t sequence) const;
  std::vector<std::int16_t> Take();

  VoiceDecoder decoder_;
  std::map<std::int32_t, Held> frames_;
  std::int32_t next_ = 0;   // unwrapped sequence of the next frame to play
  bool started_ = false;    // next_ means something
  bool fresh_ = true;       // nothing played since the start
  bool playing_ = false;
  bool ended_ = false;      // the frame before next_ was the last of a spurt
  int depth_;
  int full_pulls_ = 0;
  int concealed_in_row_ = 0;
  int late_ = 0;
  int recovered_ = 0;
  int concealed_ = 0;
};

}  // namespace audio
