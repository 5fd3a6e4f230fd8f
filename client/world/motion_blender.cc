/*
 * Keeps at most two animations attached to a model and moves the weight from the outgoing to the
 * incoming one. Play shifts the current attachment into the previous slot and attaches the new
 * animation at time 0; Tick advances the time, counts the blend down and detaches the outgoing one
 * at zero. Both finish in UpdateWeights.
 */
#include "client/world/motion_blender.h"

#include <stdexcept>

#include "kit/animation.h"
#include "kit/model.h"

void MotionBlender::Play(int anim, bool sync, std::int32_t blend_ms) {
  // There is one slot for an outgoing animation, so one still fading is cut off here.
  DetachPrevious();
  sync_ = sync;
  prev_attach_index_ = current_attach_index_;
  blend_left_ = blend_time_ = blend_ms;
  if (blend_ms <= 0) DetachPrevious();
  current_attach_index_ = kit::AttachAnimation(model_handle_, anim);
  kit::SetAnimationTime(model_handle_, current_attach_index_, 0.0f);
  UpdateWeights();
}

void MotionBlender::UpdateWeights() {
  // With 50 of 200 ms left the outgoing animation gets 0.25 and the incoming 0.75; a blend time of
  // 0 skips the division.
  const float w = blend_time_ > 0 ? static_cast<float>(blend_left_) / blend_time_ : 0.0f;
  if (prev_attach_index_ != -1) kit::SetAnimationBlendRate(model_handle_, prev_attach_index_, w);
  if (current_attach_index_ != -1) {
    kit::SetAnimationBlendRate(model_handle_, current_attach_index_, 1.0f - w);
  }
}

void MotionBlender::Advance(std::int32_t ms) {
  const float total = kit::GetAnimationTotalTime(model_handle_, current_attach_index_);
  float t = kit::GetAnimationTime(model_handle_, current_attach_index_) +
            ms * kit::kFramesPerSecond / 1000.0f;
  if (t > total) t -= total;
  if (kit::SetAnimationTime(model_handle_, current_attach_index_, t) == -1) {
    throw std::logic_error("can't set anim time to current_attach_index_");
  }
  if (sync_ && prev_attach_index_ != -1) {
    const float prev_total = kit::GetAnimationTotalTime(model_handle_, prev_attach_index_);
    // At 15 of 30 frames the phase is 0.5, which puts an outgoing animation of 40 frames at 20.
    const float phase = total > 0.0f ? t / total : 0.0f;
    if (kit::SetAnimationTime(model_handle_, prev_attach_index_, prev_total * phase) == -1) {
      throw std::logic_error("can't set anim time to prev_attach_index_");
    }
  }
}

void MotionBlender::Tick(std::int32_t ms) {
  if (current_attach_index_ == -1) return;
  Advance(ms);
  blend_left_ -= ms;
  if (blend_left_ <= 0) {
    DetachPrevious();
    blend_left_ = 0;
  }
  UpdateWeights();
}

void MotionBlender::DetachPrevious() {
  if (prev_attach_index_ == -1) return;
  if (kit::DetachAnimation(model_handle_, prev_attach_index_) == -1) {
    throw std::logic_error("can't detach anim");
  }
  prev_attach_index_ = -1;
}
