// Remote characters walking the generated character to network positions on
// the town stage.
#include "client/world/player_character.h"

#include <memory>

#include <gtest/gtest.h>

#include "client/world/character_manager.h"
#include "kit/model.h"
#include "tests/world/world_fixture.h"

namespace {

class PlayerCharacterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stage_ = std::make_shared<Stage>(L"stage:ケロリン町");
    ASSERT_NE(stage_->model().handle, -1);
    state_.id = 7;
    state_.model = ResourceManager::LoadModel(L"char:Velloa", false);
    ASSERT_NE(state_.model.handle, -1);
  }

  // One frame of `ms` milliseconds.
  void Frame(PlayerCharacter& character, int ms) {
    timer_->Set(now_, now_ + ms);
    now_ += ms;
    character.Update();
  }

  // The character first placed at `start` (a far target jumps there).
  std::unique_ptr<PlayerCharacter> At(const glm::vec3& start) {
    // Each character owns (and deletes) the duplicate in its state.
    state_.model = ResourceManager::LoadModel(L"char:Velloa", false);
    auto character = std::make_unique<PlayerCharacter>(&state_, stage_, timer_);
    // Two far targets in a row: each is jumped to at once.
    state_.target = start + glm::vec3(0.0f, 0.0f, 5000.0f);
    Frame(*character, 16);
    state_.target = start;
    Frame(*character, 16);
    return character;
  }

  world_test::RunResources resources_;
  StagePtr stage_;
  TimerPtr timer_ = std::make_shared<Timer>();
  CharacterState state_;
  int now_ = 1000;
};

TEST_F(PlayerCharacterTest, StandsWalksRunsOrJumpsByTheTargetsDistance) {
  const int stand = kit::FindAnimation(state_.model.handle, L"stand");
  const int walk = kit::FindAnimation(state_.model.handle, L"walk");
  const int run = kit::FindAnimation(state_.model.handle, L"run");
  struct Case {
    float distance;  // ahead along -z
    int ms;
    int motion;
    float moved;  // expected travel in the frame
  } cases[] = {
      {1.5f, 16, stand, 0.0f},
      {3.0f, 16, walk, 3.0f * 3.0f * 0.016f},  // 9 units/s: 0.144 per frame
      {100.0f, 16, run, 80.0f * 0.016f},
      {199.0f, 16, run, 80.0f * 0.016f},
      {250.0f, 16, -2, 250.0f},  // placed at the target at once
  };
  for (const auto& c : cases) {
    auto character = At(glm::vec3(0.0f, 0.0f, 0.0f));
    ASSERT_EQ(state_.position, glm::vec3(0.0f));
    const int motion_before = character->motion();
    state_.target = glm::vec3(0.0f, 0.0f, -c.distance);
    Frame(*character, c.ms);
    EXPECT_NEAR(-state_.position.z, c.moved, 1e-3f) << c.distance;
    EXPECT_NEAR(state_.position.y, 0.0f, 1e-3f) << c.distance;
    EXPECT_EQ(character->motion(), c.motion == -2 ? motion_before : c.motion) << c.distance;
    EXPECT_EQ(kit::GetModelPosition(state_.model.handle), state_.position);
  }
}

TEST_F(PlayerCharacterTest, FollowsTheFloorAndComesDownFromAJump) {
  // Onto the low step (0.3 high, 6 units), then a target in the air above
  // it, as a remote player's jump sends it.
  auto character = At(glm::vec3(140.0f, 0.0f, -60.0f));
  state_.target = glm::vec3(140.0f, 6.0f, -140.0f);
  for (int i = 0; i < 120; ++i) Frame(*character, 16);
  EXPECT_NEAR(state_.position.y, 6.0f, 0.05f);
  EXPECT_NEAR(state_.position.z, -140.0f, 2.5f);

  state_.target = glm::vec3(140.0f, 60.0f, -100.0f);
  Frame(*character, 16);
  EXPECT_TRUE(character->airborne());
  for (int i = 0; i < 200; ++i) Frame(*character, 16);
  EXPECT_NEAR(state_.position.y, 6.0f, 0.05f) << "back on the step";
}

TEST_F(PlayerCharacterTest, LongFrameWalksInStepsAndStopsAtTheTarget) {
  auto character = At(glm::vec3(0.0f));
  state_.target = glm::vec3(0.0f, 0.0f, -150.0f);
  Frame(*character, 2000);
  // One step of 2 s at 80 units/s would run 10 units past it.
  EXPECT_GT(state_.position.z, -150.0f);
  EXPECT_LT(state_.position.z, -140.0f);
}

TEST_F(PlayerCharacterTest, RemovedCharacterDeletesItsDuplicateOnly) {
  CharacterManager characters;
  characters.Add(7, std::make_shared<PlayerCharacter>(&state_, stage_, timer_));
  const int handle = state_.model.handle;
  ASSERT_GT(kit::GetMaterialCount(handle), 0);
  // An id already present keeps its first character.
  auto first = characters.Get(7);
  characters.Add(7, std::make_shared<PlayerCharacter>(&state_, stage_, timer_));
  EXPECT_EQ(characters.Get(7), first);
  first.reset();
  ASSERT_TRUE(characters.Remove(7));
  EXPECT_FALSE(characters.Get(7));
  EXPECT_FALSE(characters.Remove(7));
  EXPECT_EQ(kit::GetMaterialCount(handle), -1);
  // The base stays cached: the next one gets a fresh duplicate.
  const ModelHandle again = ResourceManager::LoadModel(L"char:Velloa", false);
  EXPECT_GT(kit::GetMaterialCount(again.handle), 0);
}

TEST_F(PlayerCharacterTest, KitFailureWhileAnimatingIsLoggedOnceAndSurvived) {
  auto character = At(glm::vec3(0.0f));
  Frame(*character, 16);  // standing: the stand motion is attached
  kit::DeleteModel(state_.model.handle);
  for (int i = 0; i < 5; ++i) {
    state_.target = glm::vec3(0.0f, 0.0f, -10.0f * i);
    EXPECT_NO_THROW(Frame(*character, 16));
  }
  EXPECT_EQ(world_test::LogLinesWith("Animation stopped for player 7"), 1);
}

}  // namespace

namespace {

TEST_F(PlayerCharacterTest, AnEmoteFromTheNetworkShowsWhileHeStands) {
  auto character = At(glm::vec3(0.0f));
  Frame(*character, 16);  // where he stands, no longer jumping
  EXPECT_EQ(state_.motion_name, L"stand");
  state_.requested_motion = L"wave";
  state_.motion_requested = true;
  Frame(*character, 16);
  EXPECT_EQ(state_.motion_name, L"wave");
  // The wave lasts 2 s: once through, then he stands again.
  for (int n = 0; n < 40 && state_.motion_name == L"wave"; ++n) Frame(*character, 100);
  EXPECT_EQ(state_.motion_name, L"stand");

  // Moving ends it at once; an unknown name is ignored.
  state_.requested_motion = L"wave";
  state_.motion_requested = true;
  Frame(*character, 16);
  state_.target = glm::vec3(0.0f, 0.0f, -100.0f);
  Frame(*character, 16);
  EXPECT_EQ(state_.motion_name, L"run");
  state_.requested_motion = L"no such motion";
  state_.motion_requested = true;
  Frame(*character, 16);
  EXPECT_EQ(state_.motion_name, L"run");
}

}  // namespace
