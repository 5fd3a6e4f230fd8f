/*
 * Checks the translation from SDL scancodes to DirectInput key codes, first against a table of
 * known pairs, then for input without a code and for codes used twice. The last test reads
 * keyboard, mouse and joypad without a window and expects failure or idle values, with the outputs
 * it checks cleared. Code 0 means "no key" throughout, and the other codes must fit the 256
 * entries of a key state array.
 */
#include <SDL_scancode.h>
#include <gtest/gtest.h>

#include "kit/input.h"

namespace {

TEST(KeyCodeTest, MapsTheKeysTheClientReadsToDirectInputCodes) {
  struct Case {
    int scancode;
    int code;
  };
  // DirectInput marks the extended keys with bit 0x80: the keypad's Enter is 0x9C, the main
  // Enter's 0x1C plus 0x80.
  const Case cases[] = {
      {SDL_SCANCODE_ESCAPE, kit::kKeyEscape}, {SDL_SCANCODE_TAB, kit::kKeyTab},
      {SDL_SCANCODE_RETURN, kit::kKeyEnter},  {SDL_SCANCODE_LCTRL, kit::kKeyLeftCtrl},
      {SDL_SCANCODE_LSHIFT, kit::kKeyLeftShift}, {SDL_SCANCODE_V, kit::kKeyV},
      {SDL_SCANCODE_RSHIFT, kit::kKeyRightShift}, {SDL_SCANCODE_RCTRL, kit::kKeyRightCtrl},
      {SDL_SCANCODE_UP, kit::kKeyUp},         {SDL_SCANCODE_DOWN, kit::kKeyDown},
      {SDL_SCANCODE_P, kit::kKeyP},           {SDL_SCANCODE_W, kit::kKeyW},
      {SDL_SCANCODE_A, kit::kKeyA},           {SDL_SCANCODE_S, kit::kKeyS},
      {SDL_SCANCODE_D, kit::kKeyD},           {SDL_SCANCODE_L, kit::kKeyL},
      {SDL_SCANCODE_SPACE, kit::kKeySpace},   {SDL_SCANCODE_F1, kit::kKeyF1},
      {SDL_SCANCODE_F10, 0x44},               {SDL_SCANCODE_F11, kit::kKeyF11},
      {SDL_SCANCODE_F12, kit::kKeyF12},       {SDL_SCANCODE_1, 0x02},
      {SDL_SCANCODE_0, 0x0B},                 {SDL_SCANCODE_Q, 0x10},
      {SDL_SCANCODE_Z, 0x2C},                 {SDL_SCANCODE_M, 0x32},
      {SDL_SCANCODE_LEFT, 0xCB},              {SDL_SCANCODE_RIGHT, 0xCD},
      {SDL_SCANCODE_KP_ENTER, 0x9C},          {SDL_SCANCODE_DELETE, 0xD3},
      {SDL_SCANCODE_RALT, 0xB8},              {SDL_SCANCODE_INTERNATIONAL3, 0x7D},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kit::ScancodeToKeyCode(c.scancode), c.code) << "scancode " << c.scancode;
}

TEST(KeyCodeTest, KeysWithoutCodeAndOutOfRangeValuesGiveZero) {
  EXPECT_EQ(kit::ScancodeToKeyCode(SDL_SCANCODE_UNKNOWN), 0);
  EXPECT_EQ(kit::ScancodeToKeyCode(SDL_SCANCODE_AC_SEARCH), 0);
  EXPECT_EQ(kit::ScancodeToKeyCode(-1), 0);
  // SDL_NUM_SCANCODES is one past the last valid scancode, so it catches a bounds check that is
  // off by one.
  EXPECT_EQ(kit::ScancodeToKeyCode(SDL_NUM_SCANCODES), 0);
}

TEST(KeyCodeTest, NoTwoKeysOfTheMainBlockShareACode) {
  // Letters, digits and the named keys must stay distinguishable.
  int seen[256] = {};
  // seen keeps the scancode that first claimed each code. 0 can stand for "free" because the loop
  // starts at SDL_SCANCODE_A, which is 4.
  for (int sc = SDL_SCANCODE_A; sc <= SDL_SCANCODE_F12; ++sc) {
    int code = kit::ScancodeToKeyCode(sc);
    if (sc == SDL_SCANCODE_NONUSHASH || code == 0) continue;  // same key as backslash
    EXPECT_EQ(seen[code], 0) << "code " << code << " twice";
    seen[code] = sc;
  }
}

TEST(KeyCodeTest, WithoutAWindowTheStateReadsAreQuietNoOps) {
  char keys[256];
  // Stale values are planted in the outputs so that the zeros below prove the calls clear them
  // even when they return -1.
  keys[5] = 7;
  EXPECT_EQ(kit::GetAllKeyStates(keys), -1);
  EXPECT_EQ(keys[5], 0);
  int x = 9, y = 9;
  EXPECT_EQ(kit::GetMousePosition(&x, &y), -1);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(kit::GetMouseButtons(), 0);
  EXPECT_EQ(kit::GetJoypadCount(), 0);
  kit::JoypadRawState raw;
  raw.x = 5;
  EXPECT_EQ(kit::GetJoypadRawState(&raw), -1);
  EXPECT_EQ(raw.x, 0);
  // A centred or absent hat cannot be 0, since 0 is a valid direction, hence -1.
  EXPECT_EQ(kit::GetJoypadHat(0), -1);
  EXPECT_EQ(kit::GetJoypadBits(), 0u);
  EXPECT_FALSE(kit::IsWindowActive());
  EXPECT_EQ(kit::SetMousePosition(1, 1), -1);
}

}  // namespace
