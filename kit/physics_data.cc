// Checks and clamps of the rigid bodies and joints a parser read (see
// ValidatePhysics in model_data.h). Model files are hostile input: whatever
// reaches the simulation is finite, positive where it must be and bounded,
// so a body can neither blow up the solver nor overflow the broadphase.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "kit/model_data.h"

namespace kit {

namespace {

// Far beyond any character (tens of units tall) yet far from float limits.
constexpr float kMaxCoordinate = 1.0e4f;
constexpr float kMinSize = 0.01f;
constexpr float kMaxSize = 1.0e3f;
constexpr float kMaxMass = 1.0e4f;
// One full turn in radians, allowed either way.
constexpr float kMaxAngle = 6.2831853f;
constexpr float kMaxSpring = 1.0e5f;

// Counts what was changed and keeps the first description.
class Fixes {
 public:
  // Called once per changed body or joint, however many of its fields changed; only the first call
  // formats text.
  void Note(const char* what, size_t index) {
    if (count_++ == 0) {
      char line[160];
      std::snprintf(line, sizeof line, "%s %zu", what, index);
      first_ = line;
    }
  }
  // Three changes starting at body 4 read "physics: rigid body 4 and 2 more were clamped".
  std::string Line() const {
    if (count_ == 0) return "";
    if (count_ == 1) return "physics: " + first_ + " was clamped";
    return "physics: " + first_ + " and " + std::to_string(count_ - 1) + " more were clamped";
  }

 private:
  size_t count_ = 0;
  std::string first_;
};

// Brings v into [lo, hi] and tells whether it changed. A value that is not finite becomes lo when
// lo is positive, else the value in range nearest 0: an infinite coordinate lands at 0 rather than
// at the limit, and a NaN box side becomes 0.01.
bool Clamp(float& v, float lo, float hi) {
  float c = std::isfinite(v) ? std::clamp(v, lo, hi) : lo > 0.0f ? lo : std::clamp(0.0f, lo, hi);
  // NaN is unequal to everything, so replacing one counts as a change.
  bool changed = c != v;
  v = c;
  return changed;
}

bool Clamp(glm::vec3& v, float lo, float hi) {
  bool changed = false;
  // The call runs even when changed is already true; a short-circuiting || would leave the later
  // axes unclamped.
  for (int k = 0; k < 3; ++k) changed |= Clamp(v[k], lo, hi);
  return changed;
}

// Appends, so a warning the parser has already left is kept.
void AddWarning(ModelData& model, const std::string& line) {
  if (model.physics_warning.empty()) model.physics_warning = line;
  else model.physics_warning += "; " + line;
}

}  // namespace

// Bodies come before joints and are corrected in place, not removed one by one, so a joint's body
// indices still name the bodies the file meant.
void ValidatePhysics(ModelData& model) {
  if (model.rigid_bodies.size() > kMaxRigidBodies || model.joints.size() > kMaxJoints) {
    // Built before the lists are cleared, since it reports their sizes.
    AddWarning(model, "physics: " + std::to_string(model.rigid_bodies.size()) +
                            " rigid bodies and " + std::to_string(model.joints.size()) +
                            " joints are too many (at most " + std::to_string(kMaxRigidBodies) +
                            " and " + std::to_string(kMaxJoints) + "); the model has no physics");
    model.rigid_bodies.clear();
    model.joints.clear();
    return;
  }
  Fixes fixes;
  const int32_t bone_count = static_cast<int32_t>(model.bones.size());
  for (size_t i = 0; i < model.rigid_bodies.size(); ++i) {
    RigidBody& b = model.rigid_bodies[i];
    bool changed = false;
    if (b.bone < -1 || b.bone >= bone_count) {
      // Without its bone a body has nothing to follow or move.
      b.bone = -1;
      changed = true;
    }
    if (b.bone < 0 && b.mode != RigidMode::kFollowBone) {
      b.mode = RigidMode::kFollowBone;
      changed = true;
    }
    // The readers cast a raw byte to the enum, so values above 2 can arrive. The shape is settled
    // before the sizes, whose limits depend on it.
    if (static_cast<uint8_t>(b.shape) > 2) {
      b.shape = RigidShape::kSphere;
      changed = true;
    }
    if (static_cast<uint8_t>(b.mode) > 2) {
      b.mode = RigidMode::kFollowBone;
      changed = true;
    }
    // Keeps the low four bits, so group 18 becomes 2.
    if (b.group > 15) {
      b.group &= 15;
      changed = true;
    }
    changed |= Clamp(b.size.x, kMinSize, kMaxSize);
    if (b.shape == RigidShape::kBox) changed |= Clamp(b.size.y, kMinSize, kMaxSize);
    else changed |= Clamp(b.size.y, 0.0f, kMaxSize);  // a capsule may be a ball
    if (b.shape == RigidShape::kBox) changed |= Clamp(b.size.z, kMinSize, kMaxSize);
    changed |= Clamp(b.position, -kMaxCoordinate, kMaxCoordinate);
    changed |= Clamp(b.rotation, -kMaxAngle, kMaxAngle);
    if (b.mode != RigidMode::kFollowBone && !(b.mass > 0.0f)) {
      b.mass = 1.0f;
      changed = true;
    }
    changed |= Clamp(b.mass, 0.0f, kMaxMass);
    changed |= Clamp(b.linear_damping, 0.0f, 1.0f);
    changed |= Clamp(b.angular_damping, 0.0f, 1.0f);
    changed |= Clamp(b.restitution, 0.0f, 1.0f);
    changed |= Clamp(b.friction, 0.0f, 10.0f);
    if (changed) fixes.Note("rigid body", i);
  }
  const int32_t body_count = static_cast<int32_t>(model.rigid_bodies.size());
  std::vector<Joint> kept;
  kept.reserve(model.joints.size());
  size_t dropped = 0;
  for (size_t i = 0; i < model.joints.size(); ++i) {
    Joint& j = model.joints[i];
    // A joint needs two different bodies that exist. One that fails is left out whole and counted
    // apart from the clamped ones.
    if (j.body_a < 0 || j.body_a >= body_count || j.body_b < 0 || j.body_b >= body_count ||
        j.body_a == j.body_b) {
      ++dropped;
      continue;
    }
    bool changed = Clamp(j.position, -kMaxCoordinate, kMaxCoordinate);
    changed |= Clamp(j.rotation, -kMaxAngle, kMaxAngle);
    changed |= Clamp(j.linear_lower, -kMaxCoordinate, kMaxCoordinate);
    changed |= Clamp(j.linear_upper, -kMaxCoordinate, kMaxCoordinate);
    changed |= Clamp(j.angular_lower, -kMaxAngle, kMaxAngle);
    changed |= Clamp(j.angular_upper, -kMaxAngle, kMaxAngle);
    changed |= Clamp(j.linear_spring, 0.0f, kMaxSpring);
    changed |= Clamp(j.angular_spring, 0.0f, kMaxSpring);
    // The index is the joint's place in the list as read, which differs from its place in kept
    // once an earlier one was dropped.
    if (changed) fixes.Note("joint", i);
    kept.push_back(j);
  }
  model.joints = std::move(kept);
  std::string line = fixes.Line();
  if (dropped > 0) {
    std::string d = std::to_string(dropped) + " joints between missing or equal bodies were dropped";
    // The prefix is added only when no clamp was noted, since the line from fixes already begins
    // with it; otherwise the two parts are joined by a semicolon.
    line = line.empty() ? "physics: " + d : line + "; " + d;
  }
  if (!line.empty()) AddWarning(model, line);
}

}  // namespace kit
