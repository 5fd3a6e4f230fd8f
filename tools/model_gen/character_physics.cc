// Hair and skirt physics of the default character (see character_physics.h).
// Groups: 0 the torso, 1 the hair, 2 the skirt, 3 the legs, 4 bodies that
// only anchor joints. Hair bumps into the torso, the skirt into the legs.
#include "tools/model_gen/character_physics.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <set>

namespace model_gen {

namespace {

constexpr float kPi = 3.14159265f;
// The back-hair lathe runs from y 30.2 (z 1.5) down to y 19 (z 2.6).
constexpr float kHairTop = 30.2f, kHairBottom = 19.0f;
// Bone heads from the top down, one per hair bone. The last bone's stretch ends at kHairBottom.
constexpr float kHairHeads[] = {27.6f, 25.4f, 23.2f, 21.0f};
constexpr int kHairBones = 4;
// The skirt lathe runs from y 16.9 down to 11.6.
constexpr float kSkirtTop = 16.9f, kSkirtBottom = 11.6f;
// The first height is also the lower edge of the waistband, above which AddSkirtBones leaves the
// weights alone.
constexpr float kRingHeads[] = {16.0f, 14.2f};
constexpr int kColumns = 16;

// Turns a height into the lathe's parameter, 0 at the top and 1 at the end: y 27.6 gives 2.6 /
// 11.2, about 0.23.
float HairT(float y) { return (kHairTop - y) / (kHairTop - kHairBottom); }
Vec3 HairPoint(float y) { return {0.0f, y, 1.5f + 1.1f * HairT(y)}; }

// The flare slows towards the hem: the radius is 2.05 at the top, about 3.11 at y 14.2 and 3.81 at
// the bottom.
float SkirtRadius(float y) {
  const float t = (kSkirtTop - y) / (kSkirtTop - kSkirtBottom);
  return 2.05f + 2.2f * t * (1.1f - 0.3f * t);
}
// The lathe's cross-section is 1.1 wide in x and 0.95 deep in z.
Vec3 SkirtPoint(float y, float angle, float outward = 0.0f) {
  // Angle 0 faces +z and grows towards +x. AddSkirtBones inverts this mapping, so the two must
  // change together.
  const float r = SkirtRadius(y) + outward;
  return {1.1f * r * std::sin(angle), y, 0.95f * r * std::cos(angle)};
}
float ColumnAngle(int k) { return 2.0f * kPi * k / kColumns; }

std::string HairName(int k) { return "後髪" + std::to_string(k + 1); }
// Level 0, column 3 gives "スカート03_1". Bones and bodies share these names, and AddBody finds the
// bone by them.
std::string SkirtName(int level, int k) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "スカート%02d_%d", k, level + 1);
  return buf;
}

int AddBone(GenModel& m, const std::string& name, const std::string& english, Vec3 at, int parent) {
  GenBone b;
  b.name = name;
  b.english = english;
  b.position = at;
  b.parent = parent;
  m.bones.push_back(b);
  return static_cast<int>(m.bones.size() - 1);
}

Vec3 Mid(Vec3 a, Vec3 b) { return Mul(Add(a, b), 0.5f); }

// Looks the bone up by name, so the bone must already be in the model. Mode 0 bodies get no
// damping because their bones move them; the simulated ones are damped so that the swinging dies
// down.
int AddBody(GenModel& m, const std::string& bone, uint8_t shape, Vec3 size, Vec3 at, uint8_t group,
            uint16_t mask, uint8_t mode, float mass) {
  GenRigidBody b;
  b.name = bone;
  b.bone = m.FindBone(bone);
  b.group = group;
  b.mask = mask;
  b.shape = shape;
  b.size = size;
  b.position = at;
  b.mode = mode;
  b.mass = mass;
  b.linear_damping = mode == 0 ? 0.0f : 0.6f;
  b.angular_damping = mode == 0 ? 0.0f : 0.8f;
  m.rigid_bodies.push_back(b);
  return static_cast<int>(m.rigid_bodies.size() - 1);
}

// The limits are symmetric about the rest pose. With stretch 0 the lower and upper linear limits
// coincide, so the bodies can turn but not drift apart. The joint takes its name from body b.
void AddJoint(GenModel& m, int a, int b, Vec3 at, Vec3 swing, float spring, float stretch = 0.0f) {
  GenJoint j;
  j.name = "J_" + m.rigid_bodies[b].name;
  j.body_a = a;
  j.body_b = b;
  j.position = at;
  j.linear_lower = {-stretch, -stretch, -stretch};
  j.linear_upper = {stretch, stretch, stretch};
  j.angular_lower = Mul(swing, -1.0f);
  j.angular_upper = swing;
  j.angular_spring = {spring, spring, spring};
  if (stretch > 0.0f) j.linear_spring = {20.0f, 20.0f, 20.0f};
  m.joints.push_back(j);
}

}  // namespace

// Each bone is the parent of the next and has its tail pointed at it; the last keeps tail -1. The
// returned order, top first, is what HairWeights relies on.
std::vector<int> AddHairBones(GenModel& m, int head) {
  std::vector<int> chain;
  int parent = head;
  for (int k = 0; k < kHairBones; ++k) {
    parent = AddBone(m, HairName(k), "back hair" + std::to_string(k + 1), HairPoint(kHairHeads[k]), parent);
    if (!chain.empty()) m.bones[chain.back()].tail = parent;
    chain.push_back(parent);
  }
  return chain;
}

// The chain is captured by value, so the function may outlive the caller's vector. The last bone
// head passed on the way down wins: y 24 has t about 0.55, past the second head (0.43) but not the
// third (0.63), so it follows chain[1]. Above the first head the hair stays on the head bone.
std::function<RingWeights(float)> HairWeights(const std::vector<int>& chain, int head) {
  return [chain, head](float t) {
    int bone = head;
    for (int k = 0; k < kHairBones; ++k)
      if (t >= HairT(kHairHeads[k])) bone = chain[k];
    return RingWeights{bone, bone, 1.0f};
  };
}

void AddSkirtBones(GenModel& m, int lower, int skirt_material) {
  int columns[2][kColumns];
  for (int level = 0; level < 2; ++level)
    for (int k = 0; k < kColumns; ++k) {
      // The upper ring is complete before the lower one starts, so each lower bone finds its
      // parent in the same column.
      const int parent = level == 0 ? lower : columns[0][k];
      columns[level][k] = AddBone(m, SkirtName(level, k), "skirt" + std::to_string(k) + "_" + std::to_string(level + 1),
                                  SkirtPoint(kRingHeads[level], ColumnAngle(k)), parent);
      if (level == 1) m.bones[columns[0][k]].tail = columns[1][k];
    }
  // The skirt material's faces, and so its vertices, follow those before it.
  size_t first = 0;
  for (int i = 0; i < skirt_material; ++i) first += m.materials[i].index_count;
  std::set<uint32_t> done;
  for (size_t i = first; i < first + m.materials[skirt_material].index_count; ++i) {
    // Faces share vertices; the set lets each one through once.
    if (!done.insert(m.indices[i]).second) continue;
    GenVertex& v = m.vertices[m.indices[i]];
    const float y = v.position[1];
    if (y > kRingHeads[0]) continue;  // the waistband stays on the hips
    // Heights above 14.2 and up to 16.0 follow the upper ring, the rest the lower.
    const int level = y > kRingHeads[1] ? 0 : 1;
    // Dividing by 1.1 and 0.95 undoes the oval cross-section, so the result is the angle
    // SkirtPoint was given and not the slightly different one seen from the axis.
    float angle = std::atan2(v.position[0] / 1.1f, v.position[2] / 0.95f);
    if (angle < 0.0f) angle += 2.0f * kPi;
    // Position round the ring in columns. An angle of 0.5 gives f about 1.27: column 1 gets about
    // 0.73 and column 2 the other 0.27. Past column 15 the blend wraps to column 0, and the modulo
    // also catches an f that rounds up to 16.
    const float f = angle / (2.0f * kPi) * kColumns;
    const int k0 = static_cast<int>(f) % kColumns;
    v.bone0 = columns[level][k0];
    v.bone1 = columns[level][(k0 + 1) % kColumns];
    v.weight0 = 1.0f - (f - std::floor(f));
    // Weights the formats would round to one bone go to that bone alone.
    if (v.weight0 > 0.995f) v.bone1 = v.bone0;
    if (v.weight0 < 0.005f) v.bone0 = v.bone1;
    // Covers both cases above, so a vertex on one bone carries its full weight.
    if (v.bone0 == v.bone1) v.weight0 = 1.0f;
  }
}

// Run this after AddHairBones and AddSkirtBones, because the bodies look their bones up by name.
// Bodies must also exist before the joints that refer to them by index.
void AddCharacterPhysics(GenModel& m) {
  // One bit per group, for use in the masks. Colliding pairs name each other: the torso's mask
  // holds the hair and the hair's the torso, likewise legs and skirt. The head and hips have mask
  // 0 and serve as anchors only.
  const uint16_t torso = 1 << 0, hair = 1 << 1, skirt = 1 << 2, legs = 1 << 3;
  // Body parts moved by their bones.
  const int head = AddBody(m, "頭", 0, {2.4f, 0, 0}, {0, 28.4f, -0.1f}, 4, 0, 0, 1.0f);
  AddBody(m, "上半身2", 2, {1.6f, 3.0f, 0}, {0, 21.5f, 0.1f}, 0, hair, 0, 1.0f);
  AddBody(m, "上半身", 2, {1.6f, 1.5f, 0}, {0, 17.8f, 0}, 0, hair, 0, 1.0f);
  const int hips = AddBody(m, "下半身", 0, {2.0f, 0, 0}, {0, 14.9f, 0}, 4, 0, 0, 1.0f);
  for (const char* side : {"左", "右"}) {
    // The character's left is +x.
    const float x = std::string(side) == "左" ? 1.65f : -1.65f;
    AddBody(m, std::string(side) + "足", 2, {1.0f, 4.0f, 0}, {x, 11.5f, -0.12f}, 3, skirt, 0, 1.0f);
    AddBody(m, std::string(side) + "ひざ", 2, {0.8f, 4.0f, 0}, {x, 5.0f, 0.05f}, 3, skirt, 0, 1.0f);
  }
  // The hair chain, hanging from the head.
  int above = head;
  // Each capsule sits midway along its bone's stretch, while its joint sits at the bone's head, so
  // a lock pivots where the bone does. The first body centres on y 26.5, the last, between 21.0
  // and 19.0, on y 20.
  for (int k = 0; k < kHairBones; ++k) {
    const float bottom = k + 1 < kHairBones ? kHairHeads[k + 1] : kHairBottom;
    const int body = AddBody(m, HairName(k), 2, {0.6f, 1.2f, 0}, Mid(HairPoint(kHairHeads[k]), HairPoint(bottom)), 1,
                             torso, 1, 0.4f);
    AddJoint(m, above, body, HairPoint(kHairHeads[k]), {0.5f, 0.2f, 0.4f}, 20.0f);
    above = body;
  }
  // The skirt: two rings of columns from the hips, the lower ring tied round.
  int ring[2][kColumns];
  for (int level = 0; level < 2; ++level)
    for (int k = 0; k < kColumns; ++k) {
      // The body centres come out at y 15.1 for the upper ring and 12.9 for the lower, pushed 0.1
      // out from the cloth.
      const float top = kRingHeads[level], bottom = level == 0 ? kRingHeads[1] : kSkirtBottom;
      const Vec3 at = SkirtPoint(0.5f * (top + bottom), ColumnAngle(k), 0.1f);
      ring[level][k] = AddBody(m, SkirtName(level, k), 0, {level == 0 ? 0.5f : 0.55f, 0, 0}, at, 2, legs, 1, 0.3f);
      // Upper bodies hang from the hips, lower ones from the upper body of their column, which the
      // first pass has already filled in.
      AddJoint(m, level == 0 ? hips : ring[0][k], ring[level][k], SkirtPoint(top, ColumnAngle(k)), {0.6f, 0.1f, 0.6f},
               30.0f);
    }
  // Ties neighbours together, the last column back to the first, so that a leg pushing one column
  // drags the next along. The stretch of 0.4 lets the gaps open and close a little, with a spring
  // pulling them back.
  for (int k = 0; k < kColumns; ++k) {
    const int a = ring[1][k], b = ring[1][(k + 1) % kColumns];
    const Vec3 at = Mid(m.rigid_bodies[a].position, m.rigid_bodies[b].position);
    AddJoint(m, a, b, at, {0.6f, 0.6f, 0.6f}, 10.0f, 0.4f);
    // AddJoint named this after body b, the same name as the joint that body hangs from. The R
    // suffix and the column's own number keep the names distinct.
    m.joints.back().name = "J_" + SkirtName(1, k) + "R";
  }
}

// The order of creation matters, as WritePhysicsFixtures damages entries by index. Bodies are head
// 0, hips 1, hair 2 to 4 and skirt 5 to 10; joints are hair 0 to 2, hanging skirt 3 to 8 and ring
// ties 9 to 14.
GenModel BuildPhysicsFixture() {
  GenModel m;
  m.name = "物理テスト";
  m.english_name = "physics test";
  m.comment = "hair chain and skirt ring";
  GenMaterial mat;
  mat.name = "材質";
  m.materials.push_back(mat);
  const int center = AddBone(m, "センター", "center", {0, 10, 0}, -1);
  const int head = AddBone(m, "頭", "head", {0, 18, 0}, center);
  const int lower = AddBone(m, "下半身", "lower body", {0, 10, 0}, center);
  int parent = head;
  std::vector<int> hair;
  // The assignment inside the call makes each new bone the parent of the next, at y 17, 15 and 13.
  for (int k = 0; k < 3; ++k) hair.push_back(parent = AddBone(m, HairName(k), "hair", {0, 17.0f - 2 * k, 1}, parent));
  std::vector<int> skirt;
  for (int k = 0; k < 6; ++k) {
    const float a = 2.0f * kPi * k / 6;
    skirt.push_back(AddBone(m, SkirtName(0, k), "skirt", {2 * std::sin(a), 9, 2 * std::cos(a)}, lower));
  }
  // One triangle per bone, so every bone skins something.
  for (size_t b = 0; b < m.bones.size(); ++b) {
    const Vec3 p = m.bones[b].position;
    for (Vec3 d : {Vec3{0, 0, 0}, Vec3{0.5f, -1, 0}, Vec3{-0.5f, -1, 0}}) {
      GenVertex v;
      v.position = Add(p, d);
      v.normal = {0, 0, -1};
      v.bone0 = v.bone1 = static_cast<int>(b);
      m.indices.push_back(static_cast<uint32_t>(m.vertices.size()));
      m.vertices.push_back(v);
    }
  }
  // Twelve bones with one triangle each make 36 indices, all in the single material.
  m.materials[0].index_count = static_cast<int>(m.indices.size());
  const int head_body = AddBody(m, "頭", 0, {1.5f, 0, 0}, {0, 19, 0}, 0, 0, 0, 1.0f);
  const int hips = AddBody(m, "下半身", 0, {1.5f, 0, 0}, {0, 10, 0}, 0, 0, 0, 1.0f);
  int above = head_body;
  for (int k = 0; k < 3; ++k) {
    // Centred one unit below its bone's head, where the joint is placed.
    const int body = AddBody(m, HairName(k), 2, {0.4f, 1.0f, 0}, {0, 16.0f - 2 * k, 1}, 1, 1 << 0, 1, 0.5f);
    AddJoint(m, above, body, m.bones[hair[k]].position, {0.5f, 0.2f, 0.4f}, 10.0f);
    above = body;
  }
  std::vector<int> ring;
  for (int k = 0; k < 6; ++k) {
    const float a = 2.0f * kPi * k / 6;
    // The bodies sit lower and further out than their bones, radius 2.4 against 2.
    ring.push_back(AddBody(m, SkirtName(0, k), 0, {0.5f, 0, 0}, {2.4f * std::sin(a), 8, 2.4f * std::cos(a)}, 2, 0, 1,
                           0.3f));
    AddJoint(m, hips, ring.back(), m.bones[skirt[k]].position, {0.6f, 0.1f, 0.6f}, 30.0f);
  }
  for (int k = 0; k < 6; ++k) {
    const int a = ring[k], b = ring[(k + 1) % 6];
    AddJoint(m, a, b, Mid(m.rigid_bodies[a].position, m.rigid_bodies[b].position), {0.6f, 0.6f, 0.6f}, 10.0f, 0.4f);
    m.joints.back().name = "J_" + SkirtName(0, k) + "R";
  }
  return m;
}

bool WritePhysicsFixtures(const std::string& dir) {
  namespace fs = std::filesystem;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const GenModel good = BuildPhysicsFixture();
  GenModel with_nan = good;
  // Hits the second hair body and, below, the joint that holds it. The damage goes into copies, so
  // the good model stays intact for the other files.
  with_nan.rigid_bodies[3].size = {nan, 0, -1};
  with_nan.rigid_bodies[3].mass = nan;
  with_nan.joints[1].angular_upper = {nan, nan, nan};
  GenModel missing = good;
  // The fixture has 11 bodies, so index 120 points past the end. The next line covers another bad
  // case, a joint whose two ends are the same body.
  missing.joints[0].body_b = 120;
  missing.joints[2].body_a = missing.joints[2].body_b;
  bool ok = true;
  // A failed write is noted in ok and the remaining files are still attempted.
  auto put = [&](const std::string& name, std::string bytes) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::ofstream out(fs::path(dir) / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::cerr << "model_gen: cannot write " << (fs::path(dir) / name).string() << "\n";
      ok = false;
    }
  };
  try {
    put("physics.pmx", WritePmx(good));
    put("physics.pmd", WritePmd(good));
    put("physics-nan.pmx", WritePmx(with_nan));
    put("physics-nan.pmd", WritePmd(with_nan));
    put("physics-missing-body.pmx", WritePmx(missing));
    put("physics-missing-body.pmd", WritePmd(missing));
    std::string cut = WritePmx(good);
    // Joints come last in the file, and fifteen of them hold at least 96 bytes of floats each, so
    // dropping 150 bytes ends the file inside the joint list. A fixture with far fewer joints
    // would move the cut elsewhere.
    put("physics-cut.pmx", cut.substr(0, cut.size() - 150));
    cut = WritePmd(good);
    put("physics-cut.pmd", cut.substr(0, cut.size() - 150));
  } catch (const std::exception& e) {
    std::cerr << "model_gen: " << e.what() << "\n";
    return false;
  }
  return ok;
}

}  // namespace model_gen
