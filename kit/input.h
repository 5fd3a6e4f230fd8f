// Mouse, keyboard and joypad state of the graphics kit, read from SDL2.
// Stands in for the kit's DirectInput-based state: keys are reported by
// DirectInput scan code (0x01 Escape ... 0xD0 Down), mapped from SDL scancodes
// in one table. The first joystick SDL finds is the joypad.
// Keys and mouse buttons read as down when they are down now or went down
// since the previous read, so a tap between two frames is seen once.
// Limits: joypad axes beyond six and two sliders are ignored; only hat 0 is
// read; "window active" is SDL's keyboard focus.
// Depends on: SDL2.
#pragma once

namespace kit {

// DirectInput key codes named by the client.
constexpr int kKeyEscape = 0x01;
constexpr int kKeyQ = 0x10;
constexpr int kKeyE = 0x12;
constexpr int kKeyTab = 0x0F;
constexpr int kKeyW = 0x11;
constexpr int kKeyP = 0x19;
constexpr int kKeyEnter = 0x1C;
constexpr int kKeyLeftCtrl = 0x1D;
constexpr int kKeyA = 0x1E;
constexpr int kKeyC = 0x2E;
constexpr int kKeyS = 0x1F;
constexpr int kKeyD = 0x20;
constexpr int kKeyL = 0x26;
constexpr int kKeyLeftShift = 0x2A;
constexpr int kKeyV = 0x2F;
constexpr int kKeyM = 0x32;
constexpr int kKeyRightShift = 0x36;
constexpr int kKeySpace = 0x39;
constexpr int kKeyF1 = 0x3B;  // F1..F10 are 0x3B..0x44
constexpr int kKeyF11 = 0x57;
constexpr int kKeyF12 = 0x58;
constexpr int kKeyRightCtrl = 0x9D;
constexpr int kKeyUp = 0xC8;
constexpr int kKeyLeft = 0xCB;
constexpr int kKeyRight = 0xCD;
constexpr int kKeyDown = 0xD0;

// The DirectInput code of an SDL scancode (SDL_Scancode value), 0 if none.
int ScancodeToKeyCode(int sdl_scancode);

// Mouse position in 2D units of the drawing area (kit/graphics2d.h).
int GetMousePosition(int* x, int* y);
// Button bits: kMouseLeft, kMouseRight, kMouseMiddle; a button also counts
// when it went down since the last call (the call clears that).
constexpr int kMouseLeft = 1;
constexpr int kMouseRight = 2;
constexpr int kMouseMiddle = 4;
int GetMouseButtons();
// Wheel notches turned since the last reset, positive away from the user.
int GetMouseWheel(bool reset);

// keys[code] = 1 for every key down, or gone down since the last call (the
// call clears that), 0 otherwise. 0, or -1 before Init.
int GetAllKeyStates(char keys[256]);

// Joypads connected (0 when none).
int GetJoypadCount();
struct JoypadRawState {
  int x = 0, y = 0, z = 0;     // -1000..1000
  int rx = 0, ry = 0, rz = 0;  // -1000..1000
  int slider[2] = {0, 0};      // 0..65535
};
// The first joypad's axes; 0, or -1 (state zeroed) without a joypad.
int GetJoypadRawState(JoypadRawState* state);
// The first joypad's hat: hundredths of a degree clockwise from up, -1 when
// centred or when there is no joypad.
int GetJoypadHat(int hat);
// Bits 0..3: down, left, right, up (from the hat and the first two axes);
// bit 4 onwards: buttons 0, 1, ...
unsigned GetJoypadBits();

int SetMouseCursorVisible(bool visible);
bool IsMouseCursorVisible();
// Moves the pointer to (x, y), in the same units.
int SetMousePosition(int x, int y);
bool IsWindowActive();

}  // namespace kit
