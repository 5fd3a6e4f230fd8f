// The process-wide input state, refreshed once per frame by the frame loop,
// and the snapshot of it that the scenes hand to every input consumer. Every
// button and key is a counter of consecutive frames held: 1 is a fresh press.
#pragma once

#include <array>
#include <cstdint>

#include "kit/input.h"

// Key codes are the DirectInput scan codes of kit/input.h (kit::kKeyEnter ...).

struct InputSnapshot {
  bool right = false, left = false, middle = false;
  std::int32_t right_count = 0, left_count = 0, middle_count = 0;
  std::int32_t wheel = 0;
  std::array<std::int32_t, 256> keys{};
  std::array<std::int32_t, 32> joypad{};

  bool held(int code) const { return keys[code] > 0; }
  bool shift_held() const { return held(kit::kKeyLeftShift) || held(kit::kKeyRightShift); }
  bool control_held() const { return held(kit::kKeyLeftCtrl) || held(kit::kKeyRightCtrl); }
};

// One frame's raw readings, as the kit reports them.
struct RawInput {
  int mouse_x = 0, mouse_y = 0;
  int mouse_buttons = 0;  // bits: 1 left, 2 right, 4 middle
  int wheel = 0;
  std::array<std::uint8_t, 256> keys{};  // 1 = down
  int joypad_count = 0;
  std::array<int, 6> axes{};     // X, Y, Z, Rx, Ry, Rz in -1000..1000
  std::array<int, 2> sliders{};
  int hat = -1;                  // hundredths of a degree clockwise from up; < 0 centred
  std::uint32_t joypad_bits = 0; // bits 0-3 down, left, right, up; 4.. buttons
};

class InputState {
 public:
  // The process-wide state (main thread only).
  static InputState& Global();
  // Reads the kit's mouse, keyboard and first joypad into Global().
  static void Update();

  // The counter logic of one frame.
  void Apply(const RawInput& raw);
  InputSnapshot Snapshot() const;

  int mouse_x() const { return mouse_x_; }
  int mouse_y() const { return mouse_y_; }
  // X, Y, Z, Rx, Ry, Rz in -1..1.
  double axis(int index) const { return axes_[index]; }
  double slider(int index) const { return sliders_[index]; }
  double hat_cos() const { return hat_cos_; }
  double hat_sin() const { return hat_sin_; }
  bool right() const { return right_; }
  bool left() const { return left_; }
  bool middle() const { return middle_; }
  bool prev_right() const { return prev_right_; }
  bool prev_left() const { return prev_left_; }
  bool prev_middle() const { return prev_middle_; }
  int right_count() const { return right_count_; }
  int left_count() const { return left_count_; }
  int middle_count() const { return middle_count_; }
  int wheel() const { return wheel_; }
  int key_count(int code) const { return (code >= 0 && code < 256) ? keys_[code] : 0; }
  int joypad_count(int bit) const { return (bit >= 0 && bit < 32) ? joypad_[bit] : 0; }

 private:
  int mouse_x_ = 0, mouse_y_ = 0;
  std::array<double, 6> axes_{};
  std::array<double, 2> sliders_{};
  double hat_cos_ = 0, hat_sin_ = 0;
  bool right_ = false, left_ = false, middle_ = false;
  bool prev_right_ = false, prev_left_ = false, prev_middle_ = false;
  std::int32_t right_count_ = 0, left_count_ = 0, middle_count_ = 0;
  std::int32_t wheel_ = 0;
  std::array<std::int32_t, 256> keys_{};
  std::array<std::int32_t, 32> joypad_{};
};
