// Builders of small PMD, PMX, VMD and text .x files for the parser and
// animation tests. Texts are given as UTF-8 and encoded as each format wants.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "tools/model_gen/byte_writer.h"

namespace kit_test {

// Throws std::runtime_error for a test text CP932 cannot hold.
std::string Utf8ToCp932(const std::string& utf8);

// The generator's writer with glm vectors and CP932 names.
class Bytes : public model_gen::ByteWriter {
 public:
  void Vec(const glm::vec2& v) { F32(v.x); F32(v.y); }
  void Vec(const glm::vec3& v) { F32(v.x); F32(v.y); F32(v.z); }
  void Vec(const glm::vec4& v) { F32(v.x); F32(v.y); F32(v.z); F32(v.w); }
  void FixedCp932(const std::string& utf8, size_t n) { Fixed(Utf8ToCp932(utf8), n); }
};

struct TestBone {
  std::string name;
  int parent;
  glm::vec3 position;
  bool translatable = false;
};
// The parser and corruption tests' bones: a centre, a right leg chain
// (leg 1, knee 2, ankle 3) hanging from height 8, and the leg IK bone 4.
std::vector<TestBone> LegBones();

// A PMD file: one triangle, one material "tex.bmp*env.spa" with toon 0,
// the given bones, one IK chain (ik bone, target, links), one morph, the
// English block and a toon list whose first entry is "mytoon.bmp".
std::string MakePmd(const std::vector<TestBone>& bones, int ik_bone, int ik_target,
                    const std::vector<int>& ik_links, uint16_t loops, float weight);

struct PmxOptions {
  int encoding = 0;  // 0 UTF-16LE, 1 UTF-8
  int vertex_index = 2;
  int bone_index = 2;
  int texture_index = 1;
  float version = 2.0f;
};
// A PMX file with four vertices (BDEF1, BDEF2, BDEF4, SDEF with centre
// (1,2,3), R0 (4,5,6) and R1 (7,8,9)), one additional UV (all 9), two faces,
// two textures, two materials, the bones given (bone 2 appends bone 1's
// rotation at 0.5; the last bone is an IK bone on bones 3 ← 2 with a knee
// limit on 2), and three morphs of different types.
std::string MakePmx(const PmxOptions& options, const std::vector<TestBone>& bones);

struct TestKey {
  std::string bone;
  uint32_t frame;
  glm::vec3 translation{0.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  uint8_t curve[4][4] = {{20, 20, 107, 107}, {20, 20, 107, 107}, {20, 20, 107, 107}, {20, 20, 107, 107}};
};
std::string MakeVmd(const std::string& model_name, const std::vector<TestKey>& keys,
                    uint32_t morph_keys = 0, bool old_header = false);

}  // namespace kit_test
