// Cross-fades and phase keeping of the motion blender on the generated
// character and its stand, walk and run motions.
#include "client/world/motion_blender.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "client/base/resource_manager.h"
#include "kit/model.h"
#include "tests/world/world_fixture.h"

namespace {

// Checks how the blender moves weight and time between two attached motions by reading both back
// from the kit after each step. SetUp loads the character and finds its three motions; each test
// then makes its own MotionBlender on that handle and drives it with Play and Tick. An attachment
// index is taken right after its Play, because the next Play turns that motion into the outgoing
// one. Time runs at 30 frames a second, so Tick(100) adds 3 frames.
class MotionBlenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = ResourceManager::LoadModel(L"char:Velloa", false);
    ASSERT_NE(model_.handle, -1);
    stand_ = kit::FindAnimation(model_.handle, L"stand");
    walk_ = kit::FindAnimation(model_.handle, L"walk");
    run_ = kit::FindAnimation(model_.handle, L"run");
    ASSERT_GE(stand_, 0);
    ASSERT_GE(walk_, 0);
    ASSERT_GE(run_, 0);
  }

  // A negative rate means the attachment no longer exists, which is how the tests see a detach.
  float Weight(int attachment) { return kit::GetAnimationBlendRate(model_.handle, attachment); }
  float Time(int attachment) { return kit::GetAnimationTime(model_.handle, attachment); }
  float Total(int attachment) { return kit::GetAnimationTotalTime(model_.handle, attachment); }

  world_test::RunResources resources_;
  ModelHandle model_;
  int stand_ = -1, walk_ = -1, run_ = -1;
};

TEST_F(MotionBlenderTest, CrossFadeHandsTheWeightOverAndDropsTheOldMotion) {
  MotionBlender blender(model_.handle);
  blender.Play(stand_, false, 0);
  const int stand = blender.current_attach_index();
  EXPECT_EQ(blender.prev_attach_index(), -1);
  EXPECT_FLOAT_EQ(Weight(stand), 1.0f);

  blender.Play(walk_, false, 200);
  const int walk = blender.current_attach_index();
  EXPECT_EQ(blender.prev_attach_index(), stand);
  // The times add up over the rows: 100, 150 and 200 ms of a 200 ms fade give incoming weights of
  // 0.5, 0.75 and 1, and the outgoing weight is the rest. The last row also detaches the old
  // motion.
  struct Step {
    int ms;
    float outgoing, incoming;
    bool detached;
  } steps[] = {{100, 0.5f, 0.5f, false}, {50, 0.25f, 0.75f, false}, {50, 0.0f, 1.0f, true}};
  for (const auto& s : steps) {
    blender.Tick(s.ms);
    EXPECT_FLOAT_EQ(Weight(walk), s.incoming);
    if (s.detached) {
      EXPECT_EQ(blender.prev_attach_index(), -1);
      EXPECT_LT(Weight(stand), 0.0f) << "the attachment is gone";
    } else {
      EXPECT_FLOAT_EQ(Weight(stand), s.outgoing);
    }
  }

  // Blend 0: the outgoing attachment goes at once.
  blender.Play(run_, false, 0);
  EXPECT_EQ(blender.prev_attach_index(), -1);
  EXPECT_LT(Weight(walk), 0.0f);
  EXPECT_FLOAT_EQ(Weight(blender.current_attach_index()), 1.0f);
}

TEST_F(MotionBlenderTest, SyncKeepsTheOutgoingPhaseAndTimeWraps) {
  MotionBlender blender(model_.handle);
  blender.Play(walk_, false, 0);
  blender.Tick(300);
  const int walk = blender.current_attach_index();
  blender.Play(run_, true, 200);
  const int run = blender.current_attach_index();
  EXPECT_FLOAT_EQ(Time(run), 0.0f);
  blender.Tick(100);
  EXPECT_NEAR(Time(run), 3.0f, 1e-4f);
  // The incoming run leads from frame 0, and the walk is moved to the same fraction of its own
  // length, giving up the time it had built up.
  EXPECT_NEAR(Time(walk) / Total(walk), Time(run) / Total(run), 1e-5f);

  // Without sync the outgoing motion keeps its own time.
  blender.Play(stand_, false, 200);
  const int stand = blender.current_attach_index();
  const float run_time = Time(run);
  blender.Tick(100);
  EXPECT_FLOAT_EQ(Time(run), run_time);
  EXPECT_NEAR(Time(stand), 3.0f, 1e-4f);

  // Past the end the time wraps once: total - 5 + 30 frames.
  const float total = Total(stand);
  // A shorter motion could not hold frame 25 after a single wrap.
  ASSERT_GT(total, 25.0f);
  kit::SetAnimationTime(model_.handle, stand, total - 5.0f);
  blender.Tick(1000);
  EXPECT_NEAR(Time(stand), 25.0f, 1e-3f);
}

TEST_F(MotionBlenderTest, KitFailureThrowsTheLogicError) {
  MotionBlender blender(model_.handle);
  blender.Play(stand_, false, 0);
  // The blender still holds its attachment index, so the next Tick calls the kit with a dead
  // handle.
  kit::DeleteModel(model_.handle);
  try {
    blender.Tick(16);
    FAIL() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "can't set anim time to current_attach_index_");
  }
  // Nothing attached: nothing to do, nothing thrown.
  MotionBlender empty(model_.handle);
  // The handle is just as dead here, but without an attachment Tick makes no kit call that could
  // fail.
  EXPECT_NO_THROW(empty.Tick(16));
}

}  // namespace
