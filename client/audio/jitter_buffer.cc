#include "client/audio/jitter_buffer.h"

#include <algorithm>

namespace audio {

std::int32_t JitterBuffer::Unwrap(std::uint16_t sequence) const {
  const auto delta = static_cast<std::int16_t>(sequence - static_cast<std::uint16_t>(next_));
  return next_ + delta;
}

int JitterBuffer::buffered() const {
  return held() * kFrameSamples + static_cast<int>(out_.size());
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
    out_.clear();
    playing_ = false;
    ended_ = false;
    fresh_ = true;
    shed_ = 0;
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
    window_pulls_ = 0;
    window_waited_ = false;
  }
}

std::vector<std::int16_t> JitterBuffer::Take() {
  auto it = frames_.find(next_);
  if (it != frames_.end()) {
    auto samples = decoder_.Decode(it->second.frame);
    ended_ = it->second.last;
    frames_.erase(it);
    ++next_;
    concealed_in_row_ = 0;
    quiet_ = FrameLevel(samples.data(), kFrameSamples) < kQuietLevel;
    return samples;
  }
  if (frames_.empty()) {
    if (ended_) return std::vector<std::int16_t>(kFrameSamples, 0);
    // Nothing later has come either: the frame is late rather than lost
    // (the speaker's clock runs slower than ours), so it is waited for.
    ++concealed_;
    ++concealed_in_row_;
    return quiet_ ? std::vector<std::int16_t>(kFrameSamples, 0) : decoder_.Recover(std::string());
  }
  auto following = frames_.find(next_ + 1);
  ++next_;
  if (following != frames_.end()) {
    ++recovered_;
    concealed_in_row_ = 0;
    return decoder_.Recover(following->second.frame);
  }
  ++concealed_;
  ++concealed_in_row_;
  return decoder_.Recover(std::string());
}

void JitterBuffer::Shed(std::vector<std::int16_t>* samples) {
  // Never so far that the next turn would have to wait.
  if (shed_ <= 0 || frames_.empty()) return;
  const int count = static_cast<int>(samples->size());
  if (FrameLevel(samples->data(), count) < kQuietLevel) {
    // Silence cut short is not heard.
    const int cut = std::min(shed_, count);
    samples->resize(count - cut);
    shed_ -= cut;
    shed_total_ += cut;
    speech_to_shed_ = 0;
    return;
  }
  // A pause comes soon in most speech; without one it is played a little
  // faster, resampled onto fewer samples.
  if (++speech_to_shed_ < kSqueezeAfter) return;
  const int cut = std::min(shed_, kMaxSqueeze);
  const int length = count - cut;
  std::vector<std::int16_t> squeezed(length);
  const double step = static_cast<double>(count - 1) / (length - 1);
  for (int i = 0; i < length; ++i) {
    const double at = i * step;
    const int j = std::min(static_cast<int>(at), count - 2);
    const double f = at - j;
    squeezed[i] = static_cast<std::int16_t>((*samples)[j] * (1 - f) + (*samples)[j + 1] * f);
  }
  *samples = std::move(squeezed);
  shed_ -= cut;
  shed_total_ += cut;
}

void JitterBuffer::Stretch(std::vector<std::int16_t>* samples) {
  if (ended_ || shed_ > 0 || buffered() >= (depth_ - 1) * kFrameSamples) return;
  const int count = static_cast<int>(samples->size());
  if (count == 0 || FrameLevel(samples->data(), count) >= kQuietLevel) return;
  samples->resize(count + kFrameSamples / 2, 0);
  stretched_total_ += kFrameSamples / 2;
}

void JitterBuffer::Watch(bool waited) {
  const int spare = buffered();
  if (window_pulls_ == 0 || spare < window_least_) window_least_ = spare;
  window_waited_ = window_waited_ || waited;
  if (++window_pulls_ < kWindowPulls) return;
  if (window_waited_) {
    calm_windows_ = 0;
  } else {
    // Right after a pull a steady link holds depth - 1 frames; what never
    // ran below more than that is delay nobody needs.
    if (window_least_ >= depth_ * kFrameSamples) {
      shed_ = window_least_ - (depth_ - 1) * kFrameSamples - kFrameSamples / 4;
    }
    if (++calm_windows_ >= kCalmWindows) {
      depth_ = std::max(depth_ - 1, kMinDepth);
      calm_windows_ = 0;
    }
  }
  window_pulls_ = 0;
  window_waited_ = false;
}

std::optional<std::vector<std::int16_t>> JitterBuffer::Pull() {
  if (!playing_) return std::nullopt;
  if (frames_.empty() && out_.empty() && (ended_ || concealed_in_row_ >= kMaxConcealed)) {
    // Out of frames: the talk ended, or the network starves us and we wait
    // for a deeper buffer.
    if (!ended_) depth_ = std::min(depth_ + 1, kMaxDepth);
    playing_ = false;
    concealed_in_row_ = 0;
    calm_windows_ = 0;
    shed_ = 0;
    return std::nullopt;
  }
  bool waited = false;
  while (out_.size() < static_cast<std::size_t>(kFrameSamples)) {
    const int concealed = concealed_;
    const bool empty = frames_.empty();
    auto samples = Take();
    const bool wait = empty && concealed_ != concealed;
    waited = waited || wait;
    if (!wait) {
      Shed(&samples);
      Stretch(&samples);
    }
    out_.insert(out_.end(), samples.begin(), samples.end());
  }
  std::vector<std::int16_t> samples(out_.begin(), out_.begin() + kFrameSamples);
  out_.erase(out_.begin(), out_.begin() + kFrameSamples);
  fresh_ = false;
  Watch(waited);
  return samples;
}

}  // namespace audio
