// Small helpers that build skinned, textured geometry into a GenModel:
// lathed parts around an axis, boxes, and faces that always wind the way the
// model formats expect (clockwise seen from outside in their left-handed space).
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "tools/model_gen/gen_model.h"

namespace model_gen {

inline Vec3 Add(Vec3 a, Vec3 b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 Sub(Vec3 a, Vec3 b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 Mul(Vec3 a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline float Dot(Vec3 a, Vec3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3 Cross(Vec3 a, Vec3 b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline float Length(Vec3 a) { return std::sqrt(Dot(a, a)); }
inline Vec3 Normalize(Vec3 a) {
  float l = Length(a);
  return l > 0 ? Mul(a, 1.0f / l) : Vec3{0, 1, 0};
}

// sin(x)^e, with the tiny negative values of sin near pi taken as 0.
inline float SinPow(float x, float e) { return std::pow(std::max(0.0f, std::sin(x)), e); }

struct UvRect {
  float u0 = 0, v0 = 0, u1 = 1, v1 = 1;
};

// Skin weights of a lathe ring at axis parameter t (0 at the start).
struct RingWeights {
  int bone0 = 0;
  int bone1 = 0;
  float weight0 = 1.0f;
};

struct Lathe {
  Vec3 start{};
  Vec3 end{};
  Vec3 side{1, 0, 0};  // first cross-section axis (made perpendicular)
  float scale_side = 1.0f;
  float scale_up = 1.0f;
  std::function<float(float)> radius;  // radius at t in 0..1
  int rings = 10;
  int segments = 16;
  float phase = 0.0f;  // angle at the texture seam
  UvRect uv;
  std::function<RingWeights(float)> weights;
  // Optional: drop the faces whose centre fails this test (cut-outs).
  std::function<bool(Vec3 centre, Vec3 normal)> keep;
};

class MeshBuilder {
 public:
  MeshBuilder(GenModel& model, size_t material_count) : model_(model), lists_(material_count) {}

  uint32_t Vertex(Vec3 p, Vec3 n, Vec2 uv, int bone0, int bone1 = -1, float w0 = 1.0f) {
    GenVertex v;
    v.position = p;
    v.normal = Normalize(n);
    v.uv = uv;
    v.bone0 = bone0;
    v.bone1 = bone1 < 0 ? bone0 : bone1;
    v.weight0 = bone1 < 0 ? 1.0f : w0;
    model_.vertices.push_back(v);
    return static_cast<uint32_t>(model_.vertices.size() - 1);
  }

  // Adds the face, flipped when needed so that it faces along `outward`.
  void Triangle(int material, uint32_t a, uint32_t b, uint32_t c, Vec3 outward) {
    const auto& va = model_.vertices[a].position;
    const auto& vb = model_.vertices[b].position;
    const auto& vc = model_.vertices[c].position;
    Vec3 n = Cross(Sub(vb, va), Sub(vc, va));
    if (Length(n) < 1e-7f) return;
    auto& list = lists_[material];
    if (Dot(n, outward) >= 0) {
      list.insert(list.end(), {a, b, c});
    } else {
      list.insert(list.end(), {a, c, b});
    }
  }
  void Triangle(int material, uint32_t a, uint32_t b, uint32_t c) {
    Vec3 n = Add(Add(model_.vertices[a].normal, model_.vertices[b].normal), model_.vertices[c].normal);
    Triangle(material, a, b, c, n);
  }

  void AddLathe(int material, const Lathe& l);
  // An axis-aligned box; texture coordinates repeat every `tile` units.
  void AddBox(int material, Vec3 min, Vec3 max, int bone, float tile, bool inward = false);
  // A quad a-b-c-d (in order around it) facing `outward`, texture tiled.
  void AddQuad(int material, Vec3 a, Vec3 b, Vec3 c, Vec3 d, Vec3 outward, int bone, float tile);

  // Writes the per-material face lists into the model in material order
  // (renumbering the vertices, and the morphs' offsets with them).
  void Finish();

 private:
  GenModel& model_;
  std::vector<std::vector<uint32_t>> lists_;
};

}  // namespace model_gen
