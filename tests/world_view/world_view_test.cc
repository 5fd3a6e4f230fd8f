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

// Whether the stage hides any of the character's head, look-at point and
// feet from `camera`.
bool SightBlocked(const Stage& stage, const FieldPlayer& player, const glm::vec3& target,
                  const glm::vec3& camera) {
  const float scale = stage.scale();
  const glm::vec3 p = player.position();
  for (const glm::vec3& to : {target, p + glm::vec3(0.0f, player.height() * scale, 0.0f),
                              p + glm::vec3(0.0f, 0.1f * scale, 0.0f)}) {
    if (stage.TestLine(camera, to).hit) return true;
  }
  return false;
}

TEST_F(WorldViewTest, AWallBetweenCameraAndPlayerPullsTheCameraInFrontOfIt) {
  const Stage& stage = *world_->GetStage();
  const float scale = stage.scale();
  struct Case {
    const char* what;
    glm::vec3 at;
    int zoom_out;      // wheel steps of 0.5 from the default 7
    bool wall_behind;  // whether a wall stands within the wanted distance
  } cases[] = {
      {"in the open", {0, 0, 0}, 0, false},
      {"in the open, zoomed out", {0, 0, 0}, 26, false},
      // The sight line from the chest passes just over the L-shaped wall
      // (60 high at z 200) while the wall hides the legs: the large slab
      // across the lower view.
      {"start point behind the low wall", {300, 0, 100}, 0, true},
      {"start point behind the low wall, zoomed out", {300, 0, 100}, 26, true},
      {"forty units before the wall round the square", {0, 0, 600}, 0, true},
      {"the same, zoomed out", {0, 0, 600}, 26, true},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < c.zoom_out; ++i) Frame(300, 300, 0, -1);
    player_->mutable_state().position = c.at;
    glm::vec3 target;
    const glm::vec3 camera = view().WantedCameraPosition(&target);
    EXPECT_GT(camera.z, target.z) << c.what;  // behind the player, facing 0
    EXPECT_FALSE(SightBlocked(stage, *player_, target, camera)) << c.what;
    const float wanted = view().camera_distance() * scale;
    if (c.wall_behind) {
      EXPECT_LT(glm::length(camera - target), wanted - 1.0f) << c.what;
    } else {
      EXPECT_NEAR(glm::length(camera - target), wanted, 0.01f) << c.what;
    }
    for (int i = 0; i < c.zoom_out; ++i) Frame(300, 300, 0, 1);
  }
}

TEST_F(WorldViewTest, TheCameraEasesInTheOpenAndJumpsOutFromBehindAWall) {
  const Stage& stage = *world_->GetStage();
  // Placed far behind the player, the camera moves 30 % of the way each
  // frame, looking at the target.
  player_->mutable_state().position = glm::vec3(0.0f, 0.0f, 0.0f);
  glm::vec3 target;
  const glm::vec3 open = view().WantedCameraPosition(&target);
  kit::SetCameraPositionAndTarget(open + glm::vec3(0.0f, 0.0f, 200.0f), target);
  view().PlaceCamera();
  EXPECT_NEAR(kit::GetCameraPosition().z, open.z + 140.0f, 0.05f);
  for (int i = 0; i < 60; ++i) view().PlaceCamera();
  EXPECT_NEAR(glm::length(kit::GetCameraPosition() - open), 0.0f, 0.05f);
  EXPECT_EQ(kit::GetCameraTarget(), target);

  // The player is put behind the L-shaped wall (a start point): easing from
  // the old place would look through the wall, so the camera jumps.
  player_->mutable_state().position = glm::vec3(300.0f, 0.0f, 100.0f);
  kit::SetCameraPositionAndTarget(glm::vec3(300.0f, 80.0f, 300.0f), target);
  view().PlaceCamera();
  const glm::vec3 wanted = view().WantedCameraPosition(&target);
  EXPECT_NEAR(glm::length(kit::GetCameraPosition() - wanted), 0.0f, 0.05f);
  EXPECT_FALSE(SightBlocked(stage, *player_, target, kit::GetCameraPosition()));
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
    const MiniMap::Dot dot = map_->PlaceDot(0, 0, c.facing, c.other_x, c.other_z, 60.0f);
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
  EXPECT_EQ(map_->PlaceDot(0, 0, 0, 0, -600, 60.0f).y, 12 + 30 + 64 - 10);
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

TEST(MapLinesTest, FloorsGiveTheirOuterEdgesAndWallsTheirFoot) {
  auto triangle = [](glm::vec3 a, glm::vec3 b, glm::vec3 c) {
    kit::CollisionTriangle t;
    t.vertex[0] = a, t.vertex[1] = b, t.vertex[2] = c;
    t.normal = glm::normalize(glm::cross(b - a, c - a));
    if (t.normal.y < 0.0f && std::fabs(t.normal.y) > 0.5f) t.normal = -t.normal;
    return t;
  };
  const std::vector<kit::CollisionTriangle> triangles = {
      // A square floor of two triangles: its diagonal lies inside.
      triangle({0, 0, 0}, {10, 0, 0}, {10, 0, 10}), triangle({0, 0, 0}, {10, 0, 10}, {0, 0, 10}),
      // A wall along x = 20, two triangles high.
      triangle({20, 0, 0}, {20, 0, 10}, {20, 5, 10}), triangle({20, 0, 0}, {20, 5, 10}, {20, 5, 0}),
      // A slope too steep to walk and not steep enough to be a wall.
      triangle({30, 0, 0}, {31, 0, 0}, {30, 1.5f, 1}),
  };
  const std::vector<MapLine> lines = MapLinesOf(triangles);
  int floor_edges = 0, walls = 0;
  for (const MapLine& line : lines) {
    if (line.wall) {
      ++walls;
      EXPECT_EQ(line.a.x, 20.0f);
      EXPECT_EQ(line.b.x, 20.0f);
      EXPECT_FLOAT_EQ(std::fabs(line.b.y - line.a.y), 10.0f);
    } else {
      ++floor_edges;
      EXPECT_FLOAT_EQ(glm::length(line.b - line.a), 10.0f) << "no diagonal";
      EXPECT_LE(std::max(line.a.x, line.b.x), 10.0f);
    }
  }
  EXPECT_EQ(floor_edges, 4);
  EXPECT_EQ(walls, 2);
  EXPECT_TRUE(lines.back().wall) << "walls are drawn over the floors";
}

TEST_F(MiniMapTest, TheTownFromAboveHasItsWallRoundAndTheStepsOutlined) {
  const auto& lines = world_->GetStage()->map_lines();
  bool north_wall = false, low_step = false;
  for (const MapLine& line : lines) {
    // The inner face of the wall round the square, along z = -640.
    if (line.wall && std::fabs(line.a.y + 640.0f) < 0.5f && std::fabs(line.b.y + 640.0f) < 0.5f &&
        std::fabs(line.b.x - line.a.x) > 1000.0f) {
      north_wall = true;
    }
    // The low step's top, x 80 to 200, z -200 to -80.
    if (!line.wall && std::fabs(line.a.x - 80.0f) < 0.5f && std::fabs(line.b.x - 80.0f) < 0.5f &&
        std::fabs(std::fabs(line.b.y - line.a.y) - 120.0f) < 0.5f) {
      low_step = true;
    }
  }
  EXPECT_TRUE(north_wall);
  EXPECT_TRUE(low_step);
  // The wall round the square, 1320 units across, sets the map's size.
  EXPECT_NEAR(world_->GetStage()->map_size(), 1320.0f, 0.5f);
  // Straight ahead on the map is up: the wall 640 units north of a player
  // at the centre facing north lies above the map's centre.
  const glm::vec2 ahead = map_->ToMap(0.0f, 0.0f, 0.0f, 0.0f, -640.0f, 60.0f);
  EXPECT_LT(ahead.y, map_->y0() + (map_->y1() - map_->y0()) / 2.0f);
}
