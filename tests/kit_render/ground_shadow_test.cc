// Shadows drawn in a window under Xvfb from above: on the ground, two
// pillars, one of a material that casts no ground shadow; from the shadow
// map, pillars on floor tiles whose materials cast or receive it or not.
#include <gtest/gtest.h>

#include <SDL.h>

#include <filesystem>
#include <string>

#include "kit/camera.h"
#include "kit/clock.h"
#include "kit/graphics2d.h"
#include "kit/model.h"
#include "kit/screenshot.h"
#include "kit/window.h"
#include "tests/support/picture.h"
#include "tests/support/test_support.h"
#include "tools/model_gen/gen_model.h"
#include "tools/model_gen/mesh_builder.h"

namespace {

using qln::test::Picture;

class GroundShadow : public ::testing::Test {
 protected:
  void SetUp() override {
    kit::SetGraphMode(kSize, kSize, 32, 60);
    kit::SetWindowed(true);
    kit::SetAllowSecondInstance(true);
    ASSERT_EQ(kit::Init(), 0);
    model_gen::GenModel m;
    m.name = "pillars";
    model_gen::GenMaterial casting, not_casting;
    casting.name = "casting";
    casting.diffuse = {1, 0, 0, 1};
    casting.edge = false;
    not_casting = casting;
    not_casting.name = "not casting";
    not_casting.ground_shadow = false;
    m.materials = {casting, not_casting};
    model_gen::GenBone root;
    root.name = "root";
    m.bones.push_back(root);
    model_gen::MeshBuilder mb(m, 2);
    mb.AddBox(0, {-11, 0, -11}, {-9, 12, -9}, 0, 1.0f);
    mb.AddBox(1, {9, 0, -11}, {11, 12, -9}, 0, 1.0f);
    mb.Finish();
    const std::string image = model_gen::WritePmx(m);
    model_ = kit::LoadModelFromMemory(image.data(), image.size(), nullptr, nullptr, nullptr);
    ASSERT_GE(model_, 0);
    kit::Camera& camera = kit::MainCamera();
    camera.SetScreenSize(kSize, kSize);
    camera.SetPerspective(1.0f);
    camera.SetNearFar(1.0f, 500.0f);
    camera.SetPositionAndTarget({2, 70, -30}, {2, 0, -2});
  }
  void TearDown() override { kit::End(); }

  Picture Shot(const char* name) {
    for (int pass = 0; pass < 2; ++pass) {
      kit::ProcessMessages();
      kit::ClearScreen();
      kit::DrawBox(0, 0, kSize, kSize, kit::MakeColor(255, 255, 255), true);
      EXPECT_EQ(kit::DrawModelShadow(model_, 0.0f), 0);
      EXPECT_EQ(kit::DrawModel(model_), 0);
      if (pass == 1) EXPECT_EQ(kit::SaveScreenPng(0, 0, kSize, kSize, (dir_.path() / name).wstring()), 0);
      kit::Flip();
    }
    return qln::test::ReadPng(dir_.path() / name);
  }

  // The grey at a point of the ground (255: no shadow).
  int GreyAt(const Picture& p, glm::vec3 at) {
    const kit::ScreenPoint s = kit::MainCamera().WorldToScreen(at);
    EXPECT_TRUE(s.x >= 0 && s.x < kSize && s.y >= 0 && s.y < kSize) << at.x << "," << at.z;
    const unsigned char* c = p.At(static_cast<int>(s.x), static_cast<int>(s.y));
    return (c[0] + c[1] + c[2]) / 3;
  }

  static constexpr int kSize = 200;
  qln::test::TempDir dir_{true};
  int model_ = -1;
};

TEST_F(GroundShadow, FallsAlongTheLightOnlyFromMaterialsThatCastIt) {
  const Picture p = Shot("standing.png");
  // The shadow's light comes from -x, -z and high above (0.3 across for 1
  // down): the shadow of a pillar 12 high reaches 3.6 towards +x, +z.
  const int under_casting = GreyAt(p, {-7, 0, -7});
  EXPECT_LT(under_casting, 220);
  EXPECT_GT(under_casting, 100);  // a shadow, not a black hole
  EXPECT_GT(GreyAt(p, {13, 0, -7}), 250);   // the other pillar casts none
  EXPECT_GT(GreyAt(p, {-16, 0, -16}), 250);  // nor falls towards the light
}

TEST_F(GroundShadow, FollowsAJumpFainterAndBecomesADiscFarAway) {
  const int standing = GreyAt(Shot("standing.png"), {-7, 0, -7});
  kit::SetModelPosition(model_, {0, 20, 0});
  const Picture jumping = Shot("jumping.png");
  // Lifted by 20, the shadow moves 6 along x and z and is lighter.
  EXPECT_GT(GreyAt(jumping, {-7, 0, -7}), 250);
  const int moved = GreyAt(jumping, {-2.5f, 0, -2.5f});
  EXPECT_LT(moved, 250);
  EXPECT_GT(moved, standing);
  // Drawn as a card, the model casts a soft disc round where it stands.
  kit::SetModelPosition(model_, {0, 0, 0});
  kit::SetModelDetail(model_, kit::kDetailCard);
  const int start = kit::GetNowCount();
  while (kit::GetModelDetailBlend(model_) < 1.0f && kit::GetNowCount() - start < 5000) SDL_Delay(5);
  const Picture card = Shot("card.png");
  EXPECT_LT(GreyAt(card, {0, 0, 0}), 230);
  EXPECT_GT(GreyAt(card, {-7, 0, -7}), GreyAt(card, {0, 0, 0}));
}

// Three floor tiles in a row, each with a pillar: the first tile receives
// and its pillar casts into the shadow map, the second tile receives
// nothing, the third's pillar casts nothing. Ground shadows are off.
class SelfShadow : public GroundShadow {
 protected:
  void SetUp() override {
    kit::SetGraphMode(kSize, kSize, 32, 60);
    kit::SetWindowed(true);
    kit::SetAllowSecondInstance(true);
    ASSERT_EQ(kit::Init(), 0);
    model_gen::GenModel m;
    m.name = "tiles";
    model_gen::GenMaterial floor, blind_floor, pillar, ghost_pillar;
    floor.name = "floor";
    floor.edge = false;
    floor.ground_shadow = false;
    floor.cast_shadow = false;
    blind_floor = floor;
    blind_floor.name = "floor receiving none";
    blind_floor.receive_shadow = false;
    pillar = floor;
    pillar.name = "pillar";
    pillar.diffuse = {1, 0, 0, 1};
    pillar.cast_shadow = true;
    ghost_pillar = pillar;
    ghost_pillar.name = "pillar casting none";
    ghost_pillar.cast_shadow = false;
    m.materials = {floor, blind_floor, pillar, ghost_pillar};
    model_gen::GenBone root;
    root.name = "root";
    m.bones.push_back(root);
    model_gen::MeshBuilder mb(m, 4);
    const int floors[] = {0, 1, 0}, pillars[] = {2, 2, 3};
    for (int k = 0; k < 3; ++k) {
      const float x = kPillarX[k];
      mb.AddQuad(floors[k], {x - 10, 0, -10}, {x + 10, 0, -10}, {x + 10, 0, 10}, {x - 10, 0, 10}, {0, 1, 0}, 0, 1.0f);
      mb.AddBox(pillars[k], {x - 1, 0, -1}, {x + 1, 12, 1}, 0, 1.0f);
    }
    mb.Finish();
    const std::string image = model_gen::WritePmx(m);
    model_ = kit::LoadModelFromMemory(image.data(), image.size(), nullptr, nullptr, nullptr);
    ASSERT_GE(model_, 0);
    kit::Camera& camera = kit::MainCamera();
    camera.SetScreenSize(kSize, kSize);
    camera.SetPerspective(1.0f);
    camera.SetNearFar(1.0f, 500.0f);
    camera.SetPositionAndTarget({0, 70, -1}, {0, 0, 0});
  }

  Picture Shot(const char* name) {
    for (int pass = 0; pass < 2; ++pass) {
      kit::ProcessMessages();
      kit::ClearScreen();
      EXPECT_EQ(kit::DrawShadowMap({model_}), 0);
      EXPECT_EQ(kit::DrawModel(model_), 0);
      kit::ClearShadowMap();
      if (pass == 1) EXPECT_EQ(kit::SaveScreenPng(0, 0, kSize, kSize, (dir_.path() / name).wstring()), 0);
      kit::Flip();
    }
    return qln::test::ReadPng(dir_.path() / name);
  }

  static constexpr float kPillarX[3] = {-20, 0, 20};
};

TEST_F(SelfShadow, FallsOnlyFromCastingMaterialsOnReceivingOnes) {
  const Picture p = Shot("tiles.png");
  struct Case {
    int tile;
    bool shadow;
  } cases[] = {{0, true}, {1, false}, {2, false}};
  for (const Case& c : cases) {
    const float x = kPillarX[c.tile];
    // The light comes from -x, -z, high above: the pillar's shadow lies
    // towards +x, +z, none towards the light.
    const int behind = GreyAt(p, {x + 2.5f, 0, 2.5f});
    const int towards_light = GreyAt(p, {x - 4, 0, -4});
    EXPECT_GT(towards_light, 240) << c.tile;
    if (c.shadow) {
      // As dark as a ground shadow: about two thirds of the light.
      EXPECT_LT(behind, towards_light * 0.75) << c.tile;
      EXPECT_GT(behind, towards_light * 0.55) << c.tile;
    } else {
      EXPECT_GT(behind, towards_light - 8) << c.tile;
    }
  }
}

}  // namespace
