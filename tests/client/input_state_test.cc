/*
 * Checks how raw device readings become the counters and scaled values the client works with. Each
 * Apply stands for one frame: what is held counts up by one, and what is released falls to 0 at
 * once. A snapshot carries the counters as they were after the last Apply.
 */
#include "client/base/input_state.h"

#include <gtest/gtest.h>

namespace {

TEST(InputStateTest, KeyAndButtonCountersCountHeldFrames) {
  InputState state;
  RawInput raw;
  raw.keys[kit::kKeyP] = 1;
  raw.mouse_buttons = 1 | 4;  // left, middle
  raw.joypad_count = 1;
  // Bit 4 is read back as joypad button 4; the bits count from 0.
  raw.joypad_bits = 1u << 4;
  for (int frame = 1; frame <= 3; ++frame) {
    state.Apply(raw);
    EXPECT_EQ(state.key_count(kit::kKeyP), frame);
    EXPECT_EQ(state.left_count(), frame);
    EXPECT_EQ(state.middle_count(), frame);
    EXPECT_EQ(state.right_count(), 0);
    EXPECT_EQ(state.joypad_count(4), frame);
  }
  EXPECT_TRUE(state.left());
  EXPECT_TRUE(state.prev_left());

  raw = RawInput();
  raw.wheel = -2;
  state.Apply(raw);
  EXPECT_EQ(state.key_count(kit::kKeyP), 0);
  EXPECT_EQ(state.left_count(), 0);
  EXPECT_FALSE(state.left());
  // Still true: it tells of the Apply before this one, so left false with prev_left true marks the
  // frame of the release.
  EXPECT_TRUE(state.prev_left());
  EXPECT_EQ(state.joypad_count(4), 0);
  EXPECT_EQ(state.wheel(), -2);

  const InputSnapshot snapshot = state.Snapshot();
  EXPECT_EQ(snapshot.keys[kit::kKeyP], 0);
  EXPECT_EQ(snapshot.wheel, -2);
}

TEST(InputStateTest, SnapshotCopiesCounters) {
  InputState state;
  RawInput raw;
  raw.keys[kit::kKeyEnter] = 1;
  // Bit value 2 is the right button, between left at 1 and middle at 4.
  raw.mouse_buttons = 2;
  state.Apply(raw);
  state.Apply(raw);
  const InputSnapshot snapshot = state.Snapshot();
  EXPECT_EQ(snapshot.keys[kit::kKeyEnter], 2);
  EXPECT_TRUE(snapshot.right);
  EXPECT_EQ(snapshot.right_count, 2);
  EXPECT_FALSE(snapshot.left);
}

TEST(InputStateTest, JoypadAxesSlidersAndHat) {
  struct Case {
    int hat;
    double cos, sin;
  };
  // The kit counts clockwise from up: right (9000) becomes 180 degrees.
  const Case cases[] = {{9000, -1, 0}, {0, 0, -1}, {18000, 0, 1}, {27000, 1, 0}, {-1, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hat);
    InputState state;
    RawInput raw;
    raw.joypad_count = 1;
    raw.hat = c.hat;
    raw.axes = {1000, -500, 0, 250, 0, -1000};
    raw.sliders = {32767, 0};
    state.Apply(raw);
    EXPECT_NEAR(state.hat_cos(), c.cos, 1e-9);
    EXPECT_NEAR(state.hat_sin(), c.sin, 1e-9);
    EXPECT_DOUBLE_EQ(state.axis(0), 1.0);
    EXPECT_DOUBLE_EQ(state.axis(1), -0.5);
    EXPECT_DOUBLE_EQ(state.axis(5), -1.0);
    // Sliders run backwards: the full 32767 reads 0 and 0 reads 1. Axes are divided by 1000 and
    // keep their sign.
    EXPECT_DOUBLE_EQ(state.slider(0), 0.0);
    EXPECT_DOUBLE_EQ(state.slider(1), 1.0);
  }

  InputState state;
  RawInput raw;
  // With no joypad connected the hat and axis readings are ignored, whatever they hold.
  raw.joypad_count = 0;
  raw.hat = 9000;
  raw.axes = {1000, 1000, 1000, 1000, 1000, 1000};
  state.Apply(raw);
  EXPECT_EQ(state.hat_cos(), 0);
  EXPECT_EQ(state.axis(0), 0);
}

}  // namespace
