// Levels of detail and culling of the default character, drawn in a window
// under Xvfb: what each level looks like, that a level change blends, and
// that what is out of view is not drawn.
#include <gtest/gtest.h>

#include <SDL.h>

#include <array>
#include <cstdlib>
#include <set>
#include <filesystem>
#include <string>

#include "kit/camera.h"
#include "kit/clock.h"
#include "kit/graphics2d.h"
#include "kit/mesh_levels.h"
#include "kit/model.h"
#include "kit/screenshot.h"
#include "kit/window.h"
#include "tests/support/picture.h"
#include "tests/support/test_support.h"
#include "tools/model_gen/gen_model.h"
#include "tools/model_gen/mesh_builder.h"

namespace {

namespace fs = std::filesystem;
using qln::test::Picture;

fs::path RunDir() { return fs::path(std::getenv("QLN_RUN_DIR") ? std::getenv("QLN_RUN_DIR") : "."); }

bool White(const unsigned char* c) { return c[0] > 250 && c[1] > 250 && c[2] > 250; }

int Covered(const Picture& p) {
  int n = 0;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) n += !White(p.At(x, y));
  return n;
}

// Pixels covered in one picture and not the other.
int Apart(const Picture& a, const Picture& b) {
  int n = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) n += White(a.At(x, y)) != White(b.At(x, y));
  return n;
}

int Different(const Picture& a, const Picture& b) {
  int n = 0;
  for (size_t i = 0; i + 2 < a.rgb.size() && i + 2 < b.rgb.size(); i += 3)
    n += std::abs(a.rgb[i] - b.rgb[i]) + std::abs(a.rgb[i + 1] - b.rgb[i + 1]) +
             std::abs(a.rgb[i + 2] - b.rgb[i + 2]) > 24;
  return n;
}

class Detail : public ::testing::Test {
 protected:
  void SetUp() override {
    kit::SetGraphMode(kWidth, kHeight, 32, 60);
    kit::SetWindowed(true);
    kit::SetAllowSecondInstance(true);
    ASSERT_EQ(kit::Init(), 0);
    model_ = kit::LoadModel((RunDir() / "resources" / model_gen::kHumanoidFile).wstring());
    ASSERT_GE(model_, 0);
    kit::Camera& camera = kit::MainCamera();
    camera.SetScreenSize(kWidth, kHeight);
    camera.SetPerspective(0.7f);
    camera.SetNearFar(1.0f, 500.0f);
    camera.SetPositionAndTarget({0, 12, -60}, {0, 12, 0});  // the whole figure from the front
  }
  void TearDown() override { kit::End(); }

  Picture Shot(const std::string& name) {
    for (int pass = 0; pass < 2; ++pass) {  // a window that has just opened may not show the first
      kit::ProcessMessages();
      kit::ClearScreen();
      kit::DrawBox(0, 0, kWidth, kHeight, kit::MakeColor(255, 255, 255), true);
      EXPECT_EQ(kit::DrawModel(model_), 0);
      if (pass == 1) EXPECT_EQ(kit::SaveScreenPng(0, 0, kWidth, kHeight, (dir_.path() / name).wstring()), 0);
      kit::Flip();
    }
    return qln::test::ReadPng(dir_.path() / name);
  }

  // Switches at once: the blend is over before the picture.
  Picture AtLevel(int level, const std::string& name) {
    kit::SetModelDetail(model_, level);
    WaitForBlend(1.0f);
    return Shot(name);
  }

  void WaitForBlend(float at_least) {
    const int start = kit::GetNowCount();
    while (kit::GetModelDetailBlend(model_) < at_least && kit::GetNowCount() - start < 5000) SDL_Delay(5);
  }

  static constexpr int kWidth = 160, kHeight = 240;
  qln::test::TempDir dir_{true};
  int model_ = -1;
};

TEST_F(Detail, EveryLevelShowsTheFigureAndOnlyTheFullOneItsOutline) {
  EXPECT_EQ(kit::GetModelDetail(model_), kit::kDetailFull);
  const Picture full = Shot("full.png");
  const Picture simple = AtLevel(kit::kDetailSimple, "simple.png");
  const Picture card = AtLevel(kit::kDetailCard, "card.png");
  const int figure = Covered(full);
  ASSERT_GT(figure, kWidth * kHeight / 20);
  // The outline widens the full figure a little; the others keep its shape.
  EXPECT_LT(Covered(simple), figure);
  EXPECT_LT(Apart(full, simple), figure / 3);
  EXPECT_LT(Apart(full, card), figure / 4);
  EXPECT_GT(Different(full, simple), 0);
  // Seen from the side the card shows the side picture, not the front one.
  kit::SetModelRotation(model_, {0.0f, 1.5707963f, 0.0f});
  const Picture card_side = Shot("card_side.png");
  kit::SetModelDetail(model_, kit::kDetailFull);
  WaitForBlend(1.0f);
  const Picture full_side = Shot("full_side.png");
  EXPECT_GT(Apart(card, card_side), figure / 10);
  EXPECT_LT(Apart(full_side, card_side), Covered(full_side) / 4);
}

TEST_F(Detail, ALevelChangeBlendsFromTheOldPictureToTheNew) {
  const Picture full = Shot("full.png");
  const Picture card = AtLevel(kit::kDetailCard, "card.png");
  const int change = Different(full, card);
  ASSERT_GT(change, 500);
  // A busy machine may stall past the moments looked at: then once more.
  Picture start, middle;
  for (int attempt = 0; attempt < 5; ++attempt) {
    AtLevel(kit::kDetailCard, "card.png");
    kit::SetModelDetail(model_, kit::kDetailFull);
    start = Shot("start.png");
    const float at_start = kit::GetModelDetailBlend(model_);
    WaitForBlend(0.4f);
    middle = Shot("middle.png");
    if (at_start < 0.3f && kit::GetModelDetailBlend(model_) < 0.8f) break;
  }
  // Right after the change the old level still shows: no pop.
  EXPECT_LT(Different(start, card), change / 3);
  // Halfway, a good part of the changed pixels have changed, not all.
  EXPECT_GT(Different(middle, card), change / 6);
  EXPECT_GT(Different(middle, full), change / 6);
  WaitForBlend(1.0f);
  EXPECT_LT(Different(Shot("end.png"), full), change / 20);
}

TEST_F(Detail, FarWalkersShowTheirOwnStepOfTheWalk) {
  // The default character with the walk as its own motion.
  const fs::path folder = dir_.path() / "walker";
  fs::create_directories(folder);
  for (const auto& file : fs::directory_iterator(RunDir() / "resources" / "models" / "velloa"))
    fs::copy_file(file.path(), folder / file.path().filename());
  fs::copy_file(RunDir() / "resources" / "motions" / "basic_walk.vmd", folder / "velloa000.vmd");
  model_ = kit::LoadModel((folder / "velloa.pmx").wstring());
  ASSERT_GE(model_, 0);
  ASSERT_EQ(kit::GetAnimationCount(model_), 1);
  const int walk = kit::AttachAnimation(model_, 0);
  const float frames = kit::GetAnimationTotalTime(model_, walk);
  kit::SetModelRotation(model_, {0.0f, 1.5707963f, 0.0f});  // from the side
  Picture full[2], card[2];
  for (int k = 0; k < 2; ++k) {
    // Half a walk apart: the other foot forward.
    kit::SetAnimationTime(model_, walk, frames * (k == 0 ? 0.05f : 0.55f));
    full[k] = AtLevel(kit::kDetailFull, "full.png");
    card[k] = AtLevel(kit::kDetailCard, "card.png");
  }
  ASSERT_GT(Apart(full[0], full[1]), Covered(full[0]) / 10);
  // Each card is nearer its own step than the other one's.
  EXPECT_LT(Apart(card[0], full[0]), Apart(card[1], full[0]));
  EXPECT_LT(Apart(card[1], full[1]), Apart(card[0], full[1]));
}

TEST_F(Detail, WhatIsOutOfViewIsNotDrawn) {
  struct Case { glm::vec3 position; bool in_view; } cases[] = {
      {{0, 0, 0}, true},
      {{0, 0, -120}, false},  // behind the camera
      {{80, 0, 0}, false},    // beyond the right edge
      {{-14, 0, 0}, true},    // half out on the left
      {{0, 0, 600}, false},   // beyond far
  };
  for (const Case& k : cases) {
    kit::SetModelPosition(model_, k.position);
    EXPECT_EQ(kit::IsModelInView(model_), k.in_view) << k.position.x << "," << k.position.z;
    const Picture p = Shot("case.png");
    if (!k.in_view) EXPECT_EQ(Covered(p), 0) << k.position.x << "," << k.position.z;
  }
}

TEST_F(Detail, AStageSeenFromInsideIsCulledByPartsWithoutHoles) {
  // A floor of many faces, one material, split into parts; placed off the
  // origin and scaled, as the stage is.
  model_gen::GenModel m;
  m.name = "floor";
  model_gen::GenMaterial red;
  red.name = "red";
  red.diffuse = {1, 0, 0, 1};
  red.edge = false;
  m.materials = {red};
  model_gen::GenBone root;
  root.name = "root";
  m.bones.push_back(root);
  model_gen::MeshBuilder mb(m, 1);
  for (int x = -20; x < 20; ++x)
    for (int z = -20; z < 20; ++z)
      mb.AddQuad(0, {float(x), 0, float(z)}, {x + 1.0f, 0, float(z)}, {x + 1.0f, 0, z + 1.0f}, {float(x), 0, z + 1.0f},
                 {0, 1, 0}, 0, 1.0f);
  mb.Finish();
  const std::string image = model_gen::WritePmx(m);
  model_ = kit::LoadModelFromMemory(image.data(), image.size(), nullptr, nullptr, nullptr);
  ASSERT_GE(model_, 0);
  kit::SetModelScale(model_, {20, 20, 20});
  kit::SetModelPosition(model_, {500, 0, 0});
  kit::MainCamera().SetNearFar(1.0f, 2000.0f);
  // Standing on it, looking along, across and in from a corner: the floor
  // fills the lower part of the view.
  struct Case { glm::vec3 eye, target; } cases[] = {
      {{500, 30, -300}, {500, 0, 100}},
      {{300, 30, 0}, {800, 0, 0}},
      {{850, 30, 350}, {500, 0, 0}},
  };
  for (const Case& c : cases) {
    kit::MainCamera().SetPositionAndTarget(c.eye, c.target);
    const Picture p = Shot("floor.png");
    int holes = 0;
    for (int y = kHeight * 3 / 4; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) holes += White(p.At(x, y));
    EXPECT_EQ(holes, 0) << c.eye.x << "," << c.eye.z;
  }
}

TEST(MeshLevels, PartsHoldEveryFaceOnceWithASphereRoundItsVertices) {
  const model_gen::GenModel models[] = {model_gen::BuildTownStage(), model_gen::BuildHumanoid(false)};
  for (const model_gen::GenModel& gen : models) {
    kit::ModelData data;
    std::string error;
    const std::string image = model_gen::WritePmx(gen);
    ASSERT_TRUE(kit::ParseModel(image.data(), image.size(), data, error)) << error;
    std::vector<uint32_t> indices = data.indices;
    const auto parts = kit::SplitParts(data, indices);
    ASSERT_EQ(parts.size(), data.materials.size());
    size_t first = 0;
    bool some_split = false;
    for (size_t mat = 0; mat < data.materials.size(); ++mat) {
      const size_t count = data.materials[mat].index_count;
      // The same faces, in another order.
      std::multiset<std::array<uint32_t, 3>> before, after;
      for (size_t f = first; f + 2 < first + count; f += 3) {
        before.insert({data.indices[f], data.indices[f + 1], data.indices[f + 2]});
        after.insert({indices[f], indices[f + 1], indices[f + 2]});
      }
      EXPECT_EQ(before, after) << gen.name << " " << mat;
      size_t covered = 0;
      for (const kit::MeshPart& part : parts[mat]) {
        EXPECT_EQ(part.first, first + covered);
        covered += part.count;
        for (uint32_t k = part.first; k < part.first + part.count; ++k)
          EXPECT_LE(glm::length(data.vertices[indices[k]].position - part.bounds.centre), part.bounds.radius * 1.0001f);
      }
      EXPECT_EQ(covered, count) << gen.name << " " << mat;
      some_split = some_split || parts[mat].size() > 1;
      if (count / 3 < kit::kPartMinFaces) EXPECT_LE(parts[mat].size(), 1u);
      first += count;
    }
    EXPECT_TRUE(some_split) << gen.name;
  }
}

TEST(ModelRank, ShippedModelsAreLightAndAGeneratedHeavyOneIsRankedSo) {
  // The characters' 44 rigid bodies (hair and skirt) put them in rank 2.
  struct Shipped { const char* file; int rank; } shipped[] = {
      {model_gen::kHumanoidFile, 2}, {"models/tavrine_unknown/tavrine.pmd", 2},
      {model_gen::kStageFile, 1}, {"models/skydome_cumulus/skydome.pmx", 1}};
  for (const Shipped& k : shipped) {
    const int model = kit::LoadModel((RunDir() / "resources" / k.file).wstring());
    ASSERT_GE(model, 0) << k.file;
    EXPECT_EQ(kit::GetModelRank(model), k.rank) << k.file;
    kit::DeleteModel(model);
  }
  // 48 materials of one quad each and 300 bones.
  model_gen::GenModel heavy;
  heavy.name = "heavy";
  for (int m = 0; m < 48; ++m) {
    model_gen::GenMaterial mat;
    mat.name = "m" + std::to_string(m);
    heavy.materials.push_back(mat);
  }
  for (int b = 0; b < 300; ++b) {
    model_gen::GenBone bone;
    bone.name = "b" + std::to_string(b);
    heavy.bones.push_back(bone);
  }
  model_gen::MeshBuilder mb(heavy, heavy.materials.size());
  for (int m = 0; m < 48; ++m)
    mb.AddQuad(m, {0, 0, float(m)}, {1, 0, float(m)}, {1, 1, float(m)}, {0, 1, float(m)}, {0, 0, -1}, m, 1.0f);
  mb.Finish();
  const std::string image = model_gen::WritePmx(heavy);
  const int model = kit::LoadModelFromMemory(image.data(), image.size(), nullptr, nullptr, nullptr);
  ASSERT_GE(model, 0);
  EXPECT_EQ(kit::GetModelRank(model), 3);  // by its bones: 250 or more
  EXPECT_EQ(kit::GetModelRank(kit::DuplicateModel(model)), 3);
  EXPECT_EQ(kit::GetModelRank(-1), -1);
}

TEST(MeshLevels, TheSimplifiedCharacterKeepsEveryMaterialWithAQuarterOfTheFaces) {
  kit::ModelData data;
  std::string error;
  const std::string image = [] {
    std::FILE* f = std::fopen((RunDir() / "resources" / model_gen::kHumanoidFile).c_str(), "rb");
    std::string bytes;
    if (!f) return bytes;
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), f)) > 0;) bytes.append(buffer, n);
    std::fclose(f);
    return bytes;
  }();
  ASSERT_TRUE(kit::ParseModel(image.data(), image.size(), data, error)) << error;
  const kit::SimplifiedMesh simple = kit::Simplify(data, 0.25f);
  ASSERT_EQ(simple.material_counts.size(), data.materials.size());
  size_t total = 0;
  for (size_t m = 0; m < data.materials.size(); ++m) {
    EXPECT_EQ(simple.material_counts[m] % 3, 0u);
    if (data.materials[m].index_count > 0) EXPECT_GT(simple.material_counts[m], 0u) << m;
    EXPECT_LE(simple.material_counts[m], data.materials[m].index_count);
    total += simple.material_counts[m];
  }
  EXPECT_EQ(total, simple.indices.size());
  EXPECT_LT(total, data.indices.size() * 2 / 5);
  for (uint32_t i : simple.indices) ASSERT_LT(i, data.vertices.size());
}

}  // namespace
