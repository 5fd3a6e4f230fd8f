// A motion asked for by name (an emote) that the character shows while it
// stands: stand, walk and run loop until the character moves; every other
// motion (wave) plays once and then gives way to the usual choice again.
#pragma once

#include <string>

class Emote {
 public:
  static bool Loops(const std::wstring& name);

  void Start(int anim, bool loops);
  void Stop() { anim_ = -1; }
  // The attached animation's length in kit frames, once it plays.
  void SetLength(float frames);
  // Counts a frame's time; a one-shot that has played through stops.
  void Advance(int dt_ms);

  // -1 when none is shown.
  int anim() const { return anim_; }

 private:
  int anim_ = -1;
  bool loops_ = false;
  float length_ms_ = -1.0f;  // unknown until it is attached
  float elapsed_ms_ = 0.0f;
};
