// Rigid-body physics of one model instance (see model_physics.h).
#include "kit/model_physics.h"

#include <btBulletDynamicsCommon.h>

#include <algorithm>
#include <cmath>

#define GLM_ENABLE_EXPERIMENTAL
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtx/euler_angles.hpp>

namespace kit {

namespace {

// Simulates a model's rigid bodies and spring joints in Bullet and turns the result into bone
// transforms. The constructor works out what depends on the model alone; Reset builds the Bullet
// world when there is none or the scale changed, and puts the bodies on the pose. Update moves the
// kinematic bodies towards the new pose in fixed steps, checks the outcome, and either resets or
// hands it to ReadBack, which fills driven_. AlignToPose comes last in a frame, once the pose has
// taken those bones. PosedBody and ReadBack are inverses of each other, so a change to one needs
// the other changed too.
btTransform ToBullet(const glm::mat4& m) {
  // glm indexes column then row while btMatrix3x3 takes its values row by row, so the indices are
  // swapped here and back again in FromBullet.
  btMatrix3x3 basis(m[0][0], m[1][0], m[2][0], m[0][1], m[1][1], m[2][1], m[0][2], m[1][2], m[2][2]);
  return btTransform(basis, btVector3(m[3][0], m[3][1], m[3][2]));
}

glm::mat4 FromBullet(const btTransform& t) {
  glm::mat4 m(1.0f);
  const btMatrix3x3& b = t.getBasis();
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) m[c][r] = b[r][c];
  const btVector3& o = t.getOrigin();
  m[3] = glm::vec4(o.x(), o.y(), o.z(), 1.0f);
  return m;
}

glm::mat4 RestTransform(const glm::vec3& position, const glm::vec3& rotation) {
  return glm::translate(glm::mat4(1.0f), position) * glm::eulerAngleYXZ(rotation.y, rotation.x, rotation.z);
}

// A rigid model-space transform as the scale places it: the rotation stays,
// the translation grows (the scale itself goes into the shapes).
glm::mat4 Scaled(glm::mat4 m, float s) {
  m[3] = glm::vec4(glm::vec3(m[3]) * s, 1.0f);
  return m;
}

bool Finite(const glm::mat4& m) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (!std::isfinite(m[c][r])) return false;
  return true;
}

// Between two rigid transforms, t in 0 … 1.
glm::mat4 Between(const glm::mat4& a, const glm::mat4& b, float t) {
  // quat_cast needs pure rotations, so neither matrix may carry scale. Interpolating quaternions
  // keeps the steps between rigid, which mixing matrix elements would not.
  glm::quat qa = glm::quat_cast(glm::mat3(a)), qb = glm::quat_cast(glm::mat3(b));
  glm::mat4 m = glm::mat4_cast(glm::slerp(qa, qb, t));
  m[3] = glm::vec4(glm::mix(glm::vec3(a[3]), glm::vec3(b[3]), t), 1.0f);
  return m;
}

}  // namespace

// The Bullet objects; their order here is the order they must be destroyed in
// reverse.
struct ModelPhysics::World {
  btDefaultCollisionConfiguration configuration;
  btCollisionDispatcher dispatcher{&configuration};
  btDbvtBroadphase broadphase;
  btSequentialImpulseConstraintSolver solver;
  btDiscreteDynamicsWorld world{&dispatcher, &broadphase, &solver, &configuration};
  // Shapes, motion states and bodies share the index of ModelData::rigid_bodies. Each btRigidBody
  // holds plain pointers to its shape and motion state, so those are declared first and outlive
  // it; joints refer to bodies and go before them.
  std::vector<std::unique_ptr<btCollisionShape>> shapes;
  std::vector<std::unique_ptr<btDefaultMotionState>> motion_states;
  std::vector<std::unique_ptr<btRigidBody>> bodies;
  std::vector<std::unique_ptr<btTypedConstraint>> joints;

  static btDefaultCollisionConstructionInfo SmallPools() {
    // A character has tens of bodies; the default pools hold thousands.
    btDefaultCollisionConstructionInfo info;
    info.m_defaultMaxPersistentManifoldPoolSize = 256;
    info.m_defaultMaxCollisionAlgorithmPoolSize = 256;
    return info;
  }
  World() : configuration(SmallPools()) {}
  // The vectors are destroyed before the world, which owns none of their objects, so everything is
  // taken out first or the world would be left with dangling pointers. Joints go before the bodies
  // they refer to.
  ~World() {
    for (auto& j : joints) world.removeConstraint(j.get());
    for (auto& b : bodies) world.removeRigidBody(b.get());
  }
};

ModelPhysics::ModelPhysics(std::shared_ptr<const ModelData> data, const PhysicsSettings& settings)
    : data_(std::move(data)), settings_(settings) {
  // The rate is divided by later; these bounds keep a step between 1 ms and 100 ms.
  settings_.step_rate = std::clamp(settings_.step_rate, 10.0f, 1000.0f);
  settings_.max_steps = std::max(settings_.max_steps, 1);
  const ModelData& d = *data_;
  offsets_.resize(d.rigid_bodies.size());
  glm::vec3 lo(0.0f), hi(0.0f);
  for (const Bone& b : d.bones) {
    lo = glm::min(lo, b.position);
    hi = glm::max(hi, b.position);
  }
  for (size_t i = 0; i < d.rigid_bodies.size(); ++i) {
    const RigidBody& rb = d.rigid_bodies[i];
    const glm::mat4 rest = RestTransform(rb.position, rb.rotation);
    const glm::vec3 bone_at = rb.bone >= 0 ? d.bones[rb.bone].position : glm::vec3(0.0f);
    // At rest a bone is a plain translation, so moving the body by minus the bone's position gives
    // its transform relative to the bone. A bone at y 10 with a body at y 12 gives an offset of y
    // 2; without a bone the offset is the rest transform itself.
    offsets_[i] = glm::translate(glm::mat4(1.0f), -bone_at) * rest;
    lo = glm::min(lo, rb.position - glm::vec3(glm::max(rb.size.x, rb.size.y)));
    hi = glm::max(hi, rb.position + glm::vec3(glm::max(rb.size.x, rb.size.y)));
  }
  // The floor of 1 keeps the jump and escape limits, both derived from this size, above zero for a
  // tiny or empty model.
  size_ = std::max(glm::length(hi - lo), 1.0f);
  // The first dynamic body of a bone drives it.
  std::vector<uint8_t> taken(d.bones.size(), 0);
  for (size_t i = 0; i < d.rigid_bodies.size(); ++i) {
    const RigidBody& rb = d.rigid_bodies[i];
    // Later dynamic bodies on a taken bone are still simulated but drive nothing. The test for a
    // negative bone must precede the lookup in taken.
    if (rb.mode == RigidMode::kFollowBone || rb.bone < 0 || taken[rb.bone]) continue;
    taken[rb.bone] = 1;
    Pose::PhysicsBone p;
    p.bone = rb.bone;
    p.keep_position = rb.mode == RigidMode::kPhysicsWithBonePosition;
    driven_.push_back(p);
    driving_body_.push_back(static_cast<int32_t>(i));
  }
}

// Defined here because the unique_ptr needs World to be a complete type, which the header only
// declares.
ModelPhysics::~ModelPhysics() = default;

size_t ModelPhysics::BodyCount() const { return data_->rigid_bodies.size(); }
size_t ModelPhysics::JointCount() const { return data_->joints.size(); }

glm::mat4 ModelPhysics::PosedBody(size_t body, const Pose& pose, const ModelPlacement& placement) const {
  const RigidBody& rb = data_->rigid_bodies[body];
  const glm::mat4 bone = rb.bone >= 0 ? pose.World()[rb.bone] : glm::mat4(1.0f);
  // The offset is applied in model units, then the translation is scaled, then the placement is
  // applied. With the bone posed at y 15, offset y 2, scale 2 and the placement at y 1, the body
  // lands at (15 + 2) * 2 + 1 = 35.
  return placement.rigid * Scaled(bone * offsets_[body], placement.scale);
}

glm::mat4 ModelPhysics::BodyTransform(size_t body) const {
  if (!world_ || body >= world_->bodies.size()) return glm::mat4(1.0f);
  return FromBullet(world_->bodies[body]->getWorldTransform());
}

void ModelPhysics::Reset(const Pose& pose, const ModelPlacement& placement) {
  const ModelData& d = *data_;
  // A zero, negative or non-finite scale counts as 1. Update uses the same rule, so its comparison
  // with placed_scale_ holds.
  const float s = placement.scale > 0.0f && std::isfinite(placement.scale) ? placement.scale : 1.0f;
  ModelPlacement at = placement;
  at.scale = s;
  if (!world_ || placed_scale_ != s) {
    // Shapes carry the scale, so a new scale makes a new world.
    world_.reset();
    world_ = std::make_unique<World>();
    World& w = *world_;
    w.world.setGravity(btVector3(0.0f, settings_.gravity * s, 0.0f));
    for (size_t i = 0; i < d.rigid_bodies.size(); ++i) {
      const RigidBody& rb = d.rigid_bodies[i];
      std::unique_ptr<btCollisionShape> shape;
      switch (rb.shape) {
        case RigidShape::kSphere: shape = std::make_unique<btSphereShape>(rb.size.x * s); break;
        case RigidShape::kBox:
          shape = std::make_unique<btBoxShape>(btVector3(rb.size.x, rb.size.y, rb.size.z) * s);
          break;
        case RigidShape::kCapsule: shape = std::make_unique<btCapsuleShape>(rb.size.x * s, rb.size.y * s); break;
      }
      const bool kinematic = rb.mode == RigidMode::kFollowBone;
      // Bullet takes mass 0 as a body that forces cannot move; its inertia stays zero as well.
      const float mass = kinematic ? 0.0f : rb.mass;
      btVector3 inertia(0.0f, 0.0f, 0.0f);
      if (!kinematic) shape->calculateLocalInertia(mass, inertia);
      auto state = std::make_unique<btDefaultMotionState>(ToBullet(PosedBody(i, pose, at)));
      btRigidBody::btRigidBodyConstructionInfo info(mass, state.get(), shape.get(), inertia);
      info.m_linearDamping = rb.linear_damping;
      info.m_angularDamping = rb.angular_damping;
      info.m_restitution = rb.restitution;
      info.m_friction = rb.friction;
      auto body = std::make_unique<btRigidBody>(info);
      if (kinematic) body->setCollisionFlags(body->getCollisionFlags() | btCollisionObject::CF_KINEMATIC_OBJECT);
      // Bullet would otherwise put a resting body to sleep, and it would no longer follow its bone
      // or react to it.
      body->setActivationState(DISABLE_DEACTIVATION);
      // The group becomes a single bit, group 3 being 8. Two bodies collide only if each one's
      // mask contains the other's bit.
      w.world.addRigidBody(body.get(), 1 << rb.group, rb.collide_mask);
      w.shapes.push_back(std::move(shape));
      w.motion_states.push_back(std::move(state));
      w.bodies.push_back(std::move(body));
    }
    for (const Joint& j : d.joints) {
      // Joint frames come from the rest transforms, not the current pose, so a world built in the
      // middle of a motion gets the same joints. The placement is left out because it would cancel
      // in inverse(a) * joint.
      const glm::mat4 joint = Scaled(RestTransform(j.position, j.rotation), s);
      const glm::mat4 a = Scaled(RestTransform(d.rigid_bodies[j.body_a].position, d.rigid_bodies[j.body_a].rotation), s);
      const glm::mat4 b = Scaled(RestTransform(d.rigid_bodies[j.body_b].position, d.rigid_bodies[j.body_b].rotation), s);
      auto c = std::make_unique<btGeneric6DofSpringConstraint>(
          *w.bodies[j.body_a], *w.bodies[j.body_b], ToBullet(glm::inverse(a) * joint),
          ToBullet(glm::inverse(b) * joint), true);
      // Linear limits are lengths and grow with the scale; angular limits are angles and do not.
      c->setLinearLowerLimit(btVector3(j.linear_lower.x, j.linear_lower.y, j.linear_lower.z) * s);
      c->setLinearUpperLimit(btVector3(j.linear_upper.x, j.linear_upper.y, j.linear_upper.z) * s);
      c->setAngularLowerLimit(btVector3(j.angular_lower.x, j.angular_lower.y, j.angular_lower.z));
      c->setAngularUpperLimit(btVector3(j.angular_upper.x, j.angular_upper.y, j.angular_upper.z));
      // Bullet numbers the axes 0 to 2 for translation and 3 to 5 for rotation. A zero stiffness
      // leaves that spring off.
      for (int k = 0; k < 3; ++k) {
        if (j.linear_spring[k] != 0.0f) {
          c->enableSpring(k, true);
          c->setStiffness(k, j.linear_spring[k]);
        }
        if (j.angular_spring[k] != 0.0f) {
          c->enableSpring(k + 3, true);
          c->setStiffness(k + 3, j.angular_spring[k]);
        }
      }
      w.world.addConstraint(c.get());
      w.joints.push_back(std::move(c));
    }
    placed_scale_ = s;
  }
  World& w = *world_;
  last_targets_.resize(d.rigid_bodies.size());
  for (size_t i = 0; i < w.bodies.size(); ++i) {
    const glm::mat4 target = PosedBody(i, pose, at);
    last_targets_[i] = target;
    btRigidBody& body = *w.bodies[i];
    const btTransform t = ToBullet(target);
    // The interpolation transform is set too because Bullet derives a kinematic body's velocity
    // from it; an old value would turn the reset into a violent push. The motion state is where
    // kinematic bodies are read from at the next step.
    body.setWorldTransform(t);
    body.setInterpolationWorldTransform(t);
    w.motion_states[i]->setWorldTransform(t);
    body.setLinearVelocity(btVector3(0.0f, 0.0f, 0.0f));
    body.setAngularVelocity(btVector3(0.0f, 0.0f, 0.0f));
    body.setInterpolationLinearVelocity(btVector3(0.0f, 0.0f, 0.0f));
    body.setInterpolationAngularVelocity(btVector3(0.0f, 0.0f, 0.0f));
    body.clearForces();
  }
  w.solver.reset();
  last_origin_ = glm::vec3(placement.rigid[3]);
  carry_ = 0.0f;
  reset_requested_ = false;
  ReadBack(at);
}

void ModelPhysics::Update(const Pose& pose, const ModelPlacement& placement, float seconds) {
  faults_.clear();
  steps_taken_ = 0;
  const glm::vec3 origin(placement.rigid[3]);
  const float s = placement.scale > 0.0f && std::isfinite(placement.scale) ? placement.scale : 1.0f;
  const bool jumped = glm::distance(origin, last_origin_) > size_ * s;
  // The negated comparison also catches a NaN time, which resets instead of reaching the step
  // count.
  if (reset_requested_ || !world_ || placed_scale_ != s || jumped || !(seconds <= settings_.max_frame)) {
    Reset(pose, placement);
    return;
  }
  // A paused frame keeps driven_ and last_origin_ as they are, so movement during the pause counts
  // towards the jump test of the next running frame.
  if (seconds <= 0.0f) return;
  ModelPlacement at = placement;
  at.scale = s;
  World& w = *world_;
  const float step = 1.0f / settings_.step_rate;
  carry_ += seconds;
  // At 120 steps a second a frame of 0.02 s is 2.4 steps: 2 are run and about 0.0033 s is carried
  // over. A frame of 0.1 s would need 12 and is cut to the default cap of 8.
  int steps = static_cast<int>(carry_ / step);
  if (steps > settings_.max_steps) {
    steps = settings_.max_steps;
    carry_ = 0.0f;  // the time beyond the cap is dropped, not owed
  } else {
    carry_ -= steps * step;
  }
  last_origin_ = origin;
  // last_targets_ stays put here, so the next frame that does step covers the whole path since the
  // last step.
  if (steps == 0) return;
  const ModelData& d = *data_;
  std::vector<glm::mat4> targets(w.bodies.size());
  for (size_t i = 0; i < w.bodies.size(); ++i)
    if (d.rigid_bodies[i].mode == RigidMode::kFollowBone) targets[i] = PosedBody(i, pose, at);
  for (int k = 1; k <= steps; ++k) {
    // With 3 steps t is 1/3, 2/3 and 1, so the last step ends exactly on this frame's pose.
    // Spreading the motion gives kinematic bodies a moderate speed instead of one jump that could
    // throw the others.
    const float t = static_cast<float>(k) / steps;
    for (size_t i = 0; i < w.bodies.size(); ++i)
      if (d.rigid_bodies[i].mode == RigidMode::kFollowBone)
        w.motion_states[i]->setWorldTransform(ToBullet(Between(last_targets_[i], targets[i], t)));
    // Zero substeps turns off Bullet's own time keeping and runs one step of the given length;
    // carry_ does that work instead.
    w.world.stepSimulation(step, 0, step);
  }
  for (size_t i = 0; i < w.bodies.size(); ++i)
    if (d.rigid_bodies[i].mode == RigidMode::kFollowBone) last_targets_[i] = targets[i];
  steps_taken_ = steps;
  // Checked before ReadBack so that a broken transform never reaches driven_; Reset then fills it
  // from the pose.
  if (!CheckBodies(pose, at)) {
    const std::vector<Fault> faults = faults_;
    Reset(pose, placement);
    faults_ = faults;
    return;
  }
  ReadBack(at);
}

bool ModelPhysics::CheckBodies(const Pose& pose, const ModelPlacement& placement) {
  // A body may swing as far as the model is big from where its bone would
  // hold it; beyond that it has flown off.
  const float bound = size_ * placement.scale;
  for (size_t i = 0; i < world_->bodies.size(); ++i) {
    const glm::mat4 m = FromBullet(world_->bodies[i]->getWorldTransform());
    // Tested first because a distance to NaN compares false against the bound and would pass as in
    // range.
    if (!Finite(m)) {
      faults_.push_back({i, true});
    } else if (glm::distance(glm::vec3(m[3]), glm::vec3(PosedBody(i, pose, placement)[3])) > bound) {
      faults_.push_back({i, false});
    }
  }
  return faults_.empty();
}

void ModelPhysics::ReadBack(const ModelPlacement& placement) {
  // Undoes PosedBody from the outside in: world y 35 with the placement at y 1 and scale 2 gives
  // 17, and removing the offset of y 2 gives the bone at y 15. The scale must not be zero; both
  // callers pass the corrected one.
  const glm::mat4 to_model = glm::inverse(placement.rigid);
  const float inverse_scale = 1.0f / placement.scale;
  for (size_t k = 0; k < driven_.size(); ++k) {
    const int32_t i = driving_body_[k];
    const glm::mat4 body = Scaled(to_model * FromBullet(world_->bodies[i]->getWorldTransform()), inverse_scale);
    driven_[k].world = body * glm::inverse(offsets_[i]);
  }
}

void ModelPhysics::AlignToPose(const Pose& pose, const ModelPlacement& placement) {
  if (!world_) return;
  ModelPlacement at = placement;
  if (!(at.scale > 0.0f) || !std::isfinite(at.scale)) at.scale = 1.0f;
  for (size_t k = 0; k < driven_.size(); ++k) {
    if (!driven_[k].keep_position) continue;
    const int32_t i = driving_body_[k];
    btRigidBody& body = *world_->bodies[i];
    btTransform t = body.getWorldTransform();
    const glm::vec3 at_bone(PosedBody(i, pose, at)[3]);
    // Only the origin is replaced; the simulated rotation and the velocities stay, so the swing
    // goes on from the corrected place.
    t.setOrigin(btVector3(at_bone.x, at_bone.y, at_bone.z));
    body.setWorldTransform(t);
    world_->motion_states[i]->setWorldTransform(t);
  }
}

}  // namespace kit
