// The local player's movement on the generated town stage (scale 20): the
// ground at y 0, a boundary wall at |x|, |z| = 640, a low step (6 high) and
// a high step (20 high) south of the centre, an upper floor 40 high in the
// north-west with a roof over its back half, a gentle and a steep ramp up to
// it, and start points at (0,0,0), (-60,0,-120), (80,0,-300), (-300,0,-300)
// and (300,0,100).
#include "client/world/field_player.h"

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kit/camera.h"
#include "kit/model.h"
#include "tests/world/world_fixture.h"

namespace {

constexpr float kPi = 3.14159265f;
constexpr int kW = 0x11, kS = 0x1F, kA = 0x1E, kD = 0x20, kSpace = 0x39;

class FieldPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InputState::Global() = InputState();
    stage_ = std::make_shared<Stage>(L"stage:ケロリン町");
    ASSERT_NE(stage_->model().handle, -1);
    ASSERT_FLOAT_EQ(stage_->scale(), 20.0f);
    player_ = std::make_unique<FieldPlayer>(&state_, stage_, timer_);
    player_->SetModel(L"char:Velloa");
    ASSERT_NE(player_->model().handle, -1);
  }

  // Puts the player on the ground at `at`, facing `facing`, standing.
  void Place(const glm::vec3& at, float facing = 0.0f) {
    auto& s = player_->mutable_state();
    s = FieldPlayer::MovementState();
    s.position = at;
    s.facing = facing;
    s.motion = player_->stand_anim();
    Frame(16, {});
  }

  // One frame of `ms` with the given keys held.
  void Frame(int ms, const std::vector<int>& keys) {
    InputSnapshot input;
    for (int key : keys) input.keys[key] = ++held_[key];
    for (int key = 0; key < 256; ++key) {
      bool down = false;
      for (int k : keys) down = down || k == key;
      if (!down) held_[key] = 0;
    }
    player_->set_input(input);
    timer_->Set(now_, now_ + ms);
    now_ += ms;
    player_->Update();
  }

  void Frames(int count, int ms, const std::vector<int>& keys) {
    for (int i = 0; i < count; ++i) Frame(ms, keys);
  }

  const glm::vec3& Position() const { return player_->position(); }

  world_test::RunResources resources_;
  StagePtr stage_;
  TimerPtr timer_ = std::make_shared<Timer>();
  CharacterState state_;
  std::unique_ptr<FieldPlayer> player_;
  int now_ = 1000;
  int held_[256] = {};
};

TEST_F(FieldPlayerTest, RunsAtEightHeightUnitsPerSecondAfterTheFirstStep) {
  Place(glm::vec3(0.0f));
  Frame(20, {kW});  // standing: speed 0, the motion becomes run
  EXPECT_EQ(Position(), glm::vec3(0.0f));
  EXPECT_TRUE(player_->moved());
  Frame(20, {kW});  // the run speed is set for the next step
  EXPECT_EQ(Position(), glm::vec3(0.0f));
  const glm::vec3 start = Position();
  Frames(50, 20, {kW});
  EXPECT_NEAR(start.z - Position().z, 160.0f, 0.1f) << "8 × 20 units in one second, along -z";
  EXPECT_NEAR(Position().x, 0.0f, 1e-3f);
  EXPECT_NEAR(Position().y, 0.0f, 1e-3f);
  EXPECT_EQ(state_.position, Position());
  EXPECT_EQ(state_.motion, player_->run_anim());

  Frame(20, {});
  Frame(20, {});
  EXPECT_EQ(player_->state().motion, player_->stand_anim());
  EXPECT_EQ(player_->state().velocity, glm::vec3(0.0f));
}

TEST_F(FieldPlayerTest, TurnsByMotionAndJoypad) {
  struct Case {
    std::vector<int> keys;
    double joypad_x;
    float rate;  // radians per second
  } cases[] = {
      {{kD}, 0.0, kPi / 2},       // standing
      {{kW, kD}, 0.0, kPi},       // running
      {{kA}, 0.0, -kPi / 2},
      {{}, 0.5, kPi / 4},         // joypad half right
      {{}, -1.0, -kPi / 2},
  };
  for (const auto& c : cases) {
    Place(glm::vec3(0.0f));
    RawInput raw;
    raw.joypad_count = 1;
    raw.axes[0] = static_cast<int>(c.joypad_x * 1000);
    InputState::Global().Apply(raw);
    Frames(3, 20, c.keys);
    const float before = player_->facing();
    Frames(10, 20, c.keys);
    EXPECT_NEAR(player_->facing() - before, c.rate * 0.2f, 1e-4f) << c.rate;
    InputState::Global() = InputState();
  }
}

TEST_F(FieldPlayerTest, JumpsRisesFallsAndLands) {
  Place(glm::vec3(0.0f));
  Frame(20, {kSpace});
  EXPECT_FLOAT_EQ(player_->state().acceleration.y, -196.0f);
  EXPECT_NEAR(player_->state().velocity.y, 154.92f, 0.01f);
  EXPECT_FALSE(player_->on_ground());
  const float k = player_->jump_speed() / 5.0f;
  Frame(20, {});
  // Height and vertical speed run jump_speed / 5 times faster than time,
  // the speed further divided by air_time.
  EXPECT_NEAR(Position().y, k * 154.92f * 0.02f, 0.01f);
  EXPECT_NEAR(player_->state().velocity.y, 154.92f - k * 196.0f * 0.02f / player_->air_time(), 0.01f);
  float top = 0.0f;
  for (int i = 0; i < 200 && !player_->on_ground(); ++i) {
    Frame(20, {});
    top = std::max(top, Position().y);
  }
  EXPECT_TRUE(player_->on_ground());
  EXPECT_NEAR(top, 56.7f, 3.0f);
  EXPECT_NEAR(Position().y, 0.0f, 1e-3f);
  EXPECT_EQ(player_->state().velocity, glm::vec3(0.0f));
}

TEST_F(FieldPlayerTest, MouseDragInTheAirChangesTheFall) {
  struct Case {
    int mouse_dy;  // from the take-off height
    float after;   // acceleration.y after two steps
  } cases[] = {{-50, -196.0f + 8.0f}, {50, -196.0f - 8.0f}, {0, -196.0f}};
  for (const auto& c : cases) {
    Place(glm::vec3(0.0f));
    RawInput raw;
    raw.mouse_y = 300;
    InputState::Global().Apply(raw);
    Frame(20, {kSpace});  // take-off at y 300
    raw.mouse_y = 300 + c.mouse_dy;
    raw.mouse_buttons = 1;
    InputState::Global().Apply(raw);
    InputState::Global().Apply(raw);  // held in this and the previous frame
    InputSnapshot held = InputState::Global().Snapshot();
    for (int i = 0; i < 2; ++i) {
      player_->set_input(held);
      timer_->Set(now_, now_ + 20);
      now_ += 20;
      player_->Update();
    }
    EXPECT_NEAR(player_->state().acceleration.y, c.after, 1e-3f) << c.mouse_dy;
    InputState::Global() = InputState();
  }
}

TEST_F(FieldPlayerTest, ArrowsLikeWasdQAndEStrafeShiftWalks) {
  constexpr int kUp = 0xC8, kDown = 0xD0, kLeft = 0xCB, kRight = 0xCD;
  constexpr int kQ = 0x10, kE = 0x12, kShift = 0x2A, kRightShift = 0x36;
  // Facing 0 forward is -z and right is -x; 0.4 s from the fifth frame on.
  struct Case {
    const char* what;
    std::vector<int> keys;
    glm::vec2 way;  // x, z, of unit length
    float units;    // covered in 0.4 s
  } cases[] = {
      {"W runs", {kW}, {0, -1}, 64},
      {"up arrow runs", {kUp}, {0, -1}, 64},
      {"down arrow backs", {kDown}, {0, 1}, 64},
      {"E strafes right", {kE}, {-1, 0}, 64},
      {"Q strafes left", {kQ}, {1, 0}, 64},
      {"W and E run the diagonal as fast", {kW, kE}, glm::normalize(glm::vec2(-1, -1)), 64},
      {"Shift held walks", {kW, kShift}, {0, -1}, 16},
      {"right Shift too", {kUp, kRightShift}, {0, -1}, 16},
  };
  for (const auto& c : cases) {
    Place(glm::vec3(0.0f), 0.0f);
    Frames(5, 20, c.keys);
    const glm::vec3 from = Position();
    Frames(20, 20, c.keys);
    const glm::vec2 moved(Position().x - from.x, Position().z - from.z);
    EXPECT_NEAR(glm::length(moved), c.units, 0.5f) << c.what;
    if (glm::length(moved) > 0.0f) {
      EXPECT_NEAR(glm::dot(glm::normalize(moved), c.way), 1.0f, 1e-3f) << c.what;
    }
    EXPECT_FLOAT_EQ(player_->facing(), 0.0f) << c.what;
    EXPECT_EQ(player_->state().motion,
              c.units < 20 ? player_->walk_anim() : player_->run_anim()) << c.what;
  }
  // The side arrows turn like A and D.
  for (const auto& [key, sign] : {std::pair{kRight, 1.0f}, std::pair{kLeft, -1.0f}}) {
    Place(glm::vec3(0.0f), 0.0f);
    Frames(10, 20, {key});
    EXPECT_GT(player_->facing() * sign, 0.1f) << key;
  }
}

TEST_F(FieldPlayerTest, StepsAndRampsClimbOrBlock) {
  // At 20, 30, 60 and 144 frames a second alike: a step climbs when it is
  // low and the floor rises less than its run over the last 8 units.
  struct Case {
    const char* what;
    glm::vec3 start;
    float facing;
    float min_top, max_top;  // range of the highest point reached
    float min_z, max_z;      // range of z passed through
  } cases[] = {
      {"low step climbed", {140, 0, -40}, 0.0f, 6.0f, 6.0f, -1000, 1000},
      {"high step blocks", {300, 0, -40}, 0.0f, 0.0f, 0.0f, -80, 1000},
      // The wall test pushes the capsule a little up the steep face, so the
      // player gets onto its foot but never near the upper floor (40).
      {"steep ramp blocks", {-170, 0, 100}, kPi, 0.0f, 16.0f, -1000, 150},
      {"gentle ramp climbed", {-300, 0, -40}, kPi, 40.0f, 40.0f, -1000, 1000},
  };
  for (const int ms : {50, 33, 17, 7}) {
    for (const auto& c : cases) {
      Place(c.start, c.facing);
      float top = 0.0f, low_z = c.start.z, high_z = c.start.z;
      for (int i = 0; i < 2000 / ms; ++i) {
        Frame(ms, {kW});
        top = std::max(top, Position().y);
        low_z = std::min(low_z, Position().z);
        high_z = std::max(high_z, Position().z);
      }
      EXPECT_GE(top, c.min_top - 0.05f) << c.what << " at " << ms << " ms";
      EXPECT_LE(top, c.max_top + 0.05f) << c.what << " at " << ms << " ms";
      EXPECT_GE(low_z, c.min_z) << c.what << " at " << ms << " ms";
      EXPECT_LE(high_z, c.max_z) << c.what << " at " << ms << " ms";
      EXPECT_NEAR(Position().x, c.start.x, 1e-3f) << c.what << " at " << ms << " ms";
    }
  }
}

TEST_F(FieldPlayerTest, WalksOffTheLedgeAndLands) {
  // East along the upper floor (40 high) to its open edge at x -120.
  Place(glm::vec3(-200.0f, 40.0f, 300.0f), -kPi / 2);
  ASSERT_NEAR(Position().y, 40.0f, 1e-3f);
  bool fell = false;
  for (int i = 0; i < 60 && !fell; ++i) {
    Frame(20, {kW});
    fell = !player_->on_ground();
  }
  ASSERT_TRUE(fell);
  EXPECT_FLOAT_EQ(player_->state().acceleration.y, -196.0f);
  EXPECT_GT(Position().x, -125.0f);
  for (int i = 0; i < 100 && !player_->on_ground(); ++i) Frame(20, {kW});
  EXPECT_TRUE(player_->on_ground());
  EXPECT_NEAR(Position().y, 0.0f, 1e-3f);
  EXPECT_EQ(player_->state().acceleration.y, 0.0f);
}

TEST_F(FieldPlayerTest, WallsStopHeadOnAndSlideAtAnAngle) {
  // The south wall's inner face is at z -640.
  Place(glm::vec3(0.0f, 0.0f, -560.0f));
  Frames(60, 20, {kW});
  EXPECT_GT(Position().z, -640.0f);
  EXPECT_LT(Position().z, -620.0f);
  EXPECT_NEAR(Position().x, 0.0f, 1e-3f);

  // At 0.5 rad off the wall's normal the run goes on along the wall, -x.
  Place(glm::vec3(0.0f, 0.0f, -560.0f), 0.5f);
  Frames(60, 20, {kW});
  const glm::vec3 at_wall = Position();
  EXPECT_GT(at_wall.z, -640.0f);
  Frames(25, 20, {kW});
  EXPECT_LT(Position().x, at_wall.x - 20.0f);
  EXPECT_GT(Position().z, -640.0f);
  EXPECT_NEAR(Position().z, at_wall.z, 2.0f);
}

TEST_F(FieldPlayerTest, LongFrameDoesNotPassTheWall) {
  // North towards the L-shaped wall (z 200 … 212), with floor behind it: one
  // step of 2 s would land 320 units on.
  Place(glm::vec3(300.0f, 0.0f, 150.0f), kPi);
  Frames(2, 16, {kW});
  ASSERT_LT(Position().z, 160.0f);
  Frame(2000, {kW});
  EXPECT_LT(Position().z, 200.0f);
  EXPECT_GT(Position().z, 180.0f);
  EXPECT_NEAR(Position().y, 0.0f, 1e-3f);
}

TEST_F(FieldPlayerTest, HeadBouncesOffTheRoof) {
  // Under the roof of the upper floor: its underside is 52 above the floor,
  // the head 31.6 above the feet; a free jump rises about 57.
  Place(glm::vec3(-250.0f, 40.0f, 330.0f));
  ASSERT_NEAR(Position().y, 40.0f, 1e-3f);
  Frame(20, {kSpace});
  float top = 40.0f;
  bool bounced = false;
  for (int i = 0; i < 200 && !player_->on_ground(); ++i) {
    const float rising = player_->state().velocity.y;
    Frame(20, {});
    top = std::max(top, Position().y);
    bounced = bounced || (rising > 0.0f && player_->state().velocity.y < 0.0f && Position().y > 50.0f &&
                          -player_->state().velocity.y > rising * 0.5f);
  }
  EXPECT_TRUE(bounced);
  EXPECT_LE(top, 92.0f - 31.6f + 0.01f);
  EXPECT_GT(top, 55.0f);
  EXPECT_NEAR(Position().y, 40.0f, 1e-3f);
}

TEST_F(FieldPlayerTest, FallBelowTheLowestHeightPutsBackAtTheNearestStart) {
  // Outside the boundary wall there is no floor.
  auto& s = player_->mutable_state();
  s.position = glm::vec3(700.0f, 0.0f, 120.0f);
  s.acceleration.y = -196.0f;
  bool put_back = false;
  for (int i = 0; i < 300 && !put_back; ++i) {
    Frame(20, {});
    put_back = player_->on_ground();
  }
  ASSERT_TRUE(put_back);
  EXPECT_EQ(Position(), glm::vec3(300.0f, 0.0f, 100.0f));
  EXPECT_EQ(player_->state().velocity.y, 0.0f);
}

TEST_F(FieldPlayerTest, RandomStartIsOneOfTheStartPointsOnTheFloor) {
  std::vector<int> seen(stage_->start_points().size());
  for (int i = 0; i < 60; ++i) {
    player_->PlaceAtRandomStart();
    int found = -1;
    for (size_t p = 0; p < stage_->start_points().size(); ++p) {
      if (Position() == stage_->start_points()[p]) found = static_cast<int>(p);
    }
    ASSERT_GE(found, 0);
    ++seen[found];
  }
  // Seeded from the system's entropy, not the clock: not all on one point.
  int used = 0;
  for (int n : seen) used += n > 0;
  EXPECT_GT(used, 1);
}

TEST(StartSpotTest, RingsOfALatticeOneSpacingApart) {
  struct Case {
    int spot;
    glm::vec2 at;
  };
  const float h = std::sqrt(3.0f) / 2.0f;
  for (const Case& c : {Case{0, {0, 0}}, Case{1, {10, 0}}, Case{2, {5, 10 * h}}, Case{6, {5, -10 * h}},
                        Case{7, {20, 0}}, Case{8, {15, 10 * h}}, Case{19, {30, 0}}}) {
    const glm::vec2 at = StartSpotOffset(c.spot, 10.0f);
    EXPECT_NEAR(at.x, c.at.x, 1e-3f) << c.spot;
    EXPECT_NEAR(at.y, c.at.y, 1e-3f) << c.spot;
  }
  for (int a = 0; a < kStartSpots; ++a) {
    for (int b = a + 1; b < kStartSpots; ++b) {
      EXPECT_GT(glm::length(StartSpotOffset(a, 10.0f) - StartSpotOffset(b, 10.0f)), 9.99f) << a << ", " << b;
    }
  }
}

TEST_F(FieldPlayerTest, AStartSpotIsOnTheStartPointsFloorClearOfWalls) {
  struct Case {
    const char* name;
    glm::vec3 point, spot;
    bool open;
  };
  const Case cases[] = {
      {"open ground", {0, 0, 0}, {600, 0, 0}, true},
      {"on the low step", {0, 0, -140}, {140, 0, -140}, false},
      {"on the high step", {300, 0, -250}, {300, 0, -140}, false},
      {"against the boundary wall", {0, 0, 0}, {635, 0, 0}, false},
      {"beyond it, no floor", {0, 0, 0}, {700, 0, 0}, false},
      {"a wall between", {300, 0, 300}, {150, 0, 300}, false},
      {"inside the corner of the wall", {300, 0, 300}, {300, 0, 400}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(stage_->OpenStartSpot(c.point, c.spot), c.open) << c.name;
}

TEST_F(FieldPlayerTest, NewcomersStartSpreadByIdOverTheStartPointsFloor) {
  // 20 newcomers on each of the five start points.
  std::vector<glm::vec3> starts;
  for (std::uint32_t id = 1; id <= 100; ++id) {
    const glm::vec3 at = stage_->StartFor(id);
    EXPECT_EQ(stage_->StartFor(id), at) << "the same for every client";
    const glm::vec3& point = stage_->start_points()[id % stage_->start_points().size()];
    EXPECT_LT(glm::length(at - point), 4 * kStartSpacing * stage_->scale()) << id;
    EXPECT_TRUE(at == point || stage_->OpenStartSpot(point, at)) << id;
    player_->PlaceAtStartFor(id);
    EXPECT_EQ(Position().y, point.y) << id << " on the floor of its start";
    starts.push_back(Position());
  }
  int together = 0;
  for (std::size_t a = 0; a < starts.size(); ++a) {
    for (std::size_t b = a + 1; b < starts.size(); ++b) {
      together += glm::length(starts[a] - starts[b]) < kStartSpacing * stage_->scale() * 0.99f;
    }
  }
  EXPECT_EQ(together, 0) << "a character's width apart at least";
}

TEST_F(FieldPlayerTest, SkyDomeFollowsTheCameraTarget) {
  kit::SetCameraPositionAndTarget(glm::vec3(10.0f, 50.0f, 10.0f), glm::vec3(123.0f, 5.0f, -45.0f));
  Frame(16, {});
  EXPECT_EQ(kit::GetModelPosition(stage_->skydome().handle), glm::vec3(123.0f, 800.0f, -45.0f));
}

TEST_F(FieldPlayerTest, ModelChangesLoadInTheBackgroundAndDropTheOldDuplicate) {
  const int first = player_->model().handle;
  player_->SetModel(L"char:アンノウン:Tavrine式");
  player_->SetModel(L"char:Velloa");  // replaces the pending one
  EXPECT_EQ(player_->model().handle, first);
  kit::WaitForModelLoads();
  Frame(16, {});
  EXPECT_EQ(player_->model().name, "char:Velloa");
  EXPECT_NE(player_->model().handle, first);
  EXPECT_EQ(player_->pending_model().handle, -1);
  EXPECT_EQ(kit::GetMaterialCount(first), -1) << "the old duplicate is deleted";
  EXPECT_EQ(player_->stand_anim(), kit::FindAnimation(player_->model().handle, L"stand"));
}

TEST_F(FieldPlayerTest, OutlineFactorScalesTheOutlines) {
  const ModelHandle plain = ResourceManager::LoadModel(L"char:Velloa", false);
  SetOutlineFactor(2.5f);
  FieldPlayer other(&state_, stage_, timer_);
  other.SetModel(L"char:Velloa");
  SetOutlineFactor(1.0f);
  ASSERT_GT(kit::GetMaterialCount(plain.handle), 0);
  for (int m = 0; m < kit::GetMaterialCount(plain.handle); ++m) {
    EXPECT_FLOAT_EQ(kit::GetMaterialOutlineWidth(other.model().handle, m),
                    2.5f * kit::GetMaterialOutlineWidth(plain.handle, m));
    EXPECT_FLOAT_EQ(kit::GetMaterialOutlineDotWidth(other.model().handle, m),
                    2.5f * kit::GetMaterialOutlineDotWidth(plain.handle, m));
  }
}

TEST_F(FieldPlayerTest, KitFailureWhileAnimatingIsLoggedOnce) {
  Place(glm::vec3(0.0f));
  kit::DeleteModel(player_->model().handle);
  // Standing on: the next time setting of the attached motion fails.
  EXPECT_NO_THROW(Frames(5, 16, {}));
  EXPECT_EQ(world_test::LogLinesWith("Animation stopped for the local player"), 1);
}

// Without any stage model every test misses: the player falls and is put
// back again and again, and the missing model is logged once.
TEST(FieldPlayerWithoutStageTest, FallsAndIsPutBackWithOneLogLine) {
  qln::test::TempDir dir(true);
  auto stage = std::make_shared<Stage>(L"stage:ケロリン町");
  EXPECT_EQ(stage->model().handle, -1);
  EXPECT_EQ(stage->start_points(), std::vector<glm::vec3>{glm::vec3(0.0f)});
  auto timer = std::make_shared<Timer>();
  CharacterState state;
  FieldPlayer player(&state, stage, timer);
  int put_back = 0;
  for (int i = 0; i < 300; ++i) {
    timer->Set(i * 50, i * 50 + 50);
    const bool falling = !player.on_ground();
    player.Update();
    put_back += falling && player.on_ground();
    if (i == 0) player.mutable_state().acceleration.y = -196.0f;
  }
  EXPECT_GT(put_back, 0);
  EXPECT_EQ(world_test::LogLinesWith("Stage model is missing"), 1);
}

}  // namespace

namespace {

// How many 100-ms frames until the shown motion is no longer `name`.
int FramesShowing(const std::function<void()>& frame, const CharacterState& state,
                  const std::wstring& name) {
  for (int n = 0; n < 300; ++n) {
    if (state.motion_name != name) return n;
    frame();
  }
  return -1;
}

TEST_F(FieldPlayerTest, AWavePlaysOnceAndMovingEndsAnyEmote) {
  Place(glm::vec3(0.0f));
  EXPECT_EQ(state_.motion_name, L"stand");
  player_->PlayMotion(L"wave");
  Frame(16, {});
  EXPECT_EQ(state_.motion_name, L"wave");
  // Once through, then standing again by itself.
  const int frames = FramesShowing([&] { Frame(100, {}); }, state_, L"wave");
  EXPECT_GT(frames, 0);
  EXPECT_EQ(state_.motion_name, L"stand");

  // Walk loops in place until the player moves; W ends it at once.
  player_->PlayMotion(L"walk");
  Frames(50, 100, {});
  EXPECT_EQ(state_.motion_name, L"walk");
  Frame(16, {kW});
  Frame(16, {kW});
  EXPECT_EQ(state_.motion_name, L"run");
  // An unknown name changes nothing.
  player_->PlayMotion(L"no such motion");
  Frame(16, {kW});
  EXPECT_EQ(state_.motion_name, L"run");
}

TEST_F(FieldPlayerTest, StandingBlinksAndTheBalloonsTextMovesTheMouth) {
  Place(glm::vec3(0.0f));
  const int model = player_->model().handle;
  int closed_frames = 0;
  for (int i = 0; i < 7000 / 16; ++i) {
    Frame(16, {});
    closed_frames += kit::GetMorphWeight(model, L"まばたき") == 1.0f;
  }
  EXPECT_GE(closed_frames, 1);
  Frame(16, {kW});
  for (int i = 0; i < 7000 / 16; ++i) {
    Frame(16, {kW});
    ASSERT_EQ(kit::GetMorphWeight(model, L"まばたき"), 0.0f);
  }
  state_.speech = L"aiueo";
  Frame(Face::kLetterMs / 2, {});
  struct Step {
    int ms;
    const wchar_t* open;  // nullptr: every vowel closed
  } steps[] = {{0, nullptr}, {50, L"あ"}, {100, L"い"}, {100, L"う"}, {100, L"え"}, {100, L"お"}, {100, nullptr}};
  for (const Step& step : steps) {
    if (step.ms) Frame(step.ms, {});
    for (const wchar_t* vowel : {L"あ", L"い", L"う", L"え", L"お"}) {
      const bool open = step.open && std::wstring(step.open) == vowel;
      EXPECT_NEAR(kit::GetMorphWeight(model, vowel), open ? 1.0f : 0.0f, 1e-3f) << step.ms;
    }
  }
}

}  // namespace

