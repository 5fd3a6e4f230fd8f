// The camera control and placement of the world view and the mini map's
// dots and dragging, on the generated town stage with the real roster.
#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/input_state.h"
#include "client/managers/player_manager.h"
#include "client/managers/world_manager.h"
#include "client/scene/mini_map.h"
#include "kit/camera.h"
#include "tests/support/client_world.h"
#include "tests/support/test_support.h"

namespace {

class WorldViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qln::test::UseRunFolderResources(dir_.path())) << "the run folder is not built";
    client_ = std::make_unique<qln::test::ClientWorld>();
    accessor_ = client_->accessor;
    players_ = client_->players;
    world_ = client_->world;
    player_ = world_->GetFieldPlayer();
    ASSERT_TRUE(player_);
    player_->SetModel(L"char:Velloa");
  }

  // One frame of mouse input into the view's own input state.
  void Frame(int x, int y, int buttons, int wheel = 0) {
    RawInput raw;
    raw.mouse_x = x;
    raw.mouse_y = y;
    raw.mouse_buttons = buttons;
    raw.wheel = wheel;
    input_.Apply(raw);
    view().ControlCamera(input_.Snapshot(), input_, true);
  }

  WorldView& view() { return world_->world_view(); }

  qln::test::TempDir dir_{true};
  std::unique_ptr<qln::test::ClientWorld> client_;
  ManagerAccessorPtr accessor_;
  std::shared_ptr<PlayerManager> players_;
  std::shared_ptr<WorldManager> world_;
  FieldPlayerPtr player_;
  InputState input_;
};

constexpr int kLeft = 1, kRight = 2;

TEST_F(WorldViewTest, RightDragTurnsTheCameraAloneAndLeftDragTurnsThePlayer) {
  Frame(300, 300, kRight);
  Frame(400, 300, kRight);
  EXPECT_FLOAT_EQ(view().camera_yaw(), 0.5f);
  EXPECT_FLOAT_EQ(view().camera_pitch(), WorldView::kDefaultPitch);
  EXPECT_TRUE(view().free_look());
  EXPECT_EQ(player_->camera_angle_link(), nullptr);
  EXPECT_EQ(player_->facing(), 0.0f);
  // Placing the camera keeps its own yaw while it looks freely.
  view().PlaceCamera();
  EXPECT_FLOAT_EQ(view().camera_yaw(), 0.5f);
  // Released while the player stands, it keeps looking; once the player
  // has moved, a release frame gives the camera back to the facing.
  Frame(400, 300, 0);
  EXPECT_TRUE(view().free_look());
  InputSnapshot walk;
  walk.keys[kit::kKeyW] = 1;
  player_->set_input(walk);
  players_->timer()->Set(0, 16);
  player_->Update();
  ASSERT_TRUE(player_->moved());
  Frame(400, 300, 0);
  EXPECT_FALSE(view().free_look());
  view().PlaceCamera();
  EXPECT_FLOAT_EQ(view().camera_yaw(), player_->facing());

  Frame(400, 300, kLeft);
  ASSERT_NE(player_->camera_angle_link(), nullptr);
  Frame(340, 320, kLeft);
  EXPECT_FLOAT_EQ(view().camera_yaw(), -0.3f);
  EXPECT_FLOAT_EQ(view().camera_pitch(), WorldView::kDefaultPitch + 0.1f);
  // A player not turning by itself takes the linked camera yaw as facing.
  players_->timer()->Set(0, 16);
  player_->Update();
  EXPECT_FLOAT_EQ(player_->facing(), -0.3f);
  Frame(340, 320, 0);
  EXPECT_EQ(player_->camera_angle_link(), nullptr);
}

TEST_F(WorldViewTest, BothButtonsPressedInOneFrameStartNothing) {
  Frame(300, 300, kLeft | kRight);
  Frame(500, 400, kLeft | kRight);
  EXPECT_FALSE(view().free_look());
  EXPECT_EQ(player_->camera_angle_link(), nullptr);
  EXPECT_EQ(view().camera_yaw(), 0.0f);
}

TEST_F(WorldViewTest, TheWheelZoomsOneStepPerFrameBetweenTwoAndTwenty) {
  struct Case {
    int frames, wheel;
    float distance;  // after these frames, from the one before
  };
  for (const Case& c : {Case{5, 3, 4.5f}, Case{10, 1, 2.0f}, Case{40, -1, 20.0f}, Case{1, 0, 20.0f}}) {
    for (int i = 0; i < c.frames; ++i) Frame(0, 0, 0, c.wheel);
    EXPECT_FLOAT_EQ(view().camera_distance(), c.distance) << c.frames << " x " << c.wheel;
  }
}

TEST_F(WorldViewTest, TheHatTurnsTheCameraAndSetsFreeLook) {
  RawInput raw;
  raw.joypad_count = 1;
  raw.sliders = {32767, 32767};  // centred: no zoom
  raw.hat = 27000;               // pushed left
  for (int i = 0; i < 3; ++i) {
    input_.Apply(raw);
    view().ControlCamera(input_.Snapshot(), input_, true);
  }
  EXPECT_NEAR(view().camera_yaw(), -0.06f, 1e-6);
  EXPECT_FLOAT_EQ(view().camera_pitch(), WorldView::kDefaultPitch);
  EXPECT_TRUE(view().free_look());
  EXPECT_FLOAT_EQ(view().camera_distance(), WorldView::kDefaultDistance);
}

TEST_F(WorldViewTest, AWallBehindThePlayerPullsTheCameraInFrontOfIt) {
  const float scale = world_->GetStage()->scale();
  // In the open the camera sits the full distance behind, along +z.
  player_->mutable_state().position = glm::vec3(0.0f, 0.0f, 0.0f);
  glm::vec3 target;
  glm::vec3 camera = view().WantedCameraPosition(&target);
  EXPECT_NEAR(glm::length(camera - target), WorldView::kDefaultDistance * scale, 0.01f);
  EXPECT_GT(camera.z, target.z);

  // Forty units before the wall round the square (its inner face at z 640).
  player_->mutable_state().position = glm::vec3(0.0f, 0.0f, 600.0f);
  camera = view().WantedCameraPosition(&target);
  const float wall = 640.0f;
  EXPECT_NEAR(camera.z, wall - (wall - target.z) * 0.2f, 0.05f);
  EXPECT_LT(camera.z, wall);

  // The kit's camera moves 30 % of the way each frame, looking at the target.
  view().PlaceCamera();
  const glm::vec3 first = kit::GetCameraPosition();
  for (int i = 0; i < 60; ++i) view().PlaceCamera();
  EXPECT_NEAR(glm::length(kit::GetCameraPosition() - camera), 0.0f, 0.05f);
  EXPECT_GT(glm::length(first - camera), 1.0f);
  EXPECT_EQ(kit::GetCameraTarget(), target);
}

class MiniMapTest : public WorldViewTest {
 protected:
  void SetUp() override {
    WorldViewTest::SetUp();
    map_ = std::make_unique<MiniMap>(accessor_);
    map_->left = 800 - 140;
    map_->top = 12;
    map_->width = 128;
    map_->height = 128;
    map_->LayoutIn(0, 0, 800, 600);
  }

  // One frame of the left button at (x, y) into the map; the snapshot as
  // the map left it.
  InputSnapshot Press(int x, int y, bool down) {
    RawInput raw;
    raw.mouse_x = x;
    raw.mouse_y = y;
    raw.mouse_buttons = down ? kLeft : 0;
    input_.Apply(raw);
    InputSnapshot snapshot = input_.Snapshot();
    map_->ProcessInput(snapshot, x, y);
    return snapshot;
  }

  std::unique_ptr<MiniMap> map_;
};

TEST_F(MiniMapTest, DotsAreTurnedWithTheLocalPlayerAndKeptInside) {
  const int cx = 660 + 64, cy = 12 + 64;
  struct Case {
    float facing, other_x, other_z;
    int x, y;
  };
  const float half_pi = 1.5707964f;
  for (const Case& c : {
           Case{0, 0, -600, cx, cy - 10},        // ahead: above the centre
           Case{0, 0, -120, cx, cy - 2},
           Case{0, -60, 0, cx + 1, cy},          // to the right
           Case{0, 0, 0, cx, cy},                // same spot, any height
           Case{0, 0, -10000, cx, 12 + 12},      // far ahead: the inner edge
           Case{0, -10000, -10000, 660 + 116, 24},  // far diagonally: the corner
           Case{half_pi, -600, 0, cx, cy - 10},  // facing +x turned: -x is ahead
       }) {
    const MiniMap::Dot dot = map_->PlaceDot(0, 0, c.facing, c.other_x, c.other_z, 20.0f);
    EXPECT_EQ(dot.x, c.x) << c.other_x << ", " << c.other_z << " facing " << c.facing;
    EXPECT_EQ(dot.y, c.y) << c.other_x << ", " << c.other_z << " facing " << c.facing;
  }
}

TEST_F(MiniMapTest, DragsByTheBodyAndResizesByTheGripNotBelow128) {
  // A press inside moves the panel with the mouse and is consumed.
  Press(700, 50, true);
  InputSnapshot left = Press(650, 80, true);
  EXPECT_EQ(map_->offset_x, -50);
  EXPECT_EQ(map_->offset_y, 30);
  EXPECT_FALSE(left.left);
  EXPECT_GT(map_->z_order, 0);
  // The dots move with the centre.
  EXPECT_EQ(map_->PlaceDot(0, 0, 0, 0, -600, 20.0f).y, 12 + 30 + 64 - 10);
  Press(650, 80, false);

  // The grip, at the moved panel's bottom right.
  const int gx = map_->x1() - 5, gy = map_->y1() - 5;
  Press(gx, gy, true);
  Press(gx - 60, gy - 60, true);
  EXPECT_EQ(map_->width + map_->offset_width, 128);
  EXPECT_EQ(map_->height + map_->offset_height, 128);
  Press(gx + 100, gy + 40, true);
  EXPECT_EQ(map_->width + map_->offset_width, 228);
  EXPECT_EQ(map_->height + map_->offset_height, 168);
  Press(gx + 2000, gy + 2000, true);
  EXPECT_EQ(map_->width + map_->offset_width, 800);
  Press(gx, gy, false);

  // A press outside is left for the world.
  EXPECT_TRUE(Press(100, 500, true).left);
}

}  // namespace
