#include "client/audio/jitter_buffer.h"

#include <algorithm>

namespace audio {

std::int32_t JitterBuffer::Unwrap(std::uint16_t sequence) const {
  const auto delta = static_cast<std::int16_t>(sequence - static_cast<std::uint16_t>(next_));
  return next_ + delta;
}

void JitterBuffer::Push(std::uint16_t sequence, std::string frame, bool last) {
  if (!started_) {
    next_ = sequence;
    started_ = true;
  }
  std::int32_t at = Unwrap(sequence);
  if (at >= next_ + kMaxAhead || (!playing_ && at <= next_ - kMaxAhead)) {
    // A new talk after a long silence, or a speaker whose count started
    // again: nothing held belongs with it.
    frames_.clear();
    playing_ = false;
    ended_ = false;
    fresh_ = true;
    next_ = at;
  }
  if (at < next_) {
    // Before anything played, an earlier frame is only the first to come.
    if (!fresh_) {
      ++late_;
      return;
    }
    next_ = at;
  }
  if (frames_.count(at) != 0) return;  // a copy
  frames_.emplace(at, Held{std::move(frame), last});
  if (!playing_ && (held() >= depth_ || last)) {
    playing_ = true;
    ended_ = false;
    // Begin with the oldest held frame, not at a gap before it.
    next_ = frames_.begin()->first;
    concealed_in_row_ = 0;
  }
}

std::vector<std::int16_t> JitterBuffer::Take() {
  auto it = frames_.find(next_);
  if (it != frames_.end()) {
    auto samples = decoder_.Decode(it->second.frame);
    ended_ = it->second.last;
    frames_.erase(it);
    concealed_in_row_ = 0;
    return samples;
  }
  auto following = frames_.find(next_ + 1);
  if (following != frames_.end()) {
    ++recovered_;
    concealed_in_row_ = 0;
    return decoder_.Recover(following->second.frame);
  }
  ++concealed_;
  ++concealed_in_row_;
  return decoder_.Recover(std::string());
}

std::optional<std::vector<std::int16_t>> JitterBuffer::Pull() {
  if (!playing_) return std::nullopt;
  if (frames_.empty() && (ended_ || concealed_in_row_ >= kMaxConcealed)) {
    // Out of frames: the talk ended, or the network starves us and we wait
    // for a deeper buffer.
    if (!ended_) depth_ = std::min(depth_ + 1, kMaxDepth);
    playing_ = false;
    concealed_in_row_ = 0;
    return std::nullopt;
  }
  if (held() > depth_ + 2) {
    if (++full_pulls_ >= kFullPulls) {
      // Held long above what the link needs: skip one frame to play sooner.
      frames_.erase(frames_.begin());
      next_ = frames_.begin()->first;
      full_pulls_ = 0;
      depth_ = std::max(depth_ - 1, kMinDepth);
    }
  } else {
    full_pulls_ = 0;
  }
  auto samples = Take();
  ++next_;
  fresh_ = false;
  return samples;
}

}  // namespace audio
