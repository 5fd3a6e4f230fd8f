// The generator's models and motions read back through the kit's parsers.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "kit/animation.h"
#include "kit/model_data.h"
#include "tests/support/test_support.h"
#include "tools/model_gen/gen_model.h"

namespace {

namespace fs = std::filesystem;
using model_gen::GenModel;

// Falls back to the working directory when QLN_RUN_DIR is unset, so a run without it looks for
// resources under the current folder.
fs::path RunDir() { return fs::path(std::getenv("QLN_RUN_DIR") ? std::getenv("QLN_RUN_DIR") : "."); }

glm::vec3 V(const model_gen::Vec3& v) { return {v[0], v[1], v[2]}; }

// Uses EXPECT rather than ASSERT because a gtest ASSERT can only return from a void function.
// After a failed parse the caller still gets the data as it stands, and ExpectSame then reports
// the differences.
kit::ModelData Parse(const std::string& bytes) {
  kit::ModelData data;
  std::string error;
  EXPECT_TRUE(kit::ParseModel(bytes.data(), bytes.size(), data, error)) << error;
  return data;
}

// Everything the generator put in must come back; PMD keeps weights in
// hundredths and IK limits as a quarter.
void ExpectSame(const GenModel& gen, const kit::ModelData& data, bool pmd) {
  EXPECT_EQ(data.name, gen.name);
  EXPECT_EQ(data.comment, gen.comment);
  // The size checks are ASSERTs since the loops below index both sides with the same i; a shorter
  // parsed list would be read past its end.
  ASSERT_EQ(data.vertices.size(), gen.vertices.size());
  for (size_t i = 0; i < gen.vertices.size(); ++i) {
    const auto& g = gen.vertices[i];
    const auto& v = data.vertices[i];
    ASSERT_EQ(v.position, V(g.position)) << "vertex " << i;
    ASSERT_NEAR(v.uv.x, g.uv[0], 1e-6f);
    ASSERT_EQ(v.bones[0], g.bone0) << "vertex " << i;
    // Rounding to hundredths moves a weight by at most 0.005, so 0.006 leaves a little room for
    // float error: 0.333 stored as 33 comes back as 0.33, off by 0.003.
    ASSERT_NEAR(v.weights[0], g.weight0, pmd ? 0.006f : 1e-6f) << "vertex " << i;
    // The second bone is compared only where it has a share of its own: not at full first weight,
    // nor when both slots name the same bone.
    if (g.weight0 < 1.0f && g.bone1 != g.bone0) ASSERT_EQ(v.bones[1], g.bone1) << "vertex " << i;
  }
  EXPECT_EQ(data.indices, gen.indices);
  ASSERT_EQ(data.materials.size(), gen.materials.size());
  for (size_t i = 0; i < gen.materials.size(); ++i) {
    EXPECT_EQ(data.materials[i].index_count, static_cast<uint32_t>(gen.materials[i].index_count));
    EXPECT_EQ(data.materials[i].texture, gen.materials[i].texture);
    EXPECT_EQ(data.materials[i].draw_edge, gen.materials[i].edge);
    // PMD has no material name field, so there is nothing to compare for it.
    if (!pmd) EXPECT_EQ(data.materials[i].name, gen.materials[i].name);
  }
  EXPECT_EQ(data.textures, gen.textures);
  ASSERT_EQ(data.bones.size(), gen.bones.size());
  for (size_t i = 0; i < gen.bones.size(); ++i) {
    const auto& g = gen.bones[i];
    const auto& b = data.bones[i];
    EXPECT_EQ(b.name, g.name);
    EXPECT_EQ(b.parent, g.parent) << g.name;
    EXPECT_EQ(b.position, V(g.position)) << g.name;
    EXPECT_EQ(b.is_ik, g.ik) << g.name;
    // The remaining checks concern IK data, which only IK bones carry.
    if (!g.ik) continue;
    EXPECT_EQ(b.ik.target, g.ik_target) << g.name;
    EXPECT_NEAR(b.ik.limit_angle, g.ik_limit, 1e-5f) << g.name;
    // A mismatch here leaves the whole function, so later bones go unchecked in that run.
    ASSERT_EQ(b.ik.links.size(), g.ik_links.size()) << g.name;
    for (size_t k = 0; k < g.ik_links.size(); ++k) {
      EXPECT_EQ(b.ik.links[k].bone, g.ik_links[k].bone);
      // PMD has no limits in the file; knees get theirs by name.
      EXPECT_EQ(b.ik.links[k].has_limit, g.ik_links[k].limited) << g.name << " link " << k;
    }
  }
}

TEST(GeneratedAssets, HumanoidPmxReadsBackAsWritten) {
  qln::test::TempDir dir(true);
  const GenModel gen = model_gen::BuildHumanoid(false);
  ExpectSame(gen, Parse(model_gen::WritePmx(gen)), false);
}

// The true passed to ExpectSame loosens the weight tolerance and skips material names; everything
// else is held to the same standard as PMX.
TEST(GeneratedAssets, FallbackPmdReadsBackAsWritten) {
  qln::test::TempDir dir(true);
  const GenModel gen = model_gen::BuildHumanoid(true);
  ExpectSame(gen, Parse(model_gen::WritePmd(gen)), true);
}

TEST(GeneratedAssets, StageAndSkyReadBackAsWritten) {
  qln::test::TempDir dir(true);
  // A failed ASSERT inside ExpectSame returns only from that helper, so the sky dome is still
  // checked when the stage fails.
  for (const GenModel& gen : {model_gen::BuildTownStage(), model_gen::BuildSkyDome()})
    ExpectSame(gen, Parse(model_gen::WritePmx(gen)), false);
}

TEST(GeneratedAssets, HumanoidHasTheStandardSkeletonAndSize) {
  const GenModel gen = model_gen::BuildHumanoid(false);
  // The starting values are inverted so that the first vertex replaces both.
  float top = -1e9f, bottom = 1e9f;
  for (const auto& v : gen.vertices) {
    top = std::max(top, v.position[1]);
    bottom = std::min(bottom, v.position[1]);
  }
  EXPECT_NEAR(top, model_gen::kHumanoidHeight, 0.2f);
  EXPECT_NEAR(bottom, 0.0f, 0.15f);
  EXPECT_GT(gen.FaceCount(), 2000u);
  EXPECT_LT(gen.FaceCount(), 10000u);
  // Parent chains as standard motions expect them.
  const std::pair<const char*, const char*> chains[] = {
      {"センター", "全ての親"}, {"上半身", "センター"}, {"首", "上半身2"}, {"頭", "首"},
      {"左腕", "左肩"},         {"右ひじ", "右腕"},     {"下半身", "センター"}, {"左足", "下半身"},
      {"右ひざ", "右足"},       {"左足首", "左ひざ"},   {"左足ＩＫ", "全ての親"}};
  for (const auto& [child, parent] : chains) {
    const int c = gen.FindBone(child);
    // A missing bone gives a negative index, which must not reach the bones lookup below.
    ASSERT_GE(c, 0) << child;
    EXPECT_EQ(gen.bones[c].parent, gen.FindBone(parent)) << child;
  }
  const auto& ik = gen.bones[gen.FindBone("右足ＩＫ")];
  EXPECT_EQ(ik.ik_target, gen.FindBone("右足首"));
  // The links run from the ankle up the leg, so the first is the knee, the one that must be
  // limited.
  ASSERT_EQ(ik.ik_links.size(), 2u);
  EXPECT_EQ(ik.ik_links[0].bone, gen.FindBone("右ひざ"));
  EXPECT_TRUE(ik.ik_links[0].limited);
}

// The parser groups keys into one track per bone while the generator keeps a flat list, so keys
// are matched by bone name and frame instead of by position.
TEST(GeneratedAssets, MotionsReadBackAsWritten) {
  qln::test::TempDir dir(true);
  for (const auto& gen : {model_gen::BuildStandMotion(), model_gen::BuildWalkMotion(),
                          model_gen::BuildRunMotion(), model_gen::BuildWaveMotion()}) {
    const std::string bytes = model_gen::WriteVmd(gen);
    kit::MotionData motion;
    std::string error;
    ASSERT_TRUE(kit::ParseVmd(bytes.data(), bytes.size(), motion, error)) << error;
    // The frame count is the last key's frame, not one more: a motion ending at frame 24 counts
    // 24.
    EXPECT_EQ(motion.FrameCount(), static_cast<float>(gen.LastFrame()));
    size_t keys = 0;
    for (const auto& track : motion.tracks) {
      keys += track.keys.size();
      for (const auto& key : track.keys) {
        // Find the generator's key for this bone and frame.
        const model_gen::GenBoneKey* g = nullptr;
        // The search runs to the end, so if two keys shared a bone and frame the later one would
        // be compared.
        for (const auto& k : gen.keys)
          if (k.bone == track.bone_name && k.frame == key.frame) g = &k;
        ASSERT_NE(g, nullptr) << track.bone_name << " " << key.frame;
        EXPECT_EQ(key.translation, V(g->position));
        EXPECT_NEAR(key.rotation.x, g->rotation[0], 1e-6f);
        EXPECT_NEAR(key.rotation.w, g->rotation[3], 1e-6f);
        EXPECT_EQ(key.curve[3][0], g->curve[3][0]);
        EXPECT_EQ(key.curve[3][1], g->curve[3][1]);
      }
    }
    // The loop shows only that parsed keys exist in the generator; the equal total catches keys
    // that were dropped on the way.
    EXPECT_EQ(keys, gen.keys.size());
  }
}

// The files on disk are compared byte for byte with fresh generator output. The generator must
// therefore give the same bytes on each run, and the run folder has to be regenerated after a
// change to it.
TEST(GeneratedAssets, RunFolderHoldsTheGeneratedFilesAndInfo) {
  const fs::path res = RunDir() / "resources";
  EXPECT_EQ(qln::test::ReadFile(res / model_gen::kHumanoidFile),
            model_gen::WritePmx(model_gen::BuildHumanoid(false)));
  EXPECT_EQ(qln::test::ReadFile(res / "motions/basic_walk.vmd"),
            model_gen::WriteVmd(model_gen::BuildWalkMotion()));
  struct Expected {
    const char* folder;
    const char* name;
    // Zero means the scale is not checked for that entry.
    double scale;
  };
  const Expected expected[] = {{"velloa", "char:Velloa", 0},
                               {"tavrine_unknown", "char:アンノウン:Tavrine式", 0},
                               {"kerorin_town", "stage:ケロリン町", 20},
                               {"skydome_cumulus", "skydome:入道雲のある風景", 80}};
  for (const auto& e : expected) {
    boost::property_tree::ptree info;
    std::istringstream in(qln::test::ReadFile(res / "models" / e.folder / "info.json"));
    // Throws on malformed or empty text, as get does on a missing key; gtest reports either as a
    // failure of this test.
    boost::property_tree::read_json(in, info);
    EXPECT_EQ(info.get<std::string>("name"), e.name);
    if (e.scale > 0) EXPECT_EQ(info.get<double>("scale"), e.scale);
  }
  boost::property_tree::ptree velloa;
  std::istringstream in(qln::test::ReadFile(res / "models/velloa/info.json"));
  boost::property_tree::read_json(in, velloa);
  EXPECT_EQ(velloa.get<double>("character.height"), 1.58);
  std::vector<std::string> motions;
  // A property tree iterates in document order, so the comparison after the loop fixes the order
  // of the motions as well as their names.
  for (const auto& [name, file] : velloa.get_child("character.motions")) {
    motions.push_back(name);
    EXPECT_TRUE(fs::exists(res / "motions" / file.data())) << file.data();
  }
  // The extra parentheses keep the commas in the braces from being taken as macro argument
  // separators.
  EXPECT_EQ(motions, (std::vector<std::string>{"stand", "walk", "run", "wave"}));
  boost::property_tree::ptree stage;
  std::istringstream stage_in(qln::test::ReadFile(res / "models/kerorin_town/info.json"));
  boost::property_tree::read_json(stage_in, stage);
  // Each element of a JSON array becomes a child node, so size() is the number of start points.
  EXPECT_GE(stage.get_child("stage.start_points").size(), 3u);
}

}  // namespace
