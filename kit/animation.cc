/*
 * Turns keyframed motion into the matrices that skin a model. A skeleton fixes the bone orders and
 * rest matrices once, and a binding maps a motion's named tracks to that skeleton's bone indices.
 * A pose then blends weighted motion layers into a translation and rotation per bone, adds
 * inherited (append) turns and IK, and composes local and world matrices. The stages must run in
 * order: before physics, optionally the physics results, then after physics, which alone derives
 * the skinning matrices from the world matrices. A world matrix is only right if its parent's was
 * brought up to date first.
 */
#include "kit/animation.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include <glm/gtc/matrix_transform.hpp>
#define GLM_ENABLE_EXPERIMENTAL
#include <glm/gtx/euler_angles.hpp>

namespace kit {

namespace {

const glm::quat kIdentity(1.0f, 0.0f, 0.0f, 0.0f);

// The end value 0 drops out of the sum and the end value 1 leaves s³. With p1 = p2 = s = 0.5 this
// gives 0.1875 + 0.1875 + 0.125 = 0.5.
double Cubic(double p1, double p2, double s) {
  // Bézier from 0 to 1 with inner control values p1 and p2.
  double u = 1.0 - s;
  return 3.0 * u * u * s * p1 + 3.0 * u * s * s * p2 + s * s * s;
}

// q raised to the power t, as a rotation by t times q's angle.
glm::quat Power(const glm::quat& q, float t) {
  // q and -q are the same rotation; taking the one with w ≥ 0 keeps the angle within half a turn.
  // A 270° turn is thus scaled as 90° the other way, and its half is 45° that way, not 135°.
  glm::quat a = q.w < 0.0f ? -q : q;
  float angle = 2.0f * std::acos(std::clamp(a.w, -1.0f, 1.0f));
  glm::vec3 v(a.x, a.y, a.z);
  float len = glm::length(v);
  // Close to no rotation the axis is undefined, and dividing by len would blow up.
  if (len < 1e-7f || angle < 1e-7f) return kIdentity;
  return glm::angleAxis(angle * t, v / len);
}

glm::vec3 PositionOf(const glm::mat4& m) { return glm::vec3(m[3]); }

// The hinge angle (about x, within lower … upper) at which the effector e,
// now at the hinge angle current, lies at distance wanted from the point h;
// e and h in the hinge's frame. Turning by d about x keeps e.x and turns
// (e.y, e.z), so h · e(d) = h.x e.x + P cos d + Q sin d.
float HingeAngleForDistance(const glm::vec3& e, const glm::vec3& h, float wanted, float current,
                            float lower, float upper) {
  // p and q are the P and Q of the formula above; p cos d + q sin d equals r cos(d - phi), which
  // is what makes the equation solvable with one acos.
  const float p = h.y * e.y + h.z * e.z;
  const float q = h.z * e.y - h.y * e.z;
  const float r = std::sqrt(p * p + q * q);
  // r vanishes when e or h lies on the hinge axis. No turn changes their distance then, so the
  // present angle is kept, within the limits.
  if (r < 1e-9f) return std::clamp(current, lower, upper);
  // From |e - h|² = |e|² + |h|² - 2 h · e: k is the value p cos d + q sin d must reach. With e =
  // (0, -1, 0), h = (0, 1, 0) and wanted = √2, k is 0 and r is 1, so phi is half a turn, spread a
  // quarter, and d a quarter turn either way.
  const float k = 0.5f * (glm::dot(e, e) + glm::dot(h, h) - wanted * wanted) - h.x * e.x;
  const float phi = std::atan2(q, p);
  // A distance out of reach puts k / r outside -1 … 1; the clamp then picks the nearest reachable
  // one instead of producing NaN.
  const float spread = std::acos(std::clamp(k / r, -1.0f, 1.0f));
  auto distance_error = [&](float angle) {
    float d = angle - current;
    float dot = h.x * e.x + p * std::cos(d) + q * std::sin(d);
    float dist2 = glm::dot(e, e) + glm::dot(h, h) - 2.0f * dot;
    return std::fabs(std::sqrt(std::max(dist2, 0.0f)) - wanted);
  };
  // The present angle is the first candidate, so the hinge moves only if a solution is really
  // better once the limits have been applied.
  float best = std::clamp(current, lower, upper);
  float best_error = distance_error(best);
  for (float d : {phi + spread, phi - spread}) {
    float angle = current + d;
    // Wrapped to -π … π before clamping, or a valid solution could be cut off: 270° is -90°, which
    // fits limits of -180° … 0°, while the unwrapped value would be clamped to 0°.
    angle = std::remainder(angle, 6.2831853f);
    angle = std::clamp(angle, lower, upper);
    float err = distance_error(angle);
    if (err < best_error - 1e-6f) {
      best = angle;
      best_error = err;
    }
  }
  return best;
}

}  // namespace

// Finds the curve parameter s at which x(s) = t, then returns y(s). Control values are bytes
// scaled by 127, so they must not exceed 127 for x to stay monotonic.
float BezierValue(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2, float t) {
  // Written as a negation so that NaN also ends here.
  if (!(t > 0.0f)) return 0.0f;
  if (t >= 1.0f) return 1.0f;
  if (x1 == y1 && x2 == y2) return t;  // a straight line
  const double px1 = x1 / 127.0, py1 = y1 / 127.0, px2 = x2 / 127.0, py2 = y2 / 127.0;
  // x(s) rises monotonically for control x values in 0 … 1: bisect on s to
  // full precision (where x is flat, a tolerance on x would give a wrong y).
  double lo = 0.0, hi = 1.0;
  // 40 halvings leave an interval of about 1e-12, finer than the float result can show.
  for (int i = 0; i < 40; ++i) {
    double s = 0.5 * (lo + hi);
    if (Cubic(px1, px2, s) < t)
      lo = s;
    else
      hi = s;
  }
  return static_cast<float>(Cubic(py1, py2, 0.5 * (lo + hi)));
}

// Keys must be sorted by frame. Outside their range the first or last key is held, and a track
// without keys gives a default sample.
BoneSample SampleTrack(const BoneTrack& track, float frame) {
  BoneSample out;
  const std::vector<BoneKey>& keys = track.keys;
  if (keys.empty()) return out;
  if (frame <= static_cast<float>(keys.front().frame)) {
    out.translation = keys.front().translation;
    out.rotation = keys.front().rotation;
    return out;
  }
  if (frame >= static_cast<float>(keys.back().frame)) {
    out.translation = keys.back().translation;
    out.rotation = keys.back().rotation;
    return out;
  }
  // The returns above guarantee a key on both sides, so next is neither begin nor end. Since b
  // lies strictly after the frame and a does not, their difference is never zero, even with
  // duplicate keys: for keys 0, 10, 10, 20 at frame 10, a is the second 10 and b is 20.
  auto next = std::upper_bound(keys.begin(), keys.end(), frame,
                               [](float f, const BoneKey& k) { return f < static_cast<float>(k.frame); });
  const BoneKey& b = *next;
  const BoneKey& a = *(next - 1);
  float u = (frame - a.frame) / static_cast<float>(b.frame - a.frame);
  for (int c = 0; c < 3; ++c) {
    // The later key's curves shape the segment leading up to it: one each for x, y and z, and the
    // fourth for the rotation.
    float w = BezierValue(b.curve[c][0], b.curve[c][1], b.curve[c][2], b.curve[c][3], u);
    out.translation[c] = a.translation[c] + (b.translation[c] - a.translation[c]) * w;
  }
  float w = BezierValue(b.curve[3][0], b.curve[3][1], b.curve[3][2], b.curve[3][3], u);
  out.rotation = glm::normalize(glm::slerp(a.rotation, b.rotation, w));
  return out;
}

// Same key search and same sorting rule as SampleTrack, but linear between keys: weights 0.2 at
// frame 10 and 0.6 at frame 20 give 0.4 at frame 15.
float SampleMorphTrack(const MorphTrack& track, float frame) {
  const std::vector<MorphKey>& keys = track.keys;
  if (keys.empty()) return 0.0f;
  if (frame <= static_cast<float>(keys.front().frame)) return keys.front().weight;
  if (frame >= static_cast<float>(keys.back().frame)) return keys.back().weight;
  auto next = std::upper_bound(keys.begin(), keys.end(), frame,
                               [](float f, const MorphKey& k) { return f < static_cast<float>(k.frame); });
  const MorphKey& b = *next;
  const MorphKey& a = *(next - 1);
  const float u = (frame - a.frame) / static_cast<float>(b.frame - a.frame);
  return a.weight + (b.weight - a.weight) * u;
}

// The frame of the last key, not a number of frames: keys at 0 and 30 give 30. A motion without
// keys gives 0.
float MotionData::FrameCount() const {
  uint32_t last = 0;
  for (const BoneTrack& t : tracks)
    if (!t.keys.empty()) last = std::max(last, t.keys.back().frame);
  for (const MorphTrack& t : morph_tracks)
    if (!t.keys.empty()) last = std::max(last, t.keys.back().frame);
  return static_cast<float>(last);
}

Skeleton::Skeleton(std::shared_ptr<const ModelData> data) : data_(std::move(data)) {
  const std::vector<Bone>& bones = data_->bones;
  const size_t n = bones.size();
  children_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    // emplace keeps the existing entry, so of several bones with one name the first is found.
    by_name_.emplace(bones[i].name, static_cast<int32_t>(i));
    if (bones[i].parent >= 0) children_[bones[i].parent].push_back(static_cast<int32_t>(i));
  }
  // Parent-first order by walking down from the roots (parsers rule out cycles).
  parent_first_.reserve(n);
  // Roots and children are pushed in reverse, so they are popped in ascending index and each bone
  // is listed after its parent.
  std::vector<int32_t> stack;
  for (size_t i = n; i-- > 0;)
    if (bones[i].parent < 0) stack.push_back(static_cast<int32_t>(i));
  while (!stack.empty()) {
    int32_t b = stack.back();
    stack.pop_back();
    parent_first_.push_back(b);
    for (auto it = children_[b].rbegin(); it != children_[b].rend(); ++it) stack.push_back(*it);
  }
  rest_world_.assign(n, glm::mat4(1.0f));
  for (int32_t b : parent_first_) {
    int32_t p = bones[b].parent;
    rest_world_[b] = p >= 0 ? rest_world_[p] * bones[b].rest_local : bones[b].rest_local;
  }
  inverse_bind_.resize(n);
  for (size_t i = 0; i < n; ++i) inverse_bind_[i] = glm::inverse(rest_world_[i]);
  order_.resize(n);
  for (size_t i = 0; i < n; ++i) order_[i] = static_cast<int32_t>(i);
  // Bones before physics come first, then lower layers; the stable sort leaves equals in bone
  // order. EvaluateBeforePhysics relies on this when it stops at the first after-physics bone.
  std::stable_sort(order_.begin(), order_.end(), [&](int32_t a, int32_t b) {
    if (bones[a].after_physics != bones[b].after_physics) return !bones[a].after_physics;
    return bones[a].layer < bones[b].layer;
  });
}

int32_t Skeleton::FindBone(const std::string& name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? -1 : it->second;
}

// Stores pointers into the motion's own tracks, which motion_ keeps alive. Tracks that are empty
// or name an unknown bone or morph are dropped. If several tracks name one bone the last wins,
// whereas morph tracks are all kept.
MotionBinding::MotionBinding(const Skeleton& skeleton, std::shared_ptr<const MotionData> motion)
    : motion_(std::move(motion)), tracks_(skeleton.BoneCount(), nullptr) {
  for (const BoneTrack& t : motion_->tracks) {
    int32_t b = skeleton.FindBone(t.bone_name);
    if (b >= 0 && !t.keys.empty()) tracks_[b] = &t;
  }
  const ModelData& model = skeleton.Data();
  for (const MorphTrack& t : motion_->morph_tracks) {
    const int32_t m = model.FindMorph(t.morph_name);
    if (m >= 0 && !t.keys.empty()) morph_tracks_.emplace_back(m, &t);
  }
  frame_count_ = motion_->FrameCount();
}

Pose::Pose(std::shared_ptr<const Skeleton> skeleton) : skeleton_(std::move(skeleton)) {
  size_t n = skeleton_->BoneCount();
  translation_.resize(n);
  rotation_.resize(n);
  ik_rotation_.resize(n);
  append_translation_.resize(n);
  append_rotation_.resize(n);
  local_.resize(n);
  world_.resize(n);
  skinning_.resize(n);
  physics_driven_.resize(n);
  Reset();
}

// Puts every bone in its rest pose; the skinning matrices are then identity, as rest world times
// inverse bind would give.
void Pose::Reset() {
  const std::vector<Bone>& bones = skeleton_->Data().bones;
  std::fill(translation_.begin(), translation_.end(), glm::vec3(0.0f));
  std::fill(rotation_.begin(), rotation_.end(), kIdentity);
  std::fill(ik_rotation_.begin(), ik_rotation_.end(), kIdentity);
  std::fill(append_translation_.begin(), append_translation_.end(), glm::vec3(0.0f));
  std::fill(append_rotation_.begin(), append_rotation_.end(), kIdentity);
  for (size_t i = 0; i < bones.size(); ++i) local_[i] = bones[i].rest_local;
  world_ = skeleton_->RestWorld();
  std::fill(physics_driven_.begin(), physics_driven_.end(), uint8_t{0});
  std::fill(skinning_.begin(), skinning_.end(), glm::mat4(1.0f));
}

// Applied to a vector from right to left: inherited turn, motion, then IK. SolveIk inverts this
// product, so both must keep the same order.
glm::quat Pose::Rotation(int32_t b) const {
  return ik_rotation_[b] * rotation_[b] * append_rotation_[b];
}

// The translation comes before the rotation in the product, so a bone's own turn does not swing
// its offset. A physics-driven bone keeps the local matrix ApplyPhysics derived.
void Pose::UpdateLocal(int32_t b) {
  if (physics_driven_[b]) return;
  const Bone& bone = skeleton_->Data().bones[b];
  glm::mat4 m = glm::translate(bone.rest_local, translation_[b] + append_translation_[b]);
  local_[b] = m * glm::mat4_cast(Rotation(b));
}

void Pose::UpdateWorld(int32_t b) {
  if (physics_driven_[b]) return;  // its body placed it
  int32_t p = skeleton_->Data().bones[b].parent;
  world_[b] = p >= 0 ? world_[p] * local_[b] : local_[b];
}

// Only b's local matrix has changed; its descendants just need recomposing, each after its parent,
// as children are pushed once the parent is done.
void Pose::UpdateSubtree(int32_t b) {
  UpdateLocal(b);
  UpdateWorld(b);
  // Iterative walk: a deep chain must not exhaust the stack.
  std::vector<int32_t> stack(skeleton_->Children()[b].begin(), skeleton_->Children()[b].end());
  while (!stack.empty()) {
    int32_t c = stack.back();
    stack.pop_back();
    UpdateWorld(c);
    const std::vector<int32_t>& kids = skeleton_->Children()[c];
    stack.insert(stack.end(), kids.begin(), kids.end());
  }
}

// Gives b a share of its append parent's movement: at ratio 0.5 a 60° turn becomes 30°, and a
// negative ratio turns the other way. With append_local only the parent's own motion counts;
// otherwise its IK turn and what it inherited itself count too, so that parent should be evaluated
// first.
void Pose::ApplyAppend(int32_t b) {
  const Bone& bone = skeleton_->Data().bones[b];
  if (bone.append_parent < 0) return;
  int32_t a = bone.append_parent;
  if (bone.append_rotate) {
    glm::quat source = bone.append_local ? rotation_[a] : Rotation(a);
    append_rotation_[b] = Power(source, bone.append_ratio);
  }
  if (bone.append_translate) {
    glm::vec3 source = translation_[a];
    if (!bone.append_local) source += append_translation_[a];
    append_translation_[b] = source * bone.append_ratio;
  }
}

void Pose::EvaluateBeforePhysics(std::span<const PoseLayer> layers,
                                 const std::vector<BoneSample>* bone_morphs) {
  const std::vector<Bone>& bones = skeleton_->Data().bones;
  const size_t n = bones.size();
  // Negative weights count as 0. Weights 0.5 and 0.3 leave 0.2 for the rest pose; two weights of 1
  // sum to 2, and each layer gets half.
  float total = 0.0f;
  for (const PoseLayer& l : layers)
    if (l.motion) total += std::max(l.weight, 0.0f);
  // Below a total of 1 the rest pose takes the remaining weight.
  const float divisor = std::max(total, 1.0f);

  for (size_t i = 0; i < n; ++i) {
    glm::vec3 t(0.0f);
    glm::quat q(0.0f, 0.0f, 0.0f, 0.0f);
    bool any = false;
    for (const PoseLayer& l : layers) {
      float w = std::max(l.weight, 0.0f);
      if (w == 0.0f || !l.motion) continue;
      const BoneTrack* track = l.motion->TrackFor(static_cast<int32_t>(i));
      BoneSample s;
      // A bone the motion has no track for still adds a default sample at the layer's weight, so
      // the weights add up to total for every bone.
      if (track) s = SampleTrack(*track, l.frame);
      t += s.translation * w;
      // Keep every quaternion in the hemisphere of the first for a short mix.
      if (any && glm::dot(q, s.rotation) < 0.0f) s.rotation = -s.rotation;
      q += s.rotation * w;
      any = true;
    }
    float rest = divisor - total;  // weight of the rest pose
    if (rest > 0.0f) {
      if (any && glm::dot(q, kIdentity) < 0.0f) q += -kIdentity * rest;
      else q += kIdentity * rest;
    }
    // The translation is a weighted mean. The quaternion sum only needs normalizing, and where
    // opposing rotations cancel out there is no direction left, so identity stands in.
    translation_[i] = t / divisor;
    float len = glm::length(q);
    rotation_[i] = len > 1e-6f ? q / len : kIdentity;
    // Bone morphs come on top of the blend, unaffected by layer weights. The list may be shorter
    // than the skeleton.
    if (bone_morphs && i < bone_morphs->size()) {
      translation_[i] += (*bone_morphs)[i].translation;
      rotation_[i] = glm::normalize(rotation_[i] * (*bone_morphs)[i].rotation);
    }
    // IK and append turns are built anew each time. The physics flag must be cleared here, or
    // UpdateLocal and UpdateWorld would skip the bone and keep its old matrices.
    ik_rotation_[i] = kIdentity;
    physics_driven_[i] = 0;
    append_translation_[i] = glm::vec3(0.0f);
    append_rotation_[i] = kIdentity;
  }

  // Motion alone, parents first, so that IK starts from a whole pose.
  for (int32_t b : skeleton_->ParentFirst()) {
    UpdateLocal(b);
    UpdateWorld(b);
  }
  // Then in transform order with append bones and IK, up to the bones that
  // come after physics. PMD solves its IK chains after all bones have moved,
  // in bone order.
  const bool ik_last = skeleton_->Data().format == ModelFormat::kPmd;
  for (int32_t b : skeleton_->Order()) {
    if (bones[b].after_physics) break;
    ApplyAppend(b);
    UpdateLocal(b);
    UpdateWorld(b);
    if (bones[b].is_ik && !ik_last) SolveIk(b);
  }
  if (ik_last)
    for (size_t b = 0; b < n; ++b)
      if (bones[b].is_ik) SolveIk(static_cast<int32_t>(b));
  // Transform order may visit a child before its parent, for example a child on layer 0 under a
  // parent on layer 1. The child's world matrix then used the parent's earlier one, so all are
  // recomposed from the finished local matrices.
  for (int32_t b : skeleton_->ParentFirst()) UpdateWorld(b);
}

// Replaces the world matrices of simulated bones, starting from the pose EvaluateBeforePhysics
// left. Entries with an invalid bone index are ignored, and the last entry for a bone wins.
void Pose::ApplyPhysics(std::span<const PhysicsBone> driven) {
  const std::vector<Bone>& bones = skeleton_->Data().bones;
  std::vector<const PhysicsBone*> by_bone(bones.size(), nullptr);
  for (const PhysicsBone& p : driven)
    if (p.bone >= 0 && static_cast<size_t>(p.bone) < bones.size()) by_bone[p.bone] = &p;
  // Parents first: a bone that keeps its position takes it from a parent
  // that physics may have moved just before.
  for (int32_t b : skeleton_->ParentFirst()) {
    // Clearing the flag first lets UpdateWorld recompute the bone from its parent, so undriven
    // bones follow a simulated parent and keep_position finds an up-to-date position.
    physics_driven_[b] = 0;
    UpdateWorld(b);
    const PhysicsBone* p = by_bone[b];
    if (!p) continue;
    glm::mat4 world = p->world;
    if (p->keep_position) world[3] = world_[b][3];
    world_[b] = world;
    const int32_t parent = bones[b].parent;
    // Derived back from the world matrix so that parent world times local still holds.
    local_[b] = parent >= 0 ? glm::inverse(world_[parent]) * world : world;
    // Append bones after physics take the simulated turn as this bone's own.
    rotation_[b] = glm::normalize(glm::quat_cast(glm::inverse(glm::mat3(bones[b].rest_local)) *
                                                 glm::mat3(local_[b])));
    // rotation_ now holds the whole turn; leaving these in place would count IK and append twice
    // in Rotation.
    ik_rotation_[b] = kIdentity;
    append_rotation_[b] = kIdentity;
    physics_driven_[b] = 1;
  }
}

// Needed even without physics, since skinning_ is computed here. Driven bones keep their matrices,
// because the update methods return early for them.
void Pose::EvaluateAfterPhysics() {
  const std::vector<Bone>& bones = skeleton_->Data().bones;
  const size_t n = bones.size();
  bool any_after = false;
  for (int32_t b : skeleton_->Order()) {
    if (!bones[b].after_physics) continue;
    any_after = true;
    ApplyAppend(b);
    UpdateLocal(b);
    UpdateWorld(b);
    if (bones[b].is_ik) SolveIk(b);
  }
  if (any_after)
    for (int32_t b : skeleton_->ParentFirst()) UpdateWorld(b);
  const std::vector<glm::mat4>& inverse_bind = skeleton_->InverseBind();
  // The inverse bind matrix takes a vertex from the rest pose into the bone's space, and the world
  // matrix takes it to the posed place. A bone moved from height 10 to 12 without turning thus
  // shifts its vertices by 2.
  for (size_t i = 0; i < n; ++i) skinning_[i] = world_[i] * inverse_bind[i];
}

void Pose::Evaluate(std::span<const PoseLayer> layers, const std::vector<BoneSample>* bone_morphs) {
  EvaluateBeforePhysics(layers, bone_morphs);
  EvaluateAfterPhysics();
}

// Cyclic coordinate descent: link by link, turns the chain so that its target bone approaches the
// position of ik_bone. The turns collect in ik_rotation_, which carries over from one iteration to
// the next.
void Pose::SolveIk(int32_t ik_bone) {
  const std::vector<Bone>& bones = skeleton_->Data().bones;
  const IkChain& chain = bones[ik_bone].ik;
  if (chain.target < 0 || chain.links.empty()) return;
  const glm::vec3 goal = PositionOf(world_[ik_bone]);
  // Without a positive limit a step may be up to half a turn, the most acos can return.
  const float step_limit = chain.limit_angle > 0.0f ? chain.limit_angle : 3.14159265f;

  for (int iteration = 0; iteration < chain.loop_count; ++iteration) {
    for (const IkLink& link : chain.links) {
      int32_t j = link.bone;
      // Turning the target bone about its own origin would not move that origin.
      if (j == chain.target) continue;
      // Read again for each link, because the link before has just moved it.
      glm::vec3 effector = PositionOf(world_[chain.target]);
      if (glm::distance(effector, goal) < 1e-5f) return;
      // The frame in which the link's rotation applies: its parent's world
      // times its rest offset (and motion translation).
      int32_t p = bones[j].parent;
      glm::mat4 frame = glm::translate(bones[j].rest_local, translation_[j] + append_translation_[j]);
      if (p >= 0) frame = world_[p] * frame;
      glm::mat4 to_frame = glm::inverse(frame);
      glm::vec3 e = glm::vec3(to_frame * glm::vec4(effector, 1.0f));
      glm::vec3 t = glm::vec3(to_frame * glm::vec4(goal, 1.0f));
      glm::quat current = Rotation(j);
      glm::quat wanted = current;

      bool x_only = link.has_limit && link.lower.y == 0.0f && link.upper.y == 0.0f &&
                    link.lower.z == 0.0f && link.upper.z == 0.0f;
      if (x_only) {
        // A hinge about x (knees).
        float current_angle = 2.0f * std::atan2(current.x, current.w);
        // For a turn about x the quaternion holds sin and cos of half the angle, so the doubled
        // atan2 spans ±360°. It is brought back to ±180° to be comparable with the limits: 300°
        // becomes -60°.
        if (current_angle > 3.14159265f) current_angle -= 6.2831853f;
        if (current_angle < -3.14159265f) current_angle += 6.2831853f;
        float angle;
        // The pointer test makes sure a next link exists before it is read. step_limit does not
        // apply in this branch, as the angle is set in one go.
        if (&link + 1 < chain.links.data() + chain.links.size() && (&link + 1)->bone == p && p >= 0) {
          // The next link is the hinge's parent (thigh above knee): plain CCD
          // creeps towards a nearly straight leg over hundreds of steps, so
          // set the hinge at once to the angle that gives the effector the
          // target's distance from the parent; the parent then aims it.
          angle = HingeAngleForDistance(e, glm::vec3(to_frame * glm::vec4(PositionOf(world_[p]), 1.0f)),
                                        glm::distance(goal, PositionOf(world_[p])), current_angle,
                                        link.lower.x, link.upper.x);
        } else {
          // The signed angle in the y-z plane.
          glm::vec2 ep(e.y, e.z), tp(t.y, t.z);
          // Cross and dot product give the signed angle from effector to goal, positive from y
          // towards z like a turn about x: (1, 0) to (0, 1) is +90°. It stays 0 if either point
          // lies on the axis and has no direction.
          float delta = 0.0f;
          if (glm::length(ep) > 1e-6f && glm::length(tp) > 1e-6f)
            delta = std::atan2(ep.x * tp.y - ep.y * tp.x, glm::dot(ep, tp));
          delta = std::clamp(delta, -step_limit, step_limit);
          angle = std::clamp(current_angle + delta, link.lower.x, link.upper.x);
        }
        wanted = glm::angleAxis(angle, glm::vec3(1.0f, 0.0f, 0.0f));
      } else {
        float le = glm::length(e), lt = glm::length(t);
        // A point at the joint itself has no direction to aim along, so the link is left as it is.
        if (le < 1e-6f || lt < 1e-6f) continue;
        glm::vec3 en = e / le, tn = t / lt;
        float c = std::clamp(glm::dot(en, tn), -1.0f, 1.0f);
        float angle = std::min(std::acos(c), step_limit);
        glm::vec3 axis = glm::cross(en, tn);
        // Parallel or exactly opposite directions give no usable axis, and normalizing it would
        // divide by zero.
        if (angle < 1e-6f || glm::length(axis) < 1e-7f) continue;
        // e and t are measured in the frame outside the link's rotation, so the correction is
        // multiplied on the left.
        wanted = glm::normalize(glm::angleAxis(angle, glm::normalize(axis)) * current);
        if (link.has_limit) {
          float x, y, z;
          // The limits are x, y, z Euler angles; taking apart and rebuilding must use the same
          // order, or the clamped angles would describe another rotation.
          glm::extractEulerAngleXYZ(glm::mat4_cast(wanted), x, y, z);
          x = std::clamp(x, link.lower.x, link.upper.x);
          y = std::clamp(y, link.lower.y, link.upper.y);
          z = std::clamp(z, link.lower.z, link.upper.z);
          wanted = glm::quat_cast(glm::eulerAngleXYZ(x, y, z));
        }
      }
      // Solves wanted = IK · motion · append for the IK part: with 20° from motion and 50° wanted
      // about the same axis, IK adds 30°.
      ik_rotation_[j] = wanted * glm::inverse(rotation_[j] * append_rotation_[j]);
      // Refreshes everything below the link, including the target bone, so that the next link aims
      // from the new position.
      UpdateSubtree(j);
    }
  }
}

// An index out of range, such as the -1 of a failed FindBone, gives identity; BonePosition
// likewise returns the origin.
glm::mat4 Pose::Local(int32_t bone) const {
  if (bone < 0 || static_cast<size_t>(bone) >= local_.size()) return glm::mat4(1.0f);
  return local_[bone];
}

glm::vec3 Pose::BonePosition(int32_t bone) const {
  if (bone < 0 || static_cast<size_t>(bone) >= world_.size()) return glm::vec3(0.0f);
  return PositionOf(world_[bone]);
}

}  // namespace kit
