/*
 * Tests how motions become bone poses: key easing, track sampling, weighted blending, bones that
 * copy another bone, transform order and IK. The pose tests build their input in code and follow
 * one path: a Rig collects bones, a Skeleton is made from its data, Still supplies a one-key
 * motion, and a MotionBinding joins the two. Pose::Evaluate then takes the weighted layers, and
 * the test reads bone positions or local matrices back. Bone flags and IK settings are filled in
 * before the Skeleton is built. Expected values are worked out by hand or, for the easing curve,
 * by a slow independent sampler.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <glm/gtc/matrix_transform.hpp>

#include "kit/animation.h"

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// Positions are in model space, while rest_local holds the offset from the parent, so a parent
// must already be in `before`; -1 marks a root. A knee at (-1, 5, 0) under a leg at (-1, 10, 0)
// gets the translation (0, -5, 0).
kit::Bone MakeBone(const std::string& name, int parent, glm::vec3 position,
                   const std::vector<kit::Bone>& before) {
  kit::Bone b;
  b.name = name;
  b.parent = parent;
  b.position = position;
  glm::vec3 parent_pos = parent >= 0 ? before[parent].position : glm::vec3(0.0f);
  b.rest_local = glm::translate(glm::mat4(1.0f), position - parent_pos);
  return b;
}

struct Rig {
  std::shared_ptr<kit::ModelData> data = std::make_shared<kit::ModelData>();
  int Add(const std::string& name, int parent, glm::vec3 position) {
    // MakeBone reads the same vector that is about to grow. That works because it has returned its
    // bone by value before push_back can move the storage.
    data->bones.push_back(MakeBone(name, parent, position, data->bones));
    // The index is the bone's identity from here on: later bones name it as parent, and the tests
    // pass it to Pose.
    return static_cast<int>(data->bones.size()) - 1;
  }
};

// A motion of single keys at frame 0 (a still pose) per bone.
std::shared_ptr<kit::MotionData> Still(
    const std::vector<std::tuple<std::string, glm::vec3, glm::quat>>& bones) {
  auto m = std::make_shared<kit::MotionData>();
  for (auto& [name, t, q] : bones) {
    kit::BoneTrack track;
    track.bone_name = name;
    kit::BoneKey key;
    // An offset from the bone's rest position, not a place in the model: {0, 3, 0} on a bone
    // resting at (1, 0, 0) puts it at (1, 3, 0).
    key.translation = t;
    key.rotation = q;
    track.keys.push_back(key);
    m->tracks.push_back(track);
  }
  return m;
}

// A positive angle carries +x towards -z, so a quarter turn takes (1, 0, 0) to (0, 0, -1). The
// signs expected for z below depend on this.
glm::quat AboutY(float a) { return glm::angleAxis(a, glm::vec3(0, 1, 0)); }

// The curve's y at x = t, found by dense sampling of the parametric curve.
float SampledBezier(float x1, float y1, float x2, float y2, float t) {
  // One coordinate of a cubic Bezier whose ends are fixed at 0 and 1: the first end's term
  // vanishes and the last one leaves s cubed.
  auto at = [](float p1, float p2, float s) {
    return 3 * (1 - s) * (1 - s) * s * p1 + 3 * (1 - s) * s * s * p2 + s * s * s;
  };
  float prev_x = 0, prev_y = 0;
  for (int i = 1; i <= 100000; ++i) {
    float s = i / 100000.0f;
    float x = at(x1 / 127, x2 / 127, s), y = at(y1 / 127, y2 / 127, s);
    // The first sample at or past t closes the interval, and the result is interpolated linearly
    // within it. This needs x never to fall as s grows, which holds for control values from 0 to
    // 127. The lower bound on the divisor covers stretches where x hardly moves.
    if (x >= t) return prev_y + (y - prev_y) * (t - prev_x) / std::max(x - prev_x, 1e-9f);
    prev_x = x;
    prev_y = y;
  }
  return 1.0f;
}

TEST(Bezier, MatchesTheParametricCurve) {
  // In turn: the diagonal, a slow start, a fast start, an S shape and a lopsided curve.
  struct Case { uint8_t x1, y1, x2, y2; } cases[] = {
      {20, 20, 107, 107}, {127, 0, 127, 0}, {0, 127, 0, 127}, {64, 0, 64, 127}, {10, 90, 30, 127}};
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(kit::BezierValue(c.x1, c.y1, c.x2, c.y2, 0.0f), 0.0f);
    EXPECT_FLOAT_EQ(kit::BezierValue(c.x1, c.y1, c.x2, c.y2, 1.0f), 1.0f);
    for (float t : {0.1f, 0.25f, 0.5f, 0.8f})
      EXPECT_NEAR(kit::BezierValue(c.x1, c.y1, c.x2, c.y2, t), SampledBezier(c.x1, c.y1, c.x2, c.y2, t), 2e-4f)
          << int(c.x1) << "," << int(c.y1) << "," << int(c.x2) << "," << int(c.y2) << " at " << t;
  }
  // The default curve is the straight line; an ease-in lags behind it.
  EXPECT_FLOAT_EQ(kit::BezierValue(20, 20, 107, 107, 0.3f), 0.3f);
  // Here x = 1 - (1 - s)^3 reaches 0.5 at s ≈ 0.206, where y = s^3 is only about 0.009.
  EXPECT_LT(kit::BezierValue(127, 0, 127, 0, 0.5f), 0.2f);
  // Symmetric curves pass through the middle.
  EXPECT_NEAR(kit::BezierValue(64, 0, 63, 127, 0.5f), 0.5f, 1e-3f);
}

TEST(SampleTrack, InterpolatesBetweenKeysAndHoldsOutside) {
  kit::BoneTrack track;
  kit::BoneKey a, b;
  a.frame = 10;
  b.frame = 20;
  b.translation = {10, 20, 0};
  b.rotation = AboutY(kPi / 2);
  // The curve sits on the later key and shapes the stretch leading up to it, in the x1, y1, x2, y2
  // order of BezierValue. Only row 1 changes, so halfway x is still 5 while y is only about 0.18.
  b.curve[1][0] = 127;  // y eases in
  b.curve[1][1] = 0;
  b.curve[1][2] = 127;
  b.curve[1][3] = 0;
  track.keys = {a, b};
  kit::BoneSample mid = kit::SampleTrack(track, 15.0f);
  EXPECT_NEAR(mid.translation.x, 5.0f, 1e-4f);
  EXPECT_NEAR(mid.translation.y, 20.0f * kit::BezierValue(127, 0, 127, 0, 0.5f), 1e-4f);
  EXPECT_NEAR(glm::angle(mid.rotation), kPi / 4, 1e-4f);
  EXPECT_EQ(kit::SampleTrack(track, 0.0f).translation, glm::vec3(0.0f));
  EXPECT_EQ(kit::SampleTrack(track, 99.0f).translation, glm::vec3(10, 20, 0));
  // A track without keys yields no translation instead of failing.
  EXPECT_EQ(kit::SampleTrack(kit::BoneTrack{}, 3.0f).translation, glm::vec3(0.0f));
}

// A head bone with a child one unit along +x; a rotation of the head about
// y carries the child round.
struct HeadRig {
  Rig rig;
  std::shared_ptr<kit::Skeleton> skeleton;
  // The tests use these bones by index: 0, 1 and 2 in the order added. The third is a root of its
  // own, so turning the head leaves it alone.
  HeadRig() {
    rig.Add("頭", -1, {0, 0, 0});
    rig.Add("先", 0, {1, 0, 0});
    rig.Add("腕", -1, {0, 5, 0});
    skeleton = std::make_shared<kit::Skeleton>(rig.data);
  }
};

TEST(Pose, BlendWeightsMixTwoPoses) {
  HeadRig h;
  auto turned = Still({{"頭", {2, 0, 0}, AboutY(kPi / 2)}, {"腕", {0, 0, 0}, AboutY(kPi / 2)}});
  auto rest = Still({{"頭", {0, 0, 0}, glm::quat(1, 0, 0, 0)}});
  kit::MotionBinding a(*h.skeleton, turned), b(*h.skeleton, rest);
  kit::Pose pose(h.skeleton);

  pose.Evaluate(std::vector<kit::PoseLayer>{{&a, 0, 1.0f}});
  // The head moves to x = 2 and its quarter turn swings the child from +x to -z, giving (2, 0,
  // -1).
  EXPECT_NEAR(glm::distance(pose.BonePosition(1), glm::vec3(2, 0, -1)), 0.0f, 1e-5f);

  // Half each: half the turn and half the translation.
  for (auto weights : {std::pair{0.5f, 0.5f}, std::pair{2.0f, 2.0f}}) {
    // Weights of 2 and 2 must give the same pose as 0.5 and 0.5, so a sum above one is scaled
    // back. A sum below one is not scaled up: the rest pose takes the remainder, as the lone layer
    // further down shows.
    pose.Evaluate(std::vector<kit::PoseLayer>{{&a, 0, weights.first}, {&b, 0, weights.second}});
    glm::vec3 child = pose.BonePosition(1);
    EXPECT_NEAR(child.x, 1 + std::cos(kPi / 4), 1e-5f);
    EXPECT_NEAR(child.z, -std::sin(kPi / 4), 1e-5f);
    // "腕" is not in the second motion: it counts as at rest there.
    EXPECT_NEAR(glm::angle(glm::quat_cast(pose.Local(2))), kPi / 4, 1e-5f);
  }
  // A lone layer at weight 0.5 leaves the other half to the rest pose.
  pose.Evaluate(std::vector<kit::PoseLayer>{{&a, 0, 0.5f}});
  EXPECT_NEAR(pose.BonePosition(1).x, 1 + std::cos(kPi / 4), 1e-5f);
  // No layers: the rest pose, and skinning is the identity.
  pose.Evaluate({});
  EXPECT_NEAR(glm::distance(pose.BonePosition(1), glm::vec3(1, 0, 0)), 0.0f, 1e-6f);
  EXPECT_EQ(pose.Skinning()[1], glm::mat4(1.0f));
}

TEST(Pose, MotionsBindByBoneName) {
  HeadRig h;
  auto motion = Still({{"先", {0, 3, 0}, glm::quat(1, 0, 0, 0)}, {"ない骨", {9, 9, 9}, AboutY(1.0f)}});
  kit::MotionBinding binding(*h.skeleton, motion);
  // The motion has no key for the head, so its slot is empty. The motion's track for a bone the
  // skeleton lacks is ignored, and an index past the last bone gives null too.
  EXPECT_EQ(binding.TrackFor(0), nullptr);
  ASSERT_NE(binding.TrackFor(1), nullptr);
  EXPECT_EQ(binding.TrackFor(1)->bone_name, "先");
  EXPECT_EQ(binding.TrackFor(99), nullptr);
  kit::Pose pose(h.skeleton);
  pose.Evaluate(std::vector<kit::PoseLayer>{{&binding, 0, 1.0f}});
  EXPECT_NEAR(glm::distance(pose.BonePosition(1), glm::vec3(1, 3, 0)), 0.0f, 1e-6f);
  // The frame's local matrix holds the offset from its parent.
  EXPECT_FLOAT_EQ(pose.Local(1)[3].x, 1.0f);
  EXPECT_FLOAT_EQ(pose.Local(1)[3].y, 3.0f);
}

TEST(Pose, AppendBonesFollowTheirSourceByRatio) {
  Rig rig;
  rig.Add("source", -1, {0, 0, 0});
  int half = rig.Add("half", -1, {0, 1, 0});
  int mirror = rig.Add("mirror", -1, {0, 2, 0});
  int moved = rig.Add("moved", -1, {0, 3, 0});
  auto& bones = rig.data->bones;
  bones[half].append_parent = 0;
  bones[half].append_rotate = true;
  bones[half].append_ratio = 0.5f;
  bones[mirror].append_parent = 0;
  bones[mirror].append_rotate = true;
  bones[mirror].append_ratio = -1.0f;
  bones[moved].append_parent = 0;
  bones[moved].append_translate = true;
  bones[moved].append_ratio = 0.5f;
  auto skeleton = std::make_shared<kit::Skeleton>(rig.data);
  auto motion = Still({{"source", {4, 0, 0}, glm::angleAxis(kPi / 3, glm::vec3(0, 0, 1))}});
  kit::MotionBinding binding(*skeleton, motion);
  kit::Pose pose(skeleton);
  pose.Evaluate(std::vector<kit::PoseLayer>{{&binding, 0, 1.0f}});
  glm::quat qh = glm::quat_cast(pose.Local(half));
  // The source turns by 60 degrees, so ratio 0.5 gives 30. Ratio -1 gives -60, which reads back as
  // 60 degrees about the opposite axis.
  EXPECT_NEAR(glm::angle(qh), kPi / 6, 1e-5f);
  EXPECT_NEAR(glm::axis(qh).z, 1.0f, 1e-5f);
  glm::quat qm = glm::quat_cast(pose.Local(mirror));
  EXPECT_NEAR(glm::angle(qm), kPi / 3, 1e-5f);
  EXPECT_NEAR(glm::axis(qm).z, -1.0f, 1e-5f);
  // Half of the source's shift of 4, with the bone's own rest x at 0.
  EXPECT_NEAR(pose.BonePosition(moved).x, 2.0f, 1e-5f);
}

TEST(Skeleton, TransformOrderByPhysicsFlagThenLayerThenIndex) {
  Rig rig;
  for (int i = 0; i < 5; ++i) rig.Add("b" + std::to_string(i), -1, {0, 0, 0});
  auto& b = rig.data->bones;
  b[0].layer = 2;
  b[1].after_physics = true;
  b[3].layer = 1;
  kit::Skeleton s(rig.data);
  // Bones 2 and 4 share layer 0 and keep index order, then come 3 on layer 1 and 0 on layer 2.
  // Bone 1 is last despite its layer 0, because the physics flag outranks the layer.
  EXPECT_EQ(s.Order(), (std::vector<int32_t>{2, 4, 3, 0, 1}));
}

// A leg hanging from a hip at height 10: leg → knee (5) → ankle (0), with a
// leg IK bone at the ankle.
struct LegRig {
  Rig rig;
  int leg, knee, ankle, ik;
  std::shared_ptr<kit::Skeleton> skeleton;
  explicit LegRig(bool limited_knee = true, kit::ModelFormat format = kit::ModelFormat::kPmd) {
    rig.data->format = format;  // PMD solves IK after all bones, PMX in bone order
    int center = rig.Add("センター", -1, {0, 10, 0});
    leg = rig.Add("右足", center, {-1, 10, 0});
    knee = rig.Add("右ひざ", leg, {-1, 5, 0});
    ankle = rig.Add("右足首", knee, {-1, 0, 0});
    ik = rig.Add("右足ＩＫ", -1, {-1, 0, 0});
    // The reference is taken after the last Add, since another push_back could move the bones and
    // leave it dangling.
    kit::Bone& b = rig.data->bones[ik];
    b.is_ik = true;
    b.ik.target = ankle;
    b.ik.loop_count = 40;
    b.ik.limit_angle = 2.0f;
    // The knee is a hinge: y and z are pinned to zero and x runs from -180 to -0.5 degrees.
    // Negative x swings the shin back, which puts the knee forward, and the upper bound keeps the
    // leg from ever becoming quite straight.
    kit::IkLink k{knee, limited_knee, {-kPi, 0, 0}, {-0.5f * kPi / 180, 0, 0}};
    kit::IkLink l{leg, false, {}, {}};
    b.ik.links = {k, l};
    skeleton = std::make_shared<kit::Skeleton>(rig.data);
  }
};

class IkFormats : public testing::TestWithParam<kit::ModelFormat> {};

TEST_P(IkFormats, LegReachesItsTargetWithTheKneeForward) {
  LegRig r(true, GetParam());
  // Crouch straight down, and step forward (-z) and up.
  for (glm::vec3 offset : {glm::vec3(0, 2, 0), glm::vec3(0, 3, -2), glm::vec3(0.5f, 1, 1)}) {
    auto motion = Still({{"右足ＩＫ", offset, glm::quat(1, 0, 0, 0)}});
    kit::MotionBinding binding(*r.skeleton, motion);
    kit::Pose pose(r.skeleton);
    pose.Evaluate(std::vector<kit::PoseLayer>{{&binding, 0, 1.0f}});
    // The IK bone rests at the ankle, so the goal is that point plus the offset. All three goals
    // lie between 7 and 9.1 units from the hip, within the leg's length of 10.
    glm::vec3 goal = glm::vec3(-1, 0, 0) + offset;
    EXPECT_LT(glm::distance(pose.BonePosition(r.ankle), goal), 1e-3f) << offset.y << "," << offset.z;
    // The knee ends up in front of the line from the hip to the ankle.
    glm::vec3 hip = pose.BonePosition(r.leg), ankle = pose.BonePosition(r.ankle);
    glm::vec3 knee = pose.BonePosition(r.knee);
    float t = (knee.y - hip.y) / (ankle.y - hip.y);
    // The z of the straight hip-to-ankle line at the knee's height. The goals are at least 7 below
    // the hip, so the division for t is well away from zero.
    float line_z = hip.z + (ankle.z - hip.z) * t;
    EXPECT_LT(knee.z, line_z - 0.1f) << offset.y << "," << offset.z;
    // Bone lengths are kept.
    EXPECT_NEAR(glm::distance(hip, knee), 5.0f, 1e-3f);
    EXPECT_NEAR(glm::distance(knee, ankle), 5.0f, 1e-3f);
  }
}

INSTANTIATE_TEST_SUITE_P(PmdAndPmx, IkFormats,
                         testing::Values(kit::ModelFormat::kPmd, kit::ModelFormat::kPmx));

// Both goals lie off the line of the straight leg. A goal on that line would leave plain CCD
// without an axis to turn about, as every joint would see ankle and goal in the same direction.
TEST(Ik, UnlimitedChainReachesByPlainCcd) {
  LegRig r(false);
  for (glm::vec3 offset : {glm::vec3(0, 3, -2), glm::vec3(2, 2, 1)}) {
    auto motion = Still({{"右足ＩＫ", offset, glm::quat(1, 0, 0, 0)}});
    kit::MotionBinding binding(*r.skeleton, motion);
    kit::Pose pose(r.skeleton);
    pose.Evaluate(std::vector<kit::PoseLayer>{{&binding, 0, 1.0f}});
    EXPECT_LT(glm::distance(pose.BonePosition(r.ankle), glm::vec3(-1, 0, 0) + offset), 0.05f);
  }
}

TEST(Ik, OutOfReachTargetStretchesTheLegTowardsIt) {
  LegRig r;
  // The goal becomes (-1, -5, -5), about 15.8 from the hip and beyond the leg's 10, so only the
  // direction can be matched.
  auto motion = Still({{"右足ＩＫ", glm::vec3(0, -5, -5), glm::quat(1, 0, 0, 0)}});
  kit::MotionBinding binding(*r.skeleton, motion);
  kit::Pose pose(r.skeleton);
  pose.Evaluate(std::vector<kit::PoseLayer>{{&binding, 0, 1.0f}});
  glm::vec3 hip = pose.BonePosition(r.leg);
  glm::vec3 want = glm::normalize(glm::vec3(-1, -5, -5) - hip);
  glm::vec3 got = glm::normalize(pose.BonePosition(r.ankle) - hip);
  // A dot product of 0.999 allows about 2.6 degrees between the two directions.
  EXPECT_GT(glm::dot(want, got), 0.999f);
  // The knee stays within its limit: bent by at least the half degree.
  EXPECT_LT(glm::distance(hip, pose.BonePosition(r.ankle)), 10.0f);
}

}  // namespace
