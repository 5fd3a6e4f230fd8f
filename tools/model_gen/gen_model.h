// The default models and motions of the run folder, built in code and written
// as PMX, PMD and VMD files. Everything here is plain data so that tests can
// compare what a parser reads back with what was written.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace model_gen {

using Vec2 = std::array<float, 2>;
using Vec3 = std::array<float, 3>;
using Vec4 = std::array<float, 4>;

struct GenVertex {
  Vec3 position{};
  Vec3 normal{0, 1, 0};
  Vec2 uv{};
  int bone0 = 0;
  int bone1 = 0;
  float weight0 = 1.0f;  // weight of bone0; bone1 gets the rest (BDEF2)
};

struct GenMaterial {
  std::string name;
  Vec4 diffuse{1, 1, 1, 1};
  Vec3 specular{0, 0, 0};
  float specular_power = 5.0f;
  Vec3 ambient{0.5f, 0.5f, 0.5f};
  bool double_sided = false;
  bool edge = true;
  // The PMX shadow flags: on the ground, into the shadow map, from it.
  bool ground_shadow = true;
  bool cast_shadow = true;
  bool receive_shadow = true;
  Vec4 edge_color{0.15f, 0.1f, 0.12f, 1.0f};
  float edge_size = 1.0f;
  int texture = -1;     // index into GenModel::textures
  int index_count = 0;  // three per face, materials in face order
};

struct GenIkLink {
  int bone = -1;
  bool limited = false;
  Vec3 min{};
  Vec3 max{};
};

struct GenBone {
  std::string name;
  std::string english;
  Vec3 position{};
  int parent = -1;
  int tail = -1;  // bone the tip points at, -1 for none
  bool translatable = false;
  bool visible = true;
  // IK bones only
  bool ik = false;
  int ik_target = -1;
  int ik_loops = 40;
  float ik_limit = 0.5f;  // radians per iteration (PMX); PMD stores it as is
  std::vector<GenIkLink> ik_links;  // from the target's parent upwards
};

// A vertex morph: offsets of single vertices from their rest positions.
struct GenMorph {
  std::string name;
  std::string english;
  int panel = 4;  // 1 brow, 2 eyes, 3 mouth, 4 other
  std::vector<std::pair<uint32_t, Vec3>> offsets;
};

// Rigid bodies and joints as the files store them (model space; PMD's
// bone-relative positions are made by its writer). See kit::RigidBody.
struct GenRigidBody {
  std::string name;
  int bone = -1;
  uint8_t group = 0;
  uint16_t mask = 0xFFFF;  // the groups it collides with
  uint8_t shape = 0;       // 0 sphere, 1 box, 2 capsule
  Vec3 size{1, 1, 1};
  Vec3 position{};
  Vec3 rotation{};
  float mass = 1.0f;
  float linear_damping = 0.5f;
  float angular_damping = 0.5f;
  float restitution = 0.0f;
  float friction = 0.5f;
  uint8_t mode = 0;  // 0 follows its bone, 1 physics, 2 physics with the bone's position
};

struct GenJoint {
  std::string name;
  int body_a = -1;
  int body_b = -1;
  Vec3 position{};
  Vec3 rotation{};
  Vec3 linear_lower{}, linear_upper{};
  Vec3 angular_lower{}, angular_upper{};
  Vec3 linear_spring{}, angular_spring{};
};

struct GenModel {
  std::string name;
  std::string english_name;
  std::string comment;
  std::vector<GenVertex> vertices;
  std::vector<uint32_t> indices;  // three per face, grouped by material
  std::vector<GenMaterial> materials;
  std::vector<GenBone> bones;
  std::vector<GenRigidBody> rigid_bodies;
  std::vector<GenJoint> joints;
  std::vector<std::string> textures;
  std::vector<GenMorph> morphs;

  int FindBone(const std::string& bone_name) const;
  size_t FaceCount() const { return indices.size() / 3; }
};

struct GenBoneKey {
  std::string bone;
  uint32_t frame = 0;
  Vec3 position{};
  Vec4 rotation{0, 0, 0, 1};  // quaternion x, y, z, w
  // Bezier control points (x1, y1, x2, y2, 0..127) for X, Y, Z and rotation.
  std::array<std::array<uint8_t, 4>, 4> curve{{{20, 20, 107, 107},
                                                {20, 20, 107, 107},
                                                {20, 20, 107, 107},
                                                {20, 20, 107, 107}}};
};

// A face key: a morph's weight at a frame.
struct GenMorphKey {
  std::string morph;
  uint32_t frame = 0;
  float weight = 0.0f;
};

struct GenMotion {
  std::string model_name;
  std::vector<GenBoneKey> keys;
  std::vector<GenMorphKey> morph_keys;
  uint32_t LastFrame() const;
};

struct GenImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4, top row first
  void Set(int x, int y, Vec4 color);
  Vec4 Get(int x, int y) const;
};

// Models
GenModel BuildHumanoid(bool fallback_colours);
GenModel BuildTownStage();
GenModel BuildSkyDome();
// A small test model: a head with a three-bone hair chain and a six-bone
// skirt ring round the hips, each bone with its rigid body, and the joints.
GenModel BuildPhysicsFixture();
// Writes the fixture as physics.pmx and physics.pmd, and malformed variants
// of both (NaN fields, joints to missing bodies, a cut physics section), into
// dir; false after a line on standard error when a file cannot be written.
bool WritePhysicsFixtures(const std::string& dir);

// Motions for the standard bone names.
GenMotion BuildStandMotion();
GenMotion BuildWalkMotion();
GenMotion BuildRunMotion();
GenMotion BuildWaveMotion();

// Textures
GenImage BuildBodyTexture(bool fallback_colours);
GenImage BuildGroundTexture();
GenImage BuildStoneTexture();
GenImage BuildWallTexture();
GenImage BuildRoofTexture();
GenImage BuildSkyTexture();

// Writers. PMX text is UTF-16LE; PMD and VMD text is CP932.
std::string WritePmx(const GenModel& model);
std::string WritePmd(const GenModel& model);
std::string WriteVmd(const GenMotion& motion);
std::string WriteBmp(const GenImage& image);
std::string WriteTga(const GenImage& image);
// Throws std::runtime_error for text that CP932 cannot hold.
std::string Utf8ToCp932(const std::string& text);

// Writes every default model and motion below run_dir/resources. Returns
// false (after a line on standard error) when a file cannot be written.
bool WriteDefaultAssets(const std::string& run_dir);
// A triangle with two bones and two vertex morphs as PMX and PMD, and a
// motion with bone and face keys: seeds for the model fuzzer.
bool WriteFuzzSeeds(const std::string& folder);

// Folder and file names of the default assets, relative to resources/.
inline constexpr const char* kHumanoidFile = "models/velloa/velloa.pmx";
inline constexpr const char* kFallbackFile = "models/tavrine_unknown/tavrine.pmd";
inline constexpr const char* kStageFile = "models/kerorin_town/kerorin_town.pmx";
inline constexpr const char* kSkyFile = "models/skydome_cumulus/skydome.pmx";
inline constexpr float kHumanoidHeight = 31.6f;  // 1.58 height units at stage scale 20
inline constexpr float kStageScale = 20.0f;
inline constexpr float kSkyScale = 80.0f;

}  // namespace model_gen
