// Rigid-body physics: the PMD and PMX physics sections as read (good and
// malformed), the order of bones around the simulation, warps, a hair chain
// that swings and settles, and repeatability. Real Bullet at a fixed step.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "kit/animation.h"
#include "kit/model.h"
#include "kit/model_data.h"
#include "kit/model_physics.h"
#include "tools/model_gen/gen_model.h"

namespace {

// At the default 120 steps a second in Sim, one such frame is exactly two physics steps.
constexpr float kFrame = 1.0f / 60.0f;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Built once and shared by the tests, so a test that wants to change the model must copy it first.
const model_gen::GenModel& Character() {
  static const model_gen::GenModel m = model_gen::BuildHumanoid(false);
  return m;
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failed
// parse the caller still gets a non-null object, perhaps only partly filled.
std::shared_ptr<kit::ModelData> Parse(const std::string& bytes) {
  auto data = std::make_shared<kit::ModelData>();
  std::string error;
  EXPECT_TRUE(kit::ParseModel(bytes.data(), bytes.size(), *data, error)) << error;
  return data;
}

using Writer = std::string (*)(const model_gen::GenModel&);
struct Format {
  const char* name;
  Writer write;
};
const Format kFormats[] = {{"PMX", model_gen::WritePmx}, {"PMD", model_gen::WritePmd}};

// Tests all 16 entries, since one NaN or infinity is enough to spoil everything transformed by the
// matrix.
bool Finite(const glm::mat4& m) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (!std::isfinite(m[c][r])) return false;
  return true;
}

// One model instance with its pose, physics and an optional looped motion.
struct Sim {
  std::shared_ptr<const kit::ModelData> data;
  std::shared_ptr<kit::Skeleton> skeleton;
  std::unique_ptr<kit::Pose> pose;
  std::unique_ptr<kit::ModelPhysics> physics;
  std::shared_ptr<kit::MotionData> motion_data;
  std::unique_ptr<kit::MotionBinding> motion;
  // Takes model space to world space. Bone positions from the pose don't include it, but body
  // positions do.
  kit::ModelPlacement placement;
  float time = 0.0f;
  float posed_at = 0.0f;  // the motion time of the last frame

  // The body uses the member data, not the parameter d, which has been moved from by then. Until
  // Play is called there is no motion and the model keeps its rest pose.
  explicit Sim(std::shared_ptr<const kit::ModelData> d, float rate = 120.0f) : data(std::move(d)) {
    skeleton = std::make_shared<kit::Skeleton>(data);
    pose = std::make_unique<kit::Pose>(skeleton);
    kit::PhysicsSettings s;
    s.step_rate = rate;
    physics = std::make_unique<kit::ModelPhysics>(data, s);
  }
  // Sends the generated motion through VMD bytes, so the real reader is part of the test. A failed
  // ASSERT leaves only this function, with motion still null, and the frames then run without a
  // motion.
  void Play(const model_gen::GenMotion& gen) {
    const std::string vmd = model_gen::WriteVmd(gen);
    motion_data = std::make_shared<kit::MotionData>();
    std::string error;
    ASSERT_TRUE(kit::ParseVmd(vmd.data(), vmd.size(), *motion_data, error)) << error;
    motion = std::make_unique<kit::MotionBinding>(*skeleton, motion_data);
  }
  // The order matters. The simulation needs the animated pose as its input, its result must be
  // written back before the bodies are aligned, and the bones marked as after physics come last so
  // that they see the simulated bones.
  void Frame(float dt = kFrame) {
    kit::PoseLayer layer;
    layer.motion = motion.get();
    // The motion loops by wrapping the frame number. The check for a length above zero keeps fmod
    // from dividing by zero and putting NaN into the pose.
    if (motion && motion->FrameCount() > 0) layer.frame = std::fmod(time * kit::kFramesPerSecond, motion->FrameCount());
    // The layer always exists, but without a motion the span has length 0, so it is not read.
    pose->EvaluateBeforePhysics(std::span<const kit::PoseLayer>(&layer, motion ? 1 : 0));
    physics->Update(*pose, placement, dt);
    pose->ApplyPhysics(physics->DrivenBones());
    physics->AlignToPose(*pose, placement);
    pose->EvaluateAfterPhysics();
    // Stored before time moves on, so LargestLag can rebuild the pose this frame used and not that
    // of the next one.
    posed_at = time;
    time += dt;
  }
  void Run(float seconds) {
    // Rounding keeps the frame count exact although 0.3f * 60 is not precisely 18.
    for (int i = 0; i < std::lround(seconds * 60.0f); ++i) Frame();
  }
  glm::vec3 Bone(const std::string& name) const { return pose->BonePosition(skeleton->FindBone(name)); }
  // Column 3 holds the translation, here in world space, whereas Bone above answers in model
  // space.
  glm::vec3 Body(size_t i) const { return glm::vec3(physics->BodyTransform(i)[3]); }
  // How far the dynamic bodies are from where the pose alone would put them.
  float LargestLag() const {
    // A separate pose on the same skeleton never receives physics results, so it shows what the
    // motion alone would give.
    kit::Pose alone(skeleton);
    kit::PoseLayer layer;
    layer.motion = motion.get();
    if (motion && motion->FrameCount() > 0)
      layer.frame = std::fmod(posed_at * kit::kFramesPerSecond, motion->FrameCount());
    alone.Evaluate(std::span<const kit::PoseLayer>(&layer, motion ? 1 : 0));
    float lag = 0.0f;
    for (size_t i = 0; i < data->rigid_bodies.size(); ++i) {
      const kit::RigidBody& b = data->rigid_bodies[i];
      // These bodies are placed by their bones and have no lag of their own to measure.
      if (b.mode == kit::RigidMode::kFollowBone) continue;
      // The body's rest offset from its bone, which the bone's matrix then turns and moves. With
      // the bone at (0, 10, 0) and the body at (5, 10, 0) it is (5, 0, 0). The bone index must be
      // valid for each dynamic body.
      const glm::vec3 bone_offset = b.position - data->bones[b.bone].position;
      const glm::vec3 posed = glm::vec3(placement.rigid * glm::vec4(
          glm::vec3(alone.World()[b.bone] * glm::vec4(bone_offset, 1.0f)), 1.0f));
      lag = std::max(lag, glm::distance(posed, Body(i)));
    }
    return lag;
  }
};

TEST(PhysicsParse, BothFormatsReadTheGeneratedBodiesAndJoints) {
  const model_gen::GenModel& gen = Character();
  // Keeps the loops below from passing on an almost empty model.
  ASSERT_GE(gen.rigid_bodies.size(), 40u);
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    auto data = Parse(f.write(gen));
    ASSERT_EQ(data->rigid_bodies.size(), gen.rigid_bodies.size());
    ASSERT_EQ(data->joints.size(), gen.joints.size());
    // An empty warning means the parser had nothing to clamp or drop in well-formed input.
    EXPECT_EQ(data->physics_warning, "");
    for (size_t i = 0; i < gen.rigid_bodies.size(); ++i) {
      const model_gen::GenRigidBody& g = gen.rigid_bodies[i];
      const kit::RigidBody& b = data->rigid_bodies[i];
      EXPECT_EQ(b.name, g.name);
      EXPECT_EQ(b.bone, g.bone);
      EXPECT_EQ(b.group, g.group);
      EXPECT_EQ(b.collide_mask, g.mask);
      EXPECT_EQ(static_cast<int>(b.shape), g.shape);
      EXPECT_EQ(static_cast<int>(b.mode), g.mode);
      for (int k = 0; k < 3; ++k) {
        // PMD stores positions relative to the bone: back in model space here.
        EXPECT_NEAR(b.position[k], g.position[k], 1e-4f) << b.name;
        // Sizes are stored unchanged in both formats, so they compare more tightly than positions,
        // which can pick up rounding when the bone is subtracted and added back.
        EXPECT_FLOAT_EQ(b.size[k], g.size[k]) << b.name;
      }
      EXPECT_FLOAT_EQ(b.mass, g.mass);
      EXPECT_FLOAT_EQ(b.angular_damping, g.angular_damping);
    }
    for (size_t i = 0; i < gen.joints.size(); ++i) {
      const model_gen::GenJoint& g = gen.joints[i];
      const kit::Joint& j = data->joints[i];
      EXPECT_EQ(j.body_a, g.body_a);
      EXPECT_EQ(j.body_b, g.body_b);
      for (int k = 0; k < 3; ++k) {
        // Joint positions have no bone offset in either format and so come back exactly.
        EXPECT_FLOAT_EQ(j.position[k], g.position[k]);
        EXPECT_FLOAT_EQ(j.angular_upper[k], g.angular_upper[k]);
        EXPECT_FLOAT_EQ(j.angular_spring[k], g.angular_spring[k]);
        EXPECT_FLOAT_EQ(j.linear_lower[k], g.linear_lower[k]);
      }
    }
  }
}

// One kind of damage: spoil edits a copy of the generated model before it is written, and check
// looks at what the parser made of the bytes.
struct Malformed {
  const char* name;
  std::function<void(model_gen::GenModel&)> spoil;
  std::function<void(const kit::ModelData&)> check;
};

TEST(PhysicsParse, MalformedSectionsAreClampedOrDroppedWithOneLineAndStaySafe) {
  // Taken from the undamaged model, as the numbers that the checks compare with.
  const size_t bodies = Character().rigid_bodies.size(), joints = Character().joints.size();
  // Finds the first body that isn't a plain bone follower. The fallback is spelled size_t{0}
  // because both returns must have the same type for the lambda's result to be deduced.
  auto dynamic_body = [](const model_gen::GenModel& m) {
    for (size_t i = 0; i < m.rigid_bodies.size(); ++i)
      if (m.rigid_bodies[i].mode != 0) return i;
    return size_t{0};
  };
  const Malformed cases[] = {
      {"NaN everywhere in a body",
       [&](model_gen::GenModel& m) {
         auto& b = m.rigid_bodies[dynamic_body(m)];
         b.size = {kNaN, kNaN, kNaN};
         // The middle component stays finite, so the parser meets a vector that is only partly
         // NaN.
         b.position = {kNaN, 1.0f, kNaN};
         b.rotation = {kNaN, kNaN, kNaN};
         b.mass = kNaN;
         b.linear_damping = b.angular_damping = b.friction = b.restitution = kNaN;
       },
       [&](const kit::ModelData& d) {
         ASSERT_EQ(d.rigid_bodies.size(), bodies);
         // Looked up in the undamaged model. The index still matches because the spoiling leaves
         // the modes alone.
         const auto& b = d.rigid_bodies[dynamic_body(Character())];
         // Any comparison with NaN is false, so this also fails if the size is still NaN.
         EXPECT_GT(b.size.x, 0.0f);
         EXPECT_GT(b.mass, 0.0f);
       }},
      {"zero and negative sizes and masses",
       [&](model_gen::GenModel& m) {
         for (auto& b : m.rigid_bodies) {
           b.size = {0.0f, -2.0f, -1.0f};
           b.mass = -5.0f;
         }
       },
       [&](const kit::ModelData& d) {
         for (const auto& b : d.rigid_bodies) {
           EXPECT_GT(b.size.x, 0.0f);
           EXPECT_GE(b.size.y, 0.0f);
           // Bullet treats mass 0 as a body that doesn't move, so a positive mass is demanded just
           // for bodies that physics moves.
           if (b.mode != kit::RigidMode::kFollowBone) EXPECT_GT(b.mass, 0.0f);
         }
       }},
      {"joints to missing and to the same body",
       [](model_gen::GenModel& m) {
         m.joints[0].body_b = 120;  // past the last body, yet in the index size
         m.joints[1].body_a = -7;
         m.joints[2].body_b = m.joints[2].body_a;
       },
       [&](const kit::ModelData& d) {
         // Each of the three spoiled joints is dropped, and the others stay.
         EXPECT_EQ(d.joints.size(), joints - 3);
         EXPECT_NE(d.physics_warning.find("3 joints"), std::string::npos) << d.physics_warning;
       }},
      {"a body on a missing bone, an unknown shape and mode",
       [](model_gen::GenModel& m) {
         m.rigid_bodies[5].bone = 30000;
         m.rigid_bodies[6].shape = 9;
         m.rigid_bodies[7].mode = 7;
         m.rigid_bodies[8].group = 200;
       },
       [](const kit::ModelData& d) {
         // A body whose bone doesn't exist is kept, so the body indices used by joints don't
         // shift. It loses its bone and becomes a follower.
         EXPECT_EQ(d.rigid_bodies[5].bone, -1);
         EXPECT_EQ(d.rigid_bodies[5].mode, kit::RigidMode::kFollowBone);
         EXPECT_EQ(d.rigid_bodies[6].shape, kit::RigidShape::kSphere);
         EXPECT_EQ(d.rigid_bodies[7].mode, kit::RigidMode::kFollowBone);
         // Groups select bits in a 16-bit collision mask, so only 0 to 15 can be used.
         EXPECT_LT(d.rigid_bodies[8].group, 16);
       }},
      {"huge values",
       [](model_gen::GenModel& m) {
         // These values are finite, so a check for NaN and infinity alone would let them through,
         // yet squaring them overflows a float.
         m.rigid_bodies[10].position = {1e30f, -1e30f, 3e38f};
         m.rigid_bodies[10].size = {1e30f, 1e30f, 1e30f};
         m.joints[4].angular_spring = {1e30f, 1e30f, 1e30f};
         m.joints[4].linear_upper = {1e30f, 1e30f, 1e30f};
       },
       [](const kit::ModelData& d) {
         EXPECT_LE(std::fabs(d.rigid_bodies[10].position.z), 1e4f);
         EXPECT_LE(d.rigid_bodies[10].size.x, 1e3f);
       }},
      {"thousands of bodies",
       [](model_gen::GenModel& m) {
         const auto one = m.rigid_bodies.back();
         // Copied out first, because assign must not be given a reference to an element of the
         // vector it replaces.
         m.rigid_bodies.assign(5000, one);
         m.joints.clear();
       },
       [](const kit::ModelData& d) {
         // Above the limit the whole physics is dropped; the list is not cut to a shorter one.
         EXPECT_TRUE(d.rigid_bodies.empty());
         EXPECT_NE(d.physics_warning.find("too many"), std::string::npos) << d.physics_warning;
       }},
  };
  for (const Format& f : kFormats)
    for (const Malformed& c : cases) {
      SCOPED_TRACE(std::string(f.name) + ": " + c.name);
      // A fresh copy for each case, so damage doesn't carry over into the next one or into the
      // shared model.
      model_gen::GenModel m = Character();
      c.spoil(m);
      auto data = Parse(f.write(m));
      EXPECT_NE(data->physics_warning, "");
      // However many things were wrong, the warning must fit on a single line.
      EXPECT_EQ(data->physics_warning.find('\n'), std::string::npos);
      c.check(*data);
      // Whatever was read simulates without a single non-finite bone.
      Sim sim(data);
      sim.Play(model_gen::BuildRunMotion());
      // 120 frames are two seconds, which gives a bad value time to spread from a body into the
      // bones.
      for (int i = 0; i < 120; ++i) {
        sim.Frame();
        for (const glm::mat4& w : sim.pose->World()) ASSERT_TRUE(Finite(w)) << "frame " << i;
      }
    }
}

TEST(PhysicsParse, ACutPhysicsSectionDropsThePhysicsNotTheModel) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    std::string bytes = f.write(Character());
    // Into the middle of the joints.
    bytes.resize(bytes.size() - 200);
    auto data = Parse(bytes);
    // The bones come before the cut and must all survive, as the parse itself still succeeds.
    EXPECT_EQ(data->bones.size(), Character().bones.size());
    // The bodies were complete in the file, since the cut falls in the joints, but physics is kept
    // or dropped as a whole.
    EXPECT_TRUE(data->rigid_bodies.empty());
    EXPECT_TRUE(data->joints.empty());
    EXPECT_NE(data->physics_warning.find("no physics"), std::string::npos) << data->physics_warning;
  }
}

// A pendulum held out sideways: bone 1 falls under gravity; bone 2 hangs
// from it; bones 3 and 4 copy its turn, 3 before physics and 4 after.
std::shared_ptr<kit::ModelData> Pendulum() {
  auto d = std::make_shared<kit::ModelData>();
  d->format = kit::ModelFormat::kPmx;
  // The returned pointer goes into the vector and is valid only until the next push_back, so each
  // one must be used before another bone is added.
  auto bone = [&](const char* name, int parent, glm::vec3 at) {
    kit::Bone b;
    b.name = name;
    b.parent = parent;
    b.position = at;
    d->bones.push_back(b);
    return &d->bones.back();
  };
  bone("root", -1, {0, 10, 0});
  bone("arm", 0, {0, 10, 0});
  bone("hand", 1, {5, 10, 0});
  kit::Bone* before = bone("copy before", 0, {0, 2, 0});
  before->append_parent = 1;
  before->append_rotate = true;
  before->append_ratio = 1.0f;
  kit::Bone* after = bone("copy after", 0, {0, 2, 0});
  *after = d->bones[3];
  // The line above copied the whole bone, name included. The name must differ again because the
  // test looks bones up by name.
  after->name = "copy after";
  after->after_physics = true;
  // Must run after the last bone has its position, since the rest transforms are derived from the
  // positions.
  kit::SetRestFromPositions(*d);
  kit::RigidBody anchor;
  anchor.bone = 0;
  anchor.position = {0, 10, 0};
  anchor.size = {0.5f, 0, 0};
  // The weight starts as a copy of this body, so both have an empty mask and contact can't disturb
  // the swing.
  anchor.collide_mask = 0;
  kit::RigidBody weight = anchor;
  weight.bone = 1;
  weight.shape = kit::RigidShape::kSphere;
  weight.position = {5, 10, 0};
  weight.mass = 1.0f;
  weight.mode = kit::RigidMode::kPhysics;
  d->rigid_bodies = {anchor, weight};
  kit::Joint hinge;
  hinge.body_a = 0;
  hinge.body_b = 1;
  // The joint sits where the arm begins, 5 units from the weight, so the weight swings round the
  // shoulder.
  hinge.position = {0, 10, 0};
  // Almost half a turn each way, wide enough that the limit doesn't stop the fall in the time
  // simulated.
  hinge.angular_lower = glm::vec3(-3.0f);
  hinge.angular_upper = glm::vec3(3.0f);
  d->joints = {hinge};
  return d;
}

TEST(PhysicsOrder, PhysicsBonesMoveTheirChildrenAndOnlyAfterPhysicsBonesSeeIt) {
  Sim sim(Pendulum());
  sim.Run(0.3f);
  const kit::Skeleton& s = *sim.skeleton;
  const glm::vec3 hand = sim.Bone("hand");
  // The arm fell: the hand, 5 units out, is well below the shoulder now and
  // still 5 units from it.
  EXPECT_LT(hand.y, 9.0f);
  EXPECT_NEAR(glm::distance(hand, sim.Bone("arm")), 5.0f, 0.05f);
  // The mat3 keeps just the turn. The copies sit elsewhere than the arm, so whole matrices could
  // not be compared.
  const glm::mat3 arm_turn(sim.pose->World()[s.FindBone("arm")]);
  const glm::mat3 before_turn(sim.pose->World()[s.FindBone("copy before")]);
  const glm::mat3 after_turn(sim.pose->World()[s.FindBone("copy after")]);
  for (int c = 0; c < 3; ++c) {
    // Before physics the copy saw the arm as the motion left it: unturned.
    EXPECT_NEAR(glm::distance(before_turn[c], glm::mat3(1.0f)[c]), 0.0f, 1e-5f);
    EXPECT_NEAR(glm::distance(after_turn[c], arm_turn[c]), 0.0f, 1e-4f);
  }
  // The skinning follows the simulated bones.
  const glm::mat4 skin = sim.pose->Skinning()[s.FindBone("hand")];
  // A skinning matrix takes a rest position to its current one, so the hand's rest point (5, 10,
  // 0) must land on the hand.
  EXPECT_NEAR(glm::distance(glm::vec3(skin * glm::vec4(5, 10, 0, 1)), hand), 0.0f, 1e-4f);
}

TEST(PhysicsWarp, JumpsLongFramesAndResetsPutTheBodiesBackOnThePose) {
  struct Case {
    const char* name;
    std::function<void(Sim&)> warp;
    // The length of the one frame that runs after the warp.
    float dt;
  };
  const Case cases[] = {
      {"a jump across the map", [](Sim& s) { s.placement.rigid = glm::translate(s.placement.rigid, {3000, 0, -900}); },
       kFrame},
      {"a frame longer than a quarter second", [](Sim&) {}, 0.3f},
      {"a reset asked for", [](Sim& s) { s.physics->RequestReset(); }, kFrame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own simulation, so it starts with no leftovers from an earlier warp.
    Sim sim(Parse(model_gen::WritePmx(Character())));
    sim.Play(model_gen::BuildRunMotion());
    // Running forward and turning: the hair and skirt lag behind the pose.
    for (int i = 0; i < 90; ++i) {
      // The move is applied on the right, so it goes along the model's own axes and follows each
      // turn. Over 90 frames the turning adds up to 90 * 0.03 = 2.7 radians.
      sim.placement.rigid = glm::translate(sim.placement.rigid, {0, 0, -1.3f});
      sim.placement.rigid = glm::rotate(sim.placement.rigid, 0.03f, glm::vec3(0, 1, 0));
      sim.Frame();
    }
    // Makes sure there is some lag to remove. Without it the check after the warp would pass even
    // if nothing was reset.
    EXPECT_GT(sim.LargestLag(), 0.3f);
    c.warp(sim);
    sim.Frame(c.dt);
    // A single frame has to be enough, so the bodies are set onto the pose and don't drift back to
    // it.
    EXPECT_LT(sim.LargestLag(), 1e-3f);
    for (const glm::mat4& w : sim.pose->World()) ASSERT_TRUE(Finite(w));
  }
}

TEST(PhysicsMotion, TheHairChainSwingsWhenTheCharacterTurnsAndSettlesWhenItStands) {
  Sim sim(Parse(model_gen::WritePmx(Character())));
  sim.Run(3.0f);  // hangs from the start
  const glm::vec3 hanging = sim.Bone("後髪4");
  // A quick half turn, as the client turns a character to where it walks.
  float swing = 0.0f;
  // Twelve steps of 15 degrees, so the half turn takes 0.2 seconds.
  for (int i = 0; i < 12; ++i) {
    sim.placement.rigid = glm::rotate(sim.placement.rigid, 3.14159f / 12, glm::vec3(0, 1, 0));
    sim.Frame();
  }
  // The largest distance over a full second is kept, because the chain may pass its resting place
  // at the moment of any single sample.
  for (int i = 0; i < 60; ++i) {
    sim.Frame();
    // In the model's own frame: the turn alone moves nothing there.
    swing = std::max(swing, glm::distance(sim.Bone("後髪4"), hanging));
  }
  EXPECT_GT(swing, 0.5f);
  sim.Run(8.0f);
  const glm::vec3 a = sim.Bone("後髪4");
  // One more frame, to measure how far the tip still moves between two neighbouring frames.
  sim.Frame();
  EXPECT_LT(glm::distance(a, sim.Bone("後髪4")), 2e-3f);  // still
  EXPECT_LT(glm::distance(a, hanging), 0.2f);            // where it hung before
}

TEST(PhysicsMotion, ASimulationRepeatsOnOneThread) {
  auto data = Parse(model_gen::WritePmd(Character()));
  // Both share the parsed data, but each has its own skeleton, pose and physics.
  Sim a(data), b(data);
  a.Play(model_gen::BuildWalkMotion());
  b.Play(model_gen::BuildWalkMotion());
  for (int i = 0; i < 180; ++i) {
    // The two take turns within each frame, so state leaking from one simulation into the other
    // would make them drift apart.
    for (Sim* s : {&a, &b}) {
      s->placement.rigid = glm::translate(s->placement.rigid, {0.3f, 0, -0.6f});
      s->Frame();
    }
  }
  for (size_t i = 0; i < data->rigid_bodies.size(); ++i)
    EXPECT_NEAR(glm::distance(a.Body(i), b.Body(i)), 0.0f, 1e-4f) << data->rigid_bodies[i].name;
}

TEST(PhysicsKit, ModelsStepInParallelAsAloneAndComeBackResetAfterBeingLeftOut) {
  const std::string pmx = model_gen::WritePmx(Character());
  const int base = kit::LoadModelFromMemory(pmx.data(), pmx.size(), nullptr, nullptr, nullptr);
  ASSERT_GE(base, 0);
  std::vector<int> models = {base};
  for (int i = 0; i < 4; ++i) models.push_back(kit::DuplicateModel(base));
  // Looks the hair tip up once on the base model. The same index is then used for the duplicates.
  const int tip = [&] {
    for (int f = 0; f < kit::GetFrameCount(base); ++f)
      if (kit::GetFrameName(base, f) == L"後髪4") return f;
    return -1;
  }();
  ASSERT_GE(tip, 0);
  // Read before any move or physics update, so it is the tip's place in the rest pose at the
  // origin.
  const glm::vec3 rest = kit::GetFramePosition(base, tip);
  // All walk the same way; the last one is left out of the later frames.
  for (int frame = 0; frame < 120; ++frame) {
    for (size_t m = 0; m < models.size(); ++m)
      kit::SetModelPosition(models[m], glm::vec3(0, 0, -1.5f * frame));
    // All five models run for the first 60 frames, then four. The update returns how many it
    // stepped, which must match the number given.
    const size_t simulated = frame < 60 ? models.size() : models.size() - 1;
    EXPECT_EQ(kit::UpdateModelPhysics(std::span<const int>(models.data(), simulated), kFrame),
              static_cast<int>(simulated));
  }
  // The position set in the last pass, where frame is 119. Subtracting it brings a tip back to
  // model coordinates for comparison with rest.
  const glm::vec3 moved(0, 0, -1.5f * 119);
  const glm::vec3 first = kit::GetFramePosition(models[0], tip);
  EXPECT_GT(glm::distance(first - moved, rest), 0.3f);  // the hair trails
  // Written as m + 1 < size to stop before the last model, which was left out and is checked
  // separately.
  for (size_t m = 1; m + 1 < models.size(); ++m)
    EXPECT_NEAR(glm::distance(kit::GetFramePosition(models[m], tip), first), 0.0f, 1e-3f);
  // The one left out shows its pose, and starts from it when it is back.
  EXPECT_NEAR(glm::distance(kit::GetFramePosition(models.back(), tip) - moved, rest), 0.0f, 1e-3f);
  // A continued simulation would bring back the old trailing hair here. Matching the rest pose
  // shows that the bodies were reset.
  kit::UpdateModelPhysics(models, kFrame);
  EXPECT_NEAR(glm::distance(kit::GetFramePosition(models.back(), tip) - moved, rest), 0.0f, 1e-3f);
  for (int m : models) kit::DeleteModel(m);
}

TEST(PhysicsKit, AFarModelStepsAtItsPoseIntervalAndKeepsItsBodiesMeanwhile) {
  const std::string pmx = model_gen::WritePmx(Character());
  const int near = kit::LoadModelFromMemory(pmx.data(), pmx.size(), nullptr, nullptr, nullptr);
  ASSERT_GE(near, 0);
  const int far = kit::DuplicateModel(near);
  const std::vector<int> models = {near, far};
  const int tip = [&] {
    for (int f = 0; f < kit::GetFrameCount(near); ++f)
      if (kit::GetFrameName(near, f) == L"後髪4") return f;
    return -1;
  }();
  ASSERT_GE(tip, 0);
  const glm::vec3 rest = kit::GetFramePosition(near, tip);
  // Where both models stand after the loop: the last frame is 59, so z is -88.5.
  const glm::vec3 stop(0, 0, -1.5f * 59);
  for (int frame = 0; frame < 60; ++frame) {
    for (int m : models) kit::SetModelPosition(m, glm::vec3(0, 0, -1.5f * frame));
    ASSERT_EQ(kit::UpdateModelPhysics(models, kFrame), 2);
  }
  const glm::vec3 trailing = kit::GetFramePosition(far, tip);
  // The hair must really trail here, or staying put and snapping to the pose would look alike
  // below.
  ASSERT_GT(glm::distance(trailing - stop, rest), 0.3f);
  // Far now (an interval no test outlasts): only the near one steps, the far
  // one's hair stays where it trailed instead of snapping to the pose.
  kit::SetModelPoseInterval(far, 600000);
  // Neither model is moved during these frames, so the far tip can be compared directly with where
  // it was.
  for (int frame = 0; frame < 5; ++frame) EXPECT_EQ(kit::UpdateModelPhysics(models, kFrame), 1);
  EXPECT_NEAR(glm::distance(kit::GetFramePosition(far, tip), trailing), 0.0f, 1e-4f);
  // Near again: it steps on from there, not from the pose.
  kit::SetModelPoseInterval(far, 0);
  EXPECT_EQ(kit::UpdateModelPhysics(models, kFrame), 2);
  const glm::vec3 after = kit::GetFramePosition(far, tip);
  // Still clearly off the pose after one step, so the bodies were not reset.
  EXPECT_GT(glm::distance(after - stop, rest), 0.05f);
  // The tip moved less in this step than its whole distance to the pose, as a continued swing
  // does.
  EXPECT_LT(glm::distance(after, trailing), glm::distance(trailing - stop, rest));
  for (int m : models) kit::DeleteModel(m);
}

}  // namespace
