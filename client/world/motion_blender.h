// Attaches a model's animations and cross-fades from the previous one to the
// next over a blend time, optionally keeping the outgoing one at the same
// phase (walk and run). A failing kit call throws std::logic_error.
#pragma once

#include <cstdint>

class MotionBlender {
 public:
  explicit MotionBlender(int model_handle) : model_handle_(model_handle) {}
  MotionBlender(const MotionBlender&) = delete;
  MotionBlender& operator=(const MotionBlender&) = delete;

  void Play(int anim, bool sync, std::int32_t blend_ms);
  void Advance(std::int32_t ms);
  // Advance, count down the blend, drop the faded-out attachment.
  void Tick(std::int32_t ms);
  void DetachPrevious();
  void UpdateWeights();

  int prev_attach_index() const { return prev_attach_index_; }
  int current_attach_index() const { return current_attach_index_; }

 private:
  int model_handle_;
  int prev_attach_index_ = -1;
  int current_attach_index_ = -1;
  bool sync_ = false;
  std::int32_t blend_left_ = 0;
  std::int32_t blend_time_ = 0;
};
