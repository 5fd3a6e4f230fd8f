// Looping motions for the standard bone names: the feet move through the leg
// IK bones, the centre bobs, the arms swing. 30 frames per second.
#include <cmath>

#include "tools/model_gen/mesh_builder.h"

namespace model_gen {

namespace {

constexpr float kDeg = 3.14159265f / 180.0f;

Vec4 Quat(Vec3 axis, float angle) {
  axis = Normalize(axis);
  float s = std::sin(angle / 2);
  return {axis[0] * s, axis[1] * s, axis[2] * s, std::cos(angle / 2)};
}

// a * b: b is applied first.
Vec4 QMul(Vec4 a, Vec4 b) {
  return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
          a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
          a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
          a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

void Key(GenMotion& m, const char* bone, uint32_t frame, Vec3 pos, Vec4 rot = {0, 0, 0, 1}) {
  GenBoneKey k;
  k.bone = bone;
  k.frame = frame;
  k.position = pos;
  k.rotation = rot;
  m.keys.push_back(k);
}

// An ease-in-out curve on every channel, for the slow swings.
void Ease(GenMotion& m) {
  for (auto& c : m.keys.back().curve) c = {64, 0, 64, 127};
}

// The rest pose has the arms 40 degrees below horizontal; this lowers them.
Vec4 ArmDown(float sign, float degrees) { return Quat({0, 0, 1}, -sign * degrees * kDeg); }

// Swings an arm forward (positive) or back about the body's x axis.
Vec4 ArmSwing(float sign, float lower, float swing) {
  return QMul(Quat({1, 0, 0}, swing * kDeg), ArmDown(sign, lower));
}

// Bends the forearm forward; its rest direction is 40 degrees below horizontal.
Vec4 ElbowBend(float sign, float degrees) {
  Vec3 forearm{std::cos(40 * kDeg) * sign, -std::sin(40 * kDeg), 0};
  return Quat(Cross(forearm, {0, 0, -1}), degrees * kDeg);
}

}  // namespace

GenMotion BuildStandMotion() {
  GenMotion m;
  m.model_name = "Velloa";
  for (uint32_t f : {0u, 30u, 60u}) {
    const bool mid = f == 30;
    Key(m, "センター", f, {0, mid ? -0.12f : 0.0f, 0});
    Ease(m);
    Key(m, "上半身", f, {}, Quat({1, 0, 0}, (mid ? -1.5f : 0.5f) * kDeg));
    Ease(m);
    Key(m, "頭", f, {}, Quat({0, 0, 1}, (mid ? 2.5f : -1.0f) * kDeg));
    Ease(m);
    Key(m, "左腕", f, {}, ArmDown(1, mid ? 31.0f : 34.0f));
    Ease(m);
    Key(m, "右腕", f, {}, ArmDown(-1, mid ? 31.0f : 34.0f));
    Ease(m);
    Key(m, "左ひじ", f, {}, ElbowBend(1, 8));
    Key(m, "右ひじ", f, {}, ElbowBend(-1, 8));
  }
  return m;
}

namespace {

// Foot path of one leg: (frame, z offset, lift) over one cycle; the other
// leg runs half a cycle later.
struct FootKey {
  uint32_t frame;
  float z, lift;
};

void Gait(GenMotion& m, uint32_t cycle, const std::vector<FootKey>& path, float centre_low,
          float centre_high, float lean, float lower, float swing, float elbow) {
  const uint32_t half = cycle / 2;
  for (const auto& k : path) {
    Key(m, "左足ＩＫ", k.frame, {0, k.lift, k.z});
    if (k.frame == cycle) continue;  // the closing key repeats the first
    Key(m, "右足ＩＫ", (k.frame + half) % cycle, {0, k.lift, k.z});
    if (k.frame + half == cycle) Key(m, "右足ＩＫ", cycle, {0, k.lift, k.z});
  }
  for (uint32_t f = 0; f <= cycle; f += cycle / 4) {
    const bool contact = (f / (cycle / 4)) % 2 == 0;
    Key(m, "センター", f, {0, contact ? centre_low : centre_high, 0});
    // Left foot forward at 0: the left arm is back, the right arm forward.
    const float phase = (f % cycle == 0) ? -1.0f : (f == half ? 1.0f : 0.0f);
    Key(m, "左腕", f, {}, ArmSwing(1, lower, swing * phase));
    Ease(m);
    Key(m, "右腕", f, {}, ArmSwing(-1, lower, -swing * phase));
    Ease(m);
    Key(m, "上半身", f, {}, QMul(Quat({1, 0, 0}, -lean * kDeg), Quat({0, 1, 0}, 3.0f * phase * kDeg)));
    Ease(m);
    Key(m, "左ひじ", f, {}, ElbowBend(1, elbow + (phase < 0 ? 0 : 10) * (elbow > 30 ? 1 : 0)));
    Key(m, "右ひじ", f, {}, ElbowBend(-1, elbow + (phase > 0 ? 0 : 10) * (elbow > 30 ? 1 : 0)));
  }
}

}  // namespace

GenMotion BuildWalkMotion() {
  GenMotion m;
  m.model_name = "Velloa";
  Gait(m, 24, {{0, -4.5f, 0.0f}, {6, 0.0f, 0.0f}, {12, 4.5f, 0.3f}, {18, 0.0f, 1.8f}, {24, -4.5f, 0.0f}},
       -1.6f, -1.1f, 2.0f, 34.0f, 20.0f, 12.0f);
  return m;
}

GenMotion BuildRunMotion() {
  GenMotion m;
  m.model_name = "Velloa";
  Gait(m, 16, {{0, -6.5f, 0.4f}, {4, 0.0f, 0.0f}, {8, 6.0f, 1.6f}, {12, 0.0f, 3.8f}, {16, -6.5f, 0.4f}},
       -1.7f, -0.6f, 12.0f, 30.0f, 38.0f, 75.0f);
  return m;
}

GenMotion BuildWaveMotion() {
  GenMotion m;
  m.model_name = "Velloa";
  Key(m, "右腕", 0, {}, ArmDown(-1, 34));
  Ease(m);
  Key(m, "右腕", 10, {}, ArmDown(-1, -105));
  Key(m, "右腕", 50, {}, ArmDown(-1, -105));
  Ease(m);
  Key(m, "右腕", 60, {}, ArmDown(-1, 34));
  Key(m, "左腕", 0, {}, ArmDown(1, 34));
  Key(m, "左腕", 60, {}, ArmDown(1, 34));
  Key(m, "右ひじ", 0, {}, ElbowBend(-1, 8));
  for (uint32_t f = 10, i = 0; f <= 50; f += 8, ++i)
    Key(m, "右ひじ", f, {}, Quat({0, 0, 1}, (i % 2 ? -35.0f : -5.0f) * kDeg));
  Key(m, "右ひじ", 60, {}, ElbowBend(-1, 8));
  Key(m, "頭", 0, {}, {0, 0, 0, 1});
  Key(m, "頭", 20, {}, Quat({0, 0, 1}, -6 * kDeg));
  Key(m, "頭", 45, {}, Quat({0, 0, 1}, -6 * kDeg));
  Key(m, "頭", 60, {}, {0, 0, 0, 1});
  return m;
}

}  // namespace model_gen
