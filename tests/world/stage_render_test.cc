// The town stage, its sky dome and the local player drawn in a window under
// Xvfb from the third-person camera's default place behind the player.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "client/world/field_player.h"
#include "kit/camera.h"
#include "kit/model.h"
#include "kit/screenshot.h"
#include "kit/window.h"
#include "tests/support/picture.h"
#include "tests/world/world_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 400, kHeight = 300;

using qln::test::Picture;
using qln::test::ReadPng;

class StageRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kit::SetGraphMode(kWidth, kHeight, 32, 60);
    kit::SetWindowed(true);
    kit::SetAllowSecondInstance(true);
    ASSERT_EQ(kit::Init(), 0);
    stage_ = std::make_shared<Stage>(L"stage:ケロリン町");
    ASSERT_NE(stage_->model().handle, -1);
    ASSERT_NE(stage_->skydome().handle, -1);
  }
  void TearDown() override { kit::End(); }

  Picture Shot(const char* name, FieldPlayer* player) {
    kit::ProcessMessages();
    kit::ClearScreen();
    kit::DrawModel(stage_->skydome().handle);
    kit::DrawModel(stage_->model().handle);
    if (player) player->Draw();
    const fs::path file = fs::current_path() / name;
    EXPECT_EQ(kit::SaveScreenPng(0, 0, kWidth, kHeight, file.wstring()), 0);
    kit::Flip();
    return ReadPng(file);
  }

  world_test::RunResources resources_;
  StagePtr stage_;
};

TEST_F(StageRenderTest, PlayerStandsOnTheFloorInFrontOfTheCamera) {
  auto timer = std::make_shared<Timer>();
  CharacterState state;
  FieldPlayer player(&state, stage_, timer);
  player.SetModel(L"char:Velloa");
  player.mutable_state().position = glm::vec3(-60.0f, 0.0f, -120.0f);
  player.PlaceAtNearestStart();

  // The camera's defaults: 7 height units behind, looking at 0.8 of the
  // height, pitched 20° down.
  const float scale = stage_->scale(), h = player.height(), pitch = 0.34906587f;
  const glm::vec3 target = player.position() + glm::vec3(0.0f, (h * 0.8f + 0.2f) * scale, 0.0f);
  const glm::vec3 camera =
      target + glm::vec3(0.0f, std::sin(pitch), std::cos(pitch)) * (7.0f * scale);
  kit::Camera& main = kit::MainCamera();
  main.SetScreenSize(kWidth, kHeight);
  kit::SetCameraPerspective(1.0471976f);
  kit::SetCameraNearFar(scale, scale * 700.0f);
  kit::SetCameraPositionAndTarget(camera, target);
  for (int i = 0; i < 3; ++i) {
    timer->Set(i * 16, i * 16 + 16);
    player.Update();  // places the sky dome round the camera
  }
  ASSERT_NEAR(player.position().y, 0.0f, 1e-3f);

  const Picture without = Shot("stage.png", nullptr);
  const Picture with = Shot("stage_player.png", &player);
  ASSERT_EQ(with.width, kWidth);
  // The sky at the top, the ground below the middle: neither is black.
  auto lit = [](const unsigned char* c) { return c[0] + c[1] + c[2] > 120; };
  EXPECT_TRUE(lit(without.At(kWidth / 2, 5)));
  EXPECT_TRUE(lit(without.At(kWidth / 2, kHeight - 5)));

  // Where the player covers the stage: centred, its lowest pixel at the feet.
  int min_x = kWidth, max_x = -1, min_y = kHeight, max_y = -1;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const unsigned char* a = with.At(x, y);
      const unsigned char* b = without.At(x, y);
      if (std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]) <= 30) continue;
      min_x = std::min(min_x, x), max_x = std::max(max_x, x);
      min_y = std::min(min_y, y), max_y = std::max(max_y, y);
    }
  }
  ASSERT_GE(max_y, 0) << "the player is not drawn";
  const kit::ScreenPoint feet = kit::WorldToScreen(player.position());
  const kit::ScreenPoint head =
      kit::WorldToScreen(player.position() + glm::vec3(0.0f, h * scale, 0.0f));
  EXPECT_NEAR((min_x + max_x) / 2.0, kWidth / 2.0, 10.0);
  EXPECT_NEAR(max_y, feet.y, 4.0) << "not floating, not sunk";
  EXPECT_NEAR(min_y, head.y, 0.12 * (feet.y - head.y));
}

}  // namespace
