// Mouse, keyboard and joypad state from SDL2 (see input.h).
#include "kit/input.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "kit/graphics2d.h"
#include "kit/internal2d.h"

namespace kit {
namespace {

// The state behind all functions here, reached through S(). InputHandleEvent fills the wheel and
// the pressed marks, and the reading functions empty them, so two readers of the same marks would
// take presses from each other.
struct State {
  // Adds up over events until GetMouseWheel is called with reset or InputOpen clears it.
  int wheel = 0;
  // Keys and buttons that went down since the last read: a tap shorter than
  // a frame is over before the read, and SDL's current state never shows it.
  std::array<bool, 256> keys_pressed{};
  int buttons_pressed = 0;
  // Owned here: opened by InputOpen or by a device-added event, closed by InputClose or when that
  // device is removed. Null means no joypad.
  SDL_Joystick* joystick = nullptr;
  // Kept even while there is no window, so a choice made early is applied by InputOpen.
  bool cursor_visible = true;
};

State& S() {
  static State state;
  return state;
}

// SDL scancode -> DirectInput key code. Keys without a DirectInput code
// stay 0 and are never reported.
const std::array<unsigned char, SDL_NUM_SCANCODES>& Table() {
  // Built once, on the first call, and only read afterwards.
  static const auto table = [] {
    std::array<unsigned char, SDL_NUM_SCANCODES> t{};
    const std::pair<SDL_Scancode, unsigned char> pairs[] = {
        {SDL_SCANCODE_ESCAPE, 0x01},
        {SDL_SCANCODE_1, 0x02}, {SDL_SCANCODE_2, 0x03}, {SDL_SCANCODE_3, 0x04},
        {SDL_SCANCODE_4, 0x05}, {SDL_SCANCODE_5, 0x06}, {SDL_SCANCODE_6, 0x07},
        {SDL_SCANCODE_7, 0x08}, {SDL_SCANCODE_8, 0x09}, {SDL_SCANCODE_9, 0x0A},
        {SDL_SCANCODE_0, 0x0B}, {SDL_SCANCODE_MINUS, 0x0C}, {SDL_SCANCODE_EQUALS, 0x0D},
        {SDL_SCANCODE_BACKSPACE, 0x0E}, {SDL_SCANCODE_TAB, 0x0F},
        {SDL_SCANCODE_Q, 0x10}, {SDL_SCANCODE_W, 0x11}, {SDL_SCANCODE_E, 0x12},
        {SDL_SCANCODE_R, 0x13}, {SDL_SCANCODE_T, 0x14}, {SDL_SCANCODE_Y, 0x15},
        {SDL_SCANCODE_U, 0x16}, {SDL_SCANCODE_I, 0x17}, {SDL_SCANCODE_O, 0x18},
        {SDL_SCANCODE_P, 0x19}, {SDL_SCANCODE_LEFTBRACKET, 0x1A},
        {SDL_SCANCODE_RIGHTBRACKET, 0x1B}, {SDL_SCANCODE_RETURN, 0x1C},
        {SDL_SCANCODE_LCTRL, 0x1D},
        {SDL_SCANCODE_A, 0x1E}, {SDL_SCANCODE_S, 0x1F}, {SDL_SCANCODE_D, 0x20},
        {SDL_SCANCODE_F, 0x21}, {SDL_SCANCODE_G, 0x22}, {SDL_SCANCODE_H, 0x23},
        {SDL_SCANCODE_J, 0x24}, {SDL_SCANCODE_K, 0x25}, {SDL_SCANCODE_L, 0x26},
        {SDL_SCANCODE_SEMICOLON, 0x27}, {SDL_SCANCODE_APOSTROPHE, 0x28},
        {SDL_SCANCODE_GRAVE, 0x29}, {SDL_SCANCODE_LSHIFT, 0x2A},
        {SDL_SCANCODE_BACKSLASH, 0x2B}, {SDL_SCANCODE_NONUSHASH, 0x2B},
        {SDL_SCANCODE_Z, 0x2C}, {SDL_SCANCODE_X, 0x2D}, {SDL_SCANCODE_C, 0x2E},
        {SDL_SCANCODE_V, 0x2F}, {SDL_SCANCODE_B, 0x30}, {SDL_SCANCODE_N, 0x31},
        {SDL_SCANCODE_M, 0x32}, {SDL_SCANCODE_COMMA, 0x33}, {SDL_SCANCODE_PERIOD, 0x34},
        {SDL_SCANCODE_SLASH, 0x35}, {SDL_SCANCODE_RSHIFT, 0x36},
        {SDL_SCANCODE_KP_MULTIPLY, 0x37}, {SDL_SCANCODE_LALT, 0x38},
        {SDL_SCANCODE_SPACE, 0x39}, {SDL_SCANCODE_CAPSLOCK, 0x3A},
        {SDL_SCANCODE_F1, 0x3B}, {SDL_SCANCODE_F2, 0x3C}, {SDL_SCANCODE_F3, 0x3D},
        {SDL_SCANCODE_F4, 0x3E}, {SDL_SCANCODE_F5, 0x3F}, {SDL_SCANCODE_F6, 0x40},
        {SDL_SCANCODE_F7, 0x41}, {SDL_SCANCODE_F8, 0x42}, {SDL_SCANCODE_F9, 0x43},
        {SDL_SCANCODE_F10, 0x44}, {SDL_SCANCODE_NUMLOCKCLEAR, 0x45},
        {SDL_SCANCODE_SCROLLLOCK, 0x46},
        {SDL_SCANCODE_KP_7, 0x47}, {SDL_SCANCODE_KP_8, 0x48}, {SDL_SCANCODE_KP_9, 0x49},
        {SDL_SCANCODE_KP_MINUS, 0x4A},
        {SDL_SCANCODE_KP_4, 0x4B}, {SDL_SCANCODE_KP_5, 0x4C}, {SDL_SCANCODE_KP_6, 0x4D},
        {SDL_SCANCODE_KP_PLUS, 0x4E},
        {SDL_SCANCODE_KP_1, 0x4F}, {SDL_SCANCODE_KP_2, 0x50}, {SDL_SCANCODE_KP_3, 0x51},
        {SDL_SCANCODE_KP_0, 0x52}, {SDL_SCANCODE_KP_PERIOD, 0x53},
        {SDL_SCANCODE_NONUSBACKSLASH, 0x56},
        {SDL_SCANCODE_F11, 0x57}, {SDL_SCANCODE_F12, 0x58},
        {SDL_SCANCODE_F13, 0x64}, {SDL_SCANCODE_F14, 0x65}, {SDL_SCANCODE_F15, 0x66},
        {SDL_SCANCODE_INTERNATIONAL2, 0x70},  // kana
        {SDL_SCANCODE_INTERNATIONAL1, 0x73},  // ro (backslash, underscore)
        {SDL_SCANCODE_INTERNATIONAL4, 0x79},  // convert
        {SDL_SCANCODE_INTERNATIONAL5, 0x7B},  // no convert
        {SDL_SCANCODE_INTERNATIONAL3, 0x7D},  // yen
        {SDL_SCANCODE_KP_EQUALS, 0x8D},
        {SDL_SCANCODE_AUDIOPREV, 0x90}, {SDL_SCANCODE_STOP, 0x95},
        {SDL_SCANCODE_AUDIONEXT, 0x99}, {SDL_SCANCODE_KP_ENTER, 0x9C},
        {SDL_SCANCODE_RCTRL, 0x9D}, {SDL_SCANCODE_MUTE, 0xA0},
        {SDL_SCANCODE_CALCULATOR, 0xA1}, {SDL_SCANCODE_AUDIOPLAY, 0xA2},
        {SDL_SCANCODE_AUDIOSTOP, 0xA4}, {SDL_SCANCODE_VOLUMEDOWN, 0xAE},
        {SDL_SCANCODE_VOLUMEUP, 0xB0}, {SDL_SCANCODE_AC_HOME, 0xB2},
        {SDL_SCANCODE_KP_COMMA, 0xB3}, {SDL_SCANCODE_KP_DIVIDE, 0xB5},
        {SDL_SCANCODE_PRINTSCREEN, 0xB7}, {SDL_SCANCODE_RALT, 0xB8},
        {SDL_SCANCODE_PAUSE, 0xC5}, {SDL_SCANCODE_HOME, 0xC7}, {SDL_SCANCODE_UP, 0xC8},
        {SDL_SCANCODE_PAGEUP, 0xC9}, {SDL_SCANCODE_LEFT, 0xCB}, {SDL_SCANCODE_RIGHT, 0xCD},
        {SDL_SCANCODE_END, 0xCF}, {SDL_SCANCODE_DOWN, 0xD0}, {SDL_SCANCODE_PAGEDOWN, 0xD1},
        {SDL_SCANCODE_INSERT, 0xD2}, {SDL_SCANCODE_DELETE, 0xD3},
        {SDL_SCANCODE_LGUI, 0xDB}, {SDL_SCANCODE_RGUI, 0xDC},
        {SDL_SCANCODE_APPLICATION, 0xDD}, {SDL_SCANCODE_POWER, 0xDE},
        {SDL_SCANCODE_SLEEP, 0xDF},
    };
    // Two scancodes may share a code: BACKSLASH and NONUSHASH both give 0x2B, so either key
    // reports the same entry.
    for (const auto& [scancode, code] : pairs) t[scancode] = code;
    return t;
  }();
  return table;
}

// The product is computed as int, where 32768000 fits easily. 16384 gives 500, and -32768 gives
// -1000 after the division cuts off the fraction.
int ToRaw1000(Sint16 value) { return std::clamp(value * 1000 / 32767, -1000, 1000); }

}  // namespace

// The range check guards the table index; a number outside it reads like a key without a code.
int ScancodeToKeyCode(int sdl_scancode) {
  if (sdl_scancode < 0 || sdl_scancode >= SDL_NUM_SCANCODES) return 0;
  return Table()[sdl_scancode];
}

// Converts from window to drawing area to 2D units, in that order; SetMousePosition goes back the
// opposite way. Either pointer may be null. Without a window the position is (0, 0) and the result
// -1.
int GetMousePosition(int* x, int* y) {
  int mx = 0, my = 0;
  bool open = detail::Window() != nullptr;
  if (open) {
    SDL_GetMouseState(&mx, &my);
    detail::WindowToDraw(&mx, &my);
    // Rounded down, and SetMousePosition up, so a position read and set again
    // reads back the same (the camera's drag warps to it every frame).
    const double scale = Get2DScale();
    mx = static_cast<int>(std::floor(mx / scale));
    my = static_cast<int>(std::floor(my / scale));
  }
  if (x) *x = mx;
  if (y) *y = my;
  return open ? 0 : -1;
}

int GetMouseButtons() {
  if (!detail::Window()) return 0;
  Uint32 b = SDL_GetMouseState(nullptr, nullptr);
  // Takes the marks and clears them in one step. A button still held stays reported through SDL's
  // current state, and one already released is reported this once.
  const int pressed = std::exchange(S().buttons_pressed, 0);
  return pressed | ((b & SDL_BUTTON_LMASK) ? kMouseLeft : 0) |
         ((b & SDL_BUTTON_RMASK) ? kMouseRight : 0) | ((b & SDL_BUTTON_MMASK) ? kMouseMiddle : 0);
}

int GetMouseWheel(bool reset) {
  int wheel = S().wheel;
  if (reset) S().wheel = 0;
  return wheel;
}

// The array must hold 256 entries. It is cleared before the window check, so a caller that ignores
// the -1 sees no key down.
int GetAllKeyStates(char keys[256]) {
  std::fill(keys, keys + 256, 0);
  if (!detail::Window()) return -1;
  int count = 0;
  const Uint8* state = SDL_GetKeyboardState(&count);
  const auto& table = Table();
  // Bounded by both SDL's count and the table's size. Scancodes that map to 0 are skipped, which
  // keeps keys[0] at 0.
  for (int i = 0; i < count && i < SDL_NUM_SCANCODES; ++i)
    if (state[i] && table[i]) keys[table[i]] = 1;
  auto& pressed = S().keys_pressed;
  for (int code = 0; code < 256; ++code)
    if (pressed[code]) keys[code] = 1;
  // Cleared only after merging; otherwise a tap would be lost, and without clearing it would read
  // as held for ever.
  pressed.fill(false);
  return 0;
}

// Without an open joypad the count is 0 whatever SDL lists. SDL_NumJoysticks is negative on an
// error, hence the max.
int GetJoypadCount() { return S().joystick ? std::max(0, SDL_NumJoysticks()) : 0; }

// The state is reset before the joypad is looked for, so axes the device lacks, or a missing
// device, read as 0.
int GetJoypadRawState(JoypadRawState* state) {
  if (!state) return -1;
  *state = JoypadRawState();
  SDL_Joystick* j = S().joystick;
  if (!j) return -1;
  int axes = SDL_JoystickNumAxes(j);
  int* targets[6] = {&state->x, &state->y, &state->z, &state->rx, &state->ry, &state->rz};
  for (int i = 0; i < 6 && i < axes; ++i) *targets[i] = ToRaw1000(SDL_JoystickGetAxis(j, i));
  // Axes 6 and 7 are shifted from -32768..32767 to 0..65535. A slider in its middle therefore
  // reads 32768, while one that does not exist reads 0.
  for (int i = 0; i < 2 && 6 + i < axes; ++i)
    state->slider[i] = SDL_JoystickGetAxis(j, 6 + i) + 32768;
  return 0;
}

int GetJoypadHat(int hat) {
  SDL_Joystick* j = S().joystick;
  if (!j || hat < 0 || hat >= SDL_JoystickNumHats(j)) return -1;
  switch (SDL_JoystickGetHat(j, hat)) {
    case SDL_HAT_UP: return 0;
    case SDL_HAT_RIGHTUP: return 4500;
    case SDL_HAT_RIGHT: return 9000;
    case SDL_HAT_RIGHTDOWN: return 13500;
    case SDL_HAT_DOWN: return 18000;
    case SDL_HAT_LEFTDOWN: return 22500;
    case SDL_HAT_LEFT: return 27000;
    case SDL_HAT_LEFTUP: return 31500;
    default: return -1;
  }
}

// Hat and stick are combined with or, so either one sets a direction. SDL's y axis grows
// downwards: a stick at (20000, -20000) sets bits 2 and 3, right and up. Exactly 16384 does not
// count yet.
unsigned GetJoypadBits() {
  SDL_Joystick* j = S().joystick;
  if (!j) return 0;
  unsigned bits = 0;
  Uint8 hat = SDL_JoystickNumHats(j) > 0 ? SDL_JoystickGetHat(j, 0) : SDL_HAT_CENTERED;
  int ax = SDL_JoystickNumAxes(j) > 0 ? SDL_JoystickGetAxis(j, 0) : 0;
  int ay = SDL_JoystickNumAxes(j) > 1 ? SDL_JoystickGetAxis(j, 1) : 0;
  const int dead = 16384;  // half way, as the original's direction bits
  if ((hat & SDL_HAT_DOWN) || ay > dead) bits |= 1u << 0;
  if ((hat & SDL_HAT_LEFT) || ax < -dead) bits |= 1u << 1;
  if ((hat & SDL_HAT_RIGHT) || ax > dead) bits |= 1u << 2;
  if ((hat & SDL_HAT_UP) || ay < -dead) bits |= 1u << 3;
  // Four bits go to the directions, leaving 28 of the 32; button 27 lands in bit 31, and a shift
  // beyond that would be undefined.
  int buttons = std::min(SDL_JoystickNumButtons(j), 28);
  for (int i = 0; i < buttons; ++i)
    if (SDL_JoystickGetButton(j, i)) bits |= 1u << (4 + i);
  return bits;
}

int SetMouseCursorVisible(bool visible) {
  S().cursor_visible = visible;
  if (detail::Window()) SDL_ShowCursor(visible ? SDL_ENABLE : SDL_DISABLE);
  return 0;
}

bool IsMouseCursorVisible() { return S().cursor_visible; }

int SetMousePosition(int x, int y) {
  SDL_Window* window = detail::Window();
  if (!window) return -1;
  const double scale = Get2DScale();
  // With a scale of 1.5, x = 5 becomes 7.5 and is set as 8, which reads back as floor(5.33) = 5.
  // Rounded down to 7 it would read back as 4, and a pointer set every frame would creep.
  x = static_cast<int>(std::ceil(x * scale));
  y = static_cast<int>(std::ceil(y * scale));
  detail::DrawToWindow(&x, &y);
  SDL_WarpMouseInWindow(window, x, y);
  return 0;
}

bool IsWindowActive() {
  SDL_Window* window = detail::Window();
  return window && (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) != 0;
}

namespace detail {

// Drops wheel turns and presses left from before, so a newly opened window does not begin with old
// input. The cursor setting is kept and applied.
void InputOpen() {
  S().wheel = 0;
  S().keys_pressed.fill(false);
  S().buttons_pressed = 0;
  // Joypads are optional: a failing joystick subsystem leaves keyboard and
  // mouse working.
  if (SDL_InitSubSystem(SDL_INIT_JOYSTICK) == 0 && SDL_NumJoysticks() > 0)
    S().joystick = SDL_JoystickOpen(0);
  SDL_ShowCursor(S().cursor_visible ? SDL_ENABLE : SDL_DISABLE);
}

// Clearing the pointer makes the joypad functions report no device and lets a second call do
// nothing.
void InputClose() {
  if (S().joystick) SDL_JoystickClose(S().joystick);
  S().joystick = nullptr;
}

void InputHandleEvent(const SDL_Event& event) {
  State& s = S();
  switch (event.type) {
    case SDL_KEYDOWN:
      // Code 0 means the key has no DirectInput code; leaving it out keeps entry 0 of the marks
      // unused.
      if (const int code = ScancodeToKeyCode(event.key.keysym.scancode))
        s.keys_pressed[code] = true;
      break;
    case SDL_MOUSEBUTTONDOWN:
      if (event.button.button == SDL_BUTTON_LEFT) s.buttons_pressed |= kMouseLeft;
      if (event.button.button == SDL_BUTTON_RIGHT) s.buttons_pressed |= kMouseRight;
      if (event.button.button == SDL_BUTTON_MIDDLE) s.buttons_pressed |= kMouseMiddle;
      break;
    case SDL_MOUSEWHEEL:
      // With a flipped wheel SDL reports the opposite sign, so it is turned back: -1 flipped
      // counts as +1.
      s.wheel += event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -event.wheel.y : event.wheel.y;
      break;
    case SDL_JOYDEVICEADDED:
      // Here which is a device index, the number SDL_JoystickOpen takes. A further joypad is
      // ignored while one is open.
      if (!s.joystick) s.joystick = SDL_JoystickOpen(event.jdevice.which);
      break;
    case SDL_JOYDEVICEREMOVED:
      // On removal which is an instance id instead, so it is compared with the open joypad's id;
      // unplugging some other device changes nothing.
      if (s.joystick && SDL_JoystickInstanceID(s.joystick) == event.jdevice.which) {
        SDL_JoystickClose(s.joystick);
        s.joystick = nullptr;
      }
      break;
    default:
      break;
  }
}

}  // namespace detail

}  // namespace kit
