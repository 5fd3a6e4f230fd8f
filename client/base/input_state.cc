/*
 * Polls the kit for mouse, keyboard and joypad and turns the readings into counters of consecutive
 * updates held. Update fills a RawInput and passes it to Apply on the global state, so a second
 * call in one frame would count that frame twice. Apply itself never calls the kit. Snapshot
 * copies out the buttons, counters and wheel, but not the mouse position or the joypad's axes.
 */
#include "client/base/input_state.h"

#include <cmath>

#include "kit/input.h"

namespace {

void Count(std::int32_t& counter, bool held) { counter = held ? counter + 1 : 0; }

}  // namespace

InputState& InputState::Global() {
  static InputState state;
  return state;
}

void InputState::Apply(const RawInput& raw) {
  mouse_x_ = raw.mouse_x;
  mouse_y_ = raw.mouse_y;

  if (raw.joypad_count <= 0) {
    axes_.fill(0);
    sliders_.fill(0);
    hat_cos_ = hat_sin_ = 0;
  } else {
    for (int i = 0; i < 6; ++i) axes_[i] = raw.axes[i] / 1000.0;
    // Reverses the direction: a raw 0 gives 1.0 and a raw 32767 gives 0.
    for (int i = 0; i < 2; ++i) sliders_[i] = (32767 - raw.sliders[i]) / 32767.0;
    if (raw.hat < 0) {
      hat_cos_ = hat_sin_ = 0;
    } else {
      // The kit counts clockwise from up; this turns it into a maths angle.
      const int degrees = ((630 - raw.hat / 100) % 360 + 360) % 360;
      const double a = degrees * M_PI / 180.0;
      hat_cos_ = std::cos(a);
      hat_sin_ = std::sin(a);
    }
  }

  // The old buttons must be saved before the new ones are stored, or a press or release could not
  // be told from a held state.
  prev_right_ = right_;
  prev_left_ = left_;
  prev_middle_ = middle_;
  left_ = (raw.mouse_buttons & 1) != 0;
  right_ = (raw.mouse_buttons & 2) != 0;
  middle_ = (raw.mouse_buttons & 4) != 0;
  Count(right_count_, right_);
  Count(left_count_, left_);
  Count(middle_count_, middle_);

  wheel_ = raw.wheel;
  for (int i = 0; i < 256; ++i) Count(keys_[i], raw.keys[i] == 1);
  for (int i = 0; i < 32; ++i) Count(joypad_[i], (raw.joypad_bits >> i) & 1u);
}

InputSnapshot InputState::Snapshot() const {
  InputSnapshot s;
  s.right = right_;
  s.left = left_;
  s.middle = middle_;
  s.right_count = right_count_;
  s.left_count = left_count_;
  s.middle_count = middle_count_;
  s.wheel = wheel_;
  s.keys = keys_;
  s.joypad = joypad_;
  return s;
}

void InputState::Update() {
  RawInput raw;
  kit::GetMousePosition(&raw.mouse_x, &raw.mouse_y);
  raw.joypad_count = kit::GetJoypadCount();
  // Without a joypad the RawInput defaults stay, and Apply zeroes axes, sliders and hat.
  if (raw.joypad_count > 0) {
    kit::JoypadRawState pad;
    kit::GetJoypadRawState(&pad);
    raw.axes = {pad.x, pad.y, pad.z, pad.rx, pad.ry, pad.rz};
    raw.sliders = {pad.slider[0], pad.slider[1]};
    raw.hat = kit::GetJoypadHat(0);
  }
  raw.mouse_buttons = kit::GetMouseButtons();
  raw.wheel = kit::GetMouseWheel(true);
  char keys[256] = {};
  kit::GetAllKeyStates(keys);
  for (int i = 0; i < 256; ++i) raw.keys[i] = static_cast<std::uint8_t>(keys[i]);
  raw.joypad_bits = kit::GetJoypadBits();
  Global().Apply(raw);
}
