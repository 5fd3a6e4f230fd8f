/*
 * Times a one-shot emote: Start leaves the length unknown, and Advance counts nothing until
 * SetLength supplies it.
 */
#include "client/world/emote.h"

#include "kit/animation.h"

bool Emote::Loops(const std::wstring& name) {
  return name == L"stand" || name == L"walk" || name == L"run";
}

void Emote::Start(int anim, bool loops) {
  anim_ = anim;
  loops_ = loops;
  length_ms_ = -1.0f;
  elapsed_ms_ = 0.0f;
}

void Emote::SetLength(float frames) { length_ms_ = frames * 1000.0f / kit::kFramesPerSecond; }

void Emote::Advance(int dt_ms) {
  // A looping emote does not run out here; Stop or another Start ends it.
  if (anim_ == -1 || loops_ || length_ms_ < 0.0f) return;
  elapsed_ms_ += static_cast<float>(dt_ms);
  if (elapsed_ms_ >= length_ms_) anim_ = -1;
}
