// Morphs: what each kind adds up to at a weight, the face tracks of motions,
// PMD's base-relative offsets and offsets that point nowhere.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <glm/gtc/quaternion.hpp>

#include "kit/animation.h"
#include "kit/model_data.h"
#include "kit/morph.h"
#include "tools/model_gen/gen_model.h"

namespace {

using kit::Morph;

// Four vertices, two materials, a root bone and a child one unit above it,
// and one morph of every kind the kit applies.
std::shared_ptr<kit::ModelData> MorphModel() {
  // The tests refer to these morphs by number as well as by name: 0 vertex, 1 uv, 2 uv1, 3
  // multiply, 4 add, 5 bone, 6 group. Putting a new one anywhere but at the end shifts the numbers
  // in the group morph and in the test of dropped offsets.
  auto m = std::make_shared<kit::ModelData>();
  m->format = kit::ModelFormat::kPmx;
  m->vertices.resize(4);
  m->materials.resize(2);
  m->materials[0].diffuse = glm::vec4(0.8f, 0.6f, 0.4f, 1.0f);
  m->materials[1].diffuse = glm::vec4(1.0f);
  m->materials[1].edge_size = 2.0f;
  m->bones.resize(2);
  m->bones[0].name = "root";
  m->bones[1].name = "child";
  m->bones[1].parent = 0;
  m->bones[1].position = glm::vec3(0, 1, 0);
  kit::SetRestFromPositions(*m);
  // The reference returned points into m->morphs and may dangle after the next add, so each caller
  // fills its morph in the same statement.
  auto add = [&](const char* name, int32_t type) -> Morph& {
    m->morphs.emplace_back();
    m->morphs.back().name = name;
    m->morphs.back().type = type;
    return m->morphs.back();
  };
  add("vertex", kit::kMorphVertex).vertex = {{1, {1, 0, 0}}, {3, {0, 2, 0}}};
  add("uv", kit::kMorphUv).uv = {{3, {0.5f, 0.25f, 0, 0}}};
  add("uv1", kit::kMorphUv1).uv = {{2, {0.1f, 0.2f, 0, 0}}};
  kit::MaterialMorphOffset mul;
  // A multiplying offset holds the factors that apply at full weight. Fields not set here keep
  // their defaults.
  mul.material = 0;
  mul.diffuse = glm::vec4(0.5f, 0.0f, 1.0f, 1.0f);
  mul.texture = glm::vec4(0.0f);
  add("multiply", kit::kMorphMaterial).material = {mul};
  kit::MaterialMorphOffset plus;
  // Material -1 stands for every material. Adding zero changes nothing, so the fields this morph
  // should leave alone are set to zero one by one.
  plus.material = -1;
  plus.add = true;
  plus.diffuse = glm::vec4(0.2f, 0.2f, 0.2f, 0.0f);
  plus.specular = plus.ambient = glm::vec3(0.0f);
  plus.specular_power = 0.0f;
  plus.edge_color = plus.texture = plus.sphere = plus.toon = glm::vec4(0.0f);
  plus.edge_size = 1.0f;
  add("add", kit::kMorphMaterial).material = {plus};
  add("bone", kit::kMorphBone).bone = {
      {1, {0, 0, 3}, glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 0, 1))}};
  // Half of morph 0 (vertex) and all of morph 5 (bone), each scaled again by the group's own
  // weight.
  add("group", kit::kMorphGroup).group = {{0, 0.5f}, {5, 1.0f}};
  std::string error;
  EXPECT_TRUE(kit::ValidateModel(*m, error)) << error;
  return m;
}

// A model's morph state together with a table for looking up names and slots. The state gets a
// second table of its own; the slots agree because both are built from the same model.
struct Applied {
  kit::MorphTable table;
  kit::MorphState state;
  explicit Applied(const std::shared_ptr<kit::ModelData>& m)
      : table(*m), state(m, std::make_shared<kit::MorphTable>(*m)) {}
  // Each slot has two texels: 0 holds the position offset, 1 the UV offset in xy and the
  // additional UV offset in zw. Ask only for vertices that some morph touches, since the others
  // have slot -1 and would index before the start.
  glm::vec4 Texel(uint32_t vertex, int which) const {
    return state.VertexOffsets()[table.Slots()[vertex] * 2 + which];
  }
};

void ExpectVec(const glm::vec4& got, const glm::vec4& want, const char* what) {
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], want[k], 1e-5f) << what << " component " << k;
}

TEST(Morphs, EachKindAddsItsOffsetsByWeight) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, float>> weights;
    std::function<void(const Applied&)> check;
  } cases[] = {
      {"nothing set", {}, [](const Applied& a) {
         // With no weight set, looks and bone offsets are null pointers, not empty lists, so
         // callers have to test before they dereference.
         EXPECT_FALSE(a.state.HasVertexOffsets());
         EXPECT_EQ(a.state.Looks(), nullptr);
         EXPECT_EQ(a.state.BoneOffsets(), nullptr);
       }},
      {"vertex at half", {{"vertex", 0.5f}}, [](const Applied& a) {
         ASSERT_TRUE(a.state.HasVertexOffsets());
         ExpectVec(a.Texel(1, 0), {0.5f, 0, 0, 0}, "vertex 1");
         ExpectVec(a.Texel(3, 0), {0, 1, 0, 0}, "vertex 3");
         EXPECT_EQ(a.table.Slots()[0], -1);  // no morph moves vertex 0
       }},
      {"uv and additional uv", {{"uv", 1.0f}, {"uv1", 2.0f}}, [](const Applied& a) {
         ExpectVec(a.Texel(3, 1), {0.5f, 0.25f, 0, 0}, "uv");
         // The additional UV lands in z and w. The weight of 2 is not clamped: 2 x (0.1, 0.2)
         // gives (0.2, 0.4).
         ExpectVec(a.Texel(2, 1), {0, 0, 0.2f, 0.4f}, "uv1");
         ExpectVec(a.Texel(3, 0), {0, 0, 0, 0}, "position untouched");
       }},
      {"material multiply", {{"multiply", 0.5f}}, [](const Applied& a) {
         ASSERT_NE(a.state.Looks(), nullptr);
         const kit::MaterialLook& l = (*a.state.Looks())[0];
         // The weight blends each factor from 1 towards its value: at 0.5, factor 0.5 becomes
         // 0.75, factor 0 becomes 0.5 and factor 1 stays 1.
         ExpectVec(l.diffuse, {0.8f * 0.75f, 0.6f * 0.5f, 0.4f, 1.0f}, "diffuse");
         ExpectVec(l.texture_mul, {0.5f, 0.5f, 0.5f, 0.5f}, "texture tint");
         ExpectVec((*a.state.Looks())[1].diffuse, glm::vec4(1.0f), "other material");
       }},
      {"material add on every material", {{"add", 1.0f}}, [](const Applied& a) {
         const auto& looks = *a.state.Looks();
         ExpectVec(looks[0].diffuse, {1.0f, 0.8f, 0.6f, 1.0f}, "first");
         // Sums are not clamped to 1: 1.0 + 0.2 stays 1.2. Alpha keeps its value because the
         // offset adds 0 to it.
         ExpectVec(looks[1].diffuse, {1.2f, 1.2f, 1.2f, 1.0f}, "second");
         EXPECT_FLOAT_EQ(looks[1].edge_size, 3.0f);
       }},
      {"bone", {{"bone", 1.0f}}, [](const Applied& a) {
         ASSERT_NE(a.state.BoneOffsets(), nullptr);
         const kit::BoneSample& b = (*a.state.BoneOffsets())[1];
         EXPECT_NEAR(b.translation.z, 3.0f, 1e-5f);
         EXPECT_NEAR(glm::angle(b.rotation), glm::radians(90.0f), 1e-4f);
       }},
      {"group passes its weight on", {{"group", 0.5f}}, [](const Applied& a) {
         ExpectVec(a.Texel(1, 0), {0.25f, 0, 0, 0}, "vertex at 0.5 x 0.5");
         ASSERT_NE(a.state.BoneOffsets(), nullptr);
         // The group passes the bone morph on at 0.5 x 1.0, so its 3 units become 1.5.
         EXPECT_NEAR((*a.state.BoneOffsets())[1].translation.z, 1.5f, 1e-5f);
       }},
      {"group adds to a direct weight", {{"group", 1.0f}, {"vertex", 0.5f}}, [](const Applied& a) {
         ExpectVec(a.Texel(1, 0), {1.0f, 0, 0, 0}, "0.5 + 1 x 0.5");
       }},
  };
  auto model = MorphModel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The model is shared, but each case gets a fresh state, so no weight carries over from the
    // case before.
    Applied a(model);
    for (const auto& [name, weight] : c.weights) a.state.SetWeight(a.table.Find(name), weight);
    // Weights show in the results only after Update, so it has to come between setting them and
    // checking.
    a.state.Update();
    c.check(a);
  }
}

TEST(Morphs, ClearingAWeightTakesItsOffsetsBackOut) {
  auto model = MorphModel();
  Applied a(model);
  a.state.SetWeight(a.table.Find("vertex"), 1.0f);
  a.state.Update();
  // The revision is how a user of the offsets can tell whether they changed since it last looked.
  const uint64_t revision = a.state.VertexRevision();
  a.state.Update();  // nothing changed: same results, same revision
  EXPECT_EQ(a.state.VertexRevision(), revision);
  a.state.SetWeight(a.table.Find("vertex"), 0.0f);
  // Vertex 3 belongs to both morphs, so its slot is still in use after the switch. Its position
  // texel has to return to zero while its UV texel fills, which fails if old sums are left in
  // place.
  a.state.SetWeight(a.table.Find("uv"), 1.0f);
  a.state.Update();
  EXPECT_NE(a.state.VertexRevision(), revision);
  ExpectVec(a.Texel(1, 0), glm::vec4(0.0f), "vertex 1 back at rest");
  ExpectVec(a.Texel(3, 0), glm::vec4(0.0f), "vertex 3 back at rest");
  ExpectVec(a.Texel(3, 1), {0.5f, 0.25f, 0, 0}, "uv");
}

TEST(Morphs, BoneMorphMovesThePose) {
  auto model = MorphModel();
  Applied a(model);
  a.state.SetWeight(a.table.Find("bone"), 1.0f);
  a.state.Update();
  kit::Pose pose(std::make_shared<kit::Skeleton>(model));
  pose.Evaluate({}, a.state.BoneOffsets());
  // The offset adds to the rest position: the child stays one unit up and moves 3 along z.
  EXPECT_NEAR(pose.BonePosition(1).z, 3.0f, 1e-5f);
  EXPECT_NEAR(pose.BonePosition(1).y, 1.0f, 1e-5f);
}

TEST(Morphs, FaceKeysAreInterpolatedAndMixedByLayerWeight) {
  auto model = MorphModel();
  model_gen::GenMotion talk;
  talk.model_name = "m";
  // Three names but only two exist in the model; the binding below leaves out the track it cannot
  // match, hence two tracks.
  talk.morph_keys = {{"vertex", 0, 0.0f}, {"vertex", 10, 1.0f}, {"uv", 0, 1.0f}, {"no such morph", 0, 1.0f}};
  const std::string vmd = model_gen::WriteVmd(talk);
  auto motion = std::make_shared<kit::MotionData>();
  std::string error;
  ASSERT_TRUE(kit::ParseVmd(vmd.data(), vmd.size(), *motion, error)) << error;
  EXPECT_FLOAT_EQ(motion->FrameCount(), 10.0f);
  kit::Skeleton skeleton(model);
  kit::MotionBinding binding(skeleton, motion);
  EXPECT_EQ(binding.MorphTracks().size(), 2u);
  struct Case {
    float frame, weight, vertex_x;
  } cases[] = {{2.5f, 1.0f, 0.25f}, {10.0f, 1.0f, 1.0f}, {40.0f, 1.0f, 1.0f}, {5.0f, 0.5f, 0.25f}};
  for (const Case& c : cases) {
    Applied a(model);
    // The layer only points to the binding, which has to outlive it.
    const kit::PoseLayer layer{&binding, c.frame, c.weight};
    a.state.SetMotionWeights({&layer, 1});
    a.state.Update();
    EXPECT_NEAR(a.Texel(1, 0).x, c.vertex_x, 1e-5f) << "frame " << c.frame << " weight " << c.weight;
  }
}

TEST(Morphs, PmdOffsetsCountFromTheBaseMorph) {
  model_gen::GenModel gen = model_gen::BuildHumanoid(true);
  const std::string pmd = model_gen::WritePmd(gen);
  kit::ModelData m;
  std::string error;
  ASSERT_TRUE(kit::ParseModel(pmd.data(), pmd.size(), m, error)) << error;
  // The parser keeps the base as morph 0 with its offsets emptied, so morph i of the generator is
  // read back as i + 1.
  ASSERT_EQ(m.morphs.size(), gen.morphs.size() + 1);
  EXPECT_EQ(m.morphs[0].name, "base");
  EXPECT_TRUE(m.morphs[0].vertex.empty());
  EXPECT_EQ(m.dropped_morph_offsets, 0u);
  for (size_t i = 0; i < gen.morphs.size(); ++i) {
    const Morph& read = m.morphs[i + 1];
    EXPECT_EQ(read.name, gen.morphs[i].name);
    ASSERT_EQ(read.vertex.size(), gen.morphs[i].offsets.size()) << read.name;
    for (size_t k = 0; k < read.vertex.size(); ++k) {
      // What is read back has to be an index into the model's vertices, although the file stores
      // positions in the base morph's list.
      EXPECT_EQ(read.vertex[k].vertex, gen.morphs[i].offsets[k].first) << read.name;
      EXPECT_FLOAT_EQ(read.vertex[k].offset.y, gen.morphs[i].offsets[k].second[1]) << read.name;
    }
  }
}

TEST(Morphs, OffsetsThatPointNowhereAreDroppedAndCounted) {
  auto m = std::make_shared<kit::ModelData>(*MorphModel());
  m->morphs[0].vertex.push_back({4, {1, 1, 1}});              // one past the vertices
  m->morphs[1].uv.push_back({0xFFFFFFFFu, {1, 1, 1, 1}});     // a negative index read unsigned
  m->morphs[3].material.push_back(kit::MaterialMorphOffset{});
  m->morphs[3].material.back().material = 2;                 // past the materials
  m->morphs[5].bone.push_back({-1, {}, {}});
  // A group that contained itself would pass its weight on without end, so this entry has to go.
  m->morphs[6].group.push_back({6, 1.0f});                   // itself, a group
  m->morphs[6].group.push_back({99, 1.0f});
  std::string error;
  // Bad offsets do not make the model invalid: validation removes them and still succeeds. It has
  // to run before Applied builds its tables, which rely on the indices being in range.
  ASSERT_TRUE(kit::ValidateModel(*m, error)) << error;
  // One each from the vertex, UV, material and bone morphs and two from the group.
  EXPECT_EQ(m->dropped_morph_offsets, 6u);
  EXPECT_EQ(m->morphs[0].vertex.size(), 2u);
  EXPECT_EQ(m->morphs[6].group.size(), 2u);
  // What is left applies as before.
  Applied a(m);
  a.state.SetWeight(a.table.Find("group"), 1.0f);
  a.state.Update();
  ExpectVec(a.Texel(1, 0), {0.5f, 0, 0, 0}, "vertex 1");

  // The same through a file: the generator writes what it is given.
  model_gen::GenModel gen = model_gen::BuildHumanoid(false);
  // The index equals the vertex count, so it is the first one out of range.
  gen.morphs[0].offsets.emplace_back(static_cast<uint32_t>(gen.vertices.size()), model_gen::Vec3{1, 1, 1});
  const std::string pmx = model_gen::WritePmx(gen);
  kit::ModelData read;
  ASSERT_TRUE(kit::ParseModel(pmx.data(), pmx.size(), read, error)) << error;
  EXPECT_EQ(read.dropped_morph_offsets, 1u);
  // The generator's list includes the offset appended above, hence one less. PMX has no base
  // morph, so the numbers match without a shift.
  EXPECT_EQ(read.morphs[0].vertex.size(), gen.morphs[0].offsets.size() - 1);
}

}  // namespace
