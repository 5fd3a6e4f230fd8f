// CPU-side model data shared by the PMD, PMX and text .x parsers, the
// animation code, collision and the renderer. Loading threads fill it; after
// that it is read-only and shared by every duplicate of a model.
//
// Coordinates are as the files define them: left-handed, x right, y up,
// z away from the viewer; a model's front faces -z. Triangles are clockwise
// when seen from their front (the renderer sets glFrontFace(GL_CW)). Texts are
// UTF-8 (PMD is converted from CP932, PMX from UTF-16LE when it says so).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

namespace kit {

enum class ModelFormat { kPmd, kPmx, kX };

struct Vertex {
  glm::vec3 position{0.0f};
  glm::vec3 normal{0.0f, 1.0f, 0.0f};
  glm::vec2 uv{0.0f};
  // PMX: the first additional UV (the sub-texture coordinates).
  glm::vec4 uv1{0.0f};
  // Up to four bone indices with weights summing to 1; unused slots have
  // bone 0 and weight 0. BDEF1/2/4 map directly, QDEF is treated as BDEF4;
  // SDEF keeps its two bones and weights here plus its centre and the two
  // reference points. Indices are always valid for ModelData::bones when the
  // model has bones.
  std::array<int32_t, 4> bones{0, 0, 0, 0};
  std::array<float, 4> weights{1.0f, 0.0f, 0.0f, 0.0f};
  bool sdef = false;
  glm::vec3 sdef_c{0.0f};
  glm::vec3 sdef_r0{0.0f};
  glm::vec3 sdef_r1{0.0f};
  float edge_scale = 1.0f;  // per-vertex outline factor (PMD: 0 for no edge)
};

struct Material {
  std::string name;
  glm::vec4 diffuse{1.0f};
  glm::vec3 specular{0.0f};
  float specular_power = 0.0f;
  glm::vec3 ambient{0.0f};
  glm::vec4 edge_color{0.0f, 0.0f, 0.0f, 1.0f};
  // The format's outline size: PMX edge size; PMD 1 when its edge flag is
  // set, 0 otherwise; .x 0.
  float edge_size = 0.0f;
  bool draw_edge = false;
  bool double_sided = false;
  // Shadows: cast on the ground, cast into the shadow map, shadowed by it.
  // PMX gives them per material; PMD and .x have them all.
  bool ground_shadow = true;
  bool cast_shadow = true;
  bool receive_shadow = true;
  // Indices into ModelData::textures, -1 for none.
  int32_t texture = -1;
  int32_t sphere_texture = -1;
  int32_t toon_texture = -1;
  // 0 none, 1 multiply, 2 add, 3 sub-texture (PMX sphere modes).
  int32_t sphere_mode = 0;
  // The shared toon toon01.bmp … toon10.bmp as 0 … 9, -1 when not shared.
  int32_t shared_toon = -1;
  // This material's faces are index_count indices of ModelData::indices,
  // following those of the materials before it.
  uint32_t index_count = 0;
};

struct IkLink {
  int32_t bone = -1;
  bool has_limit = false;
  glm::vec3 lower{0.0f};  // Euler angle limits in radians, about x, y, z
  glm::vec3 upper{0.0f};
};

struct IkChain {
  int32_t target = -1;          // the effector bone brought to the IK bone
  int32_t loop_count = 0;
  float limit_angle = 0.0f;     // largest rotation per link and step (radians)
  std::vector<IkLink> links;    // from the effector's parent upwards
};

// Rigid bodies and joints (PMD, PMX). Positions and rotations are in model
// space at rest; rotations are Euler angles in radians applied as
// Ry · Rx · Rz, as the formats' physics engine reads them.
enum class RigidShape : uint8_t { kSphere = 0, kBox = 1, kCapsule = 2 };
enum class RigidMode : uint8_t {
  kFollowBone = 0,               // moved by its bone (kinematic)
  kPhysics = 1,                  // moves its bone
  kPhysicsWithBonePosition = 2,  // turns its bone, which keeps its posed position
};

struct RigidBody {
  std::string name;
  int32_t bone = -1;  // -1: attached to no bone (stays where the model is)
  uint8_t group = 0;  // 0 … 15
  uint16_t collide_mask = 0xFFFF;  // the groups it collides with, one bit each
  RigidShape shape = RigidShape::kSphere;
  // Sphere: x the radius; box: half extents; capsule: x the radius, y the
  // height of the cylinder between the caps.
  glm::vec3 size{1.0f};
  glm::vec3 position{0.0f};
  glm::vec3 rotation{0.0f};
  float mass = 1.0f;
  float linear_damping = 0.0f;
  float angular_damping = 0.0f;
  float restitution = 0.0f;
  float friction = 0.5f;
  RigidMode mode = RigidMode::kFollowBone;
};

// A six-degree-of-freedom spring joint between two bodies.
struct Joint {
  std::string name;
  int32_t body_a = -1;
  int32_t body_b = -1;
  glm::vec3 position{0.0f};
  glm::vec3 rotation{0.0f};
  glm::vec3 linear_lower{0.0f}, linear_upper{0.0f};
  glm::vec3 angular_lower{0.0f}, angular_upper{0.0f};
  glm::vec3 linear_spring{0.0f}, angular_spring{0.0f};
};

struct Bone {
  std::string name;
  std::string english_name;
  int32_t parent = -1;
  // Rest position of the bone head in model space.
  glm::vec3 position{0.0f};
  // Rest transform relative to the parent (column-major, translation in
  // column 3, which is the same memory layout as a row-vector matrix with the
  // translation in its fourth row). PMD/PMX: a translation by position minus
  // the parent's position. .x: the frame's FrameTransformMatrix.
  glm::mat4 rest_local{1.0f};
  // PMX deform layer and after-physics flag decide the transform order;
  // within one layer bones go by index. PMD and .x keep layer 0.
  int32_t layer = 0;
  bool after_physics = false;
  bool rotatable = true;
  bool translatable = false;
  bool visible = true;
  // PMX append (grant): this bone adds append_ratio of append_parent's
  // rotation and/or translation to its own.
  int32_t append_parent = -1;
  float append_ratio = 0.0f;
  bool append_rotate = false;
  bool append_translate = false;
  bool append_local = false;
  bool fixed_axis = false;
  glm::vec3 axis{0.0f};
  bool is_ik = false;
  IkChain ik;
};

// PMX morph types; PMD morphs are all kVertex.
enum MorphType : int32_t {
  kMorphGroup = 0,
  kMorphVertex = 1,
  kMorphBone = 2,
  kMorphUv = 3,
  kMorphUv1 = 4,  // 5 … 7: the other additional UVs, read and not applied
  kMorphMaterial = 8,
  kMorphFlip = 9,
  kMorphImpulse = 10,
};

struct VertexMorphOffset {
  uint32_t vertex = 0;
  glm::vec3 offset{0.0f};
};

// UV morphs move the UV (kMorphUv) or the first additional UV (kMorphUv1).
struct UvMorphOffset {
  uint32_t vertex = 0;
  glm::vec4 offset{0.0f};
};

struct BoneMorphOffset {
  int32_t bone = 0;
  glm::vec3 translation{0.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
};

// What a material morph changes: with add off every value multiplies the
// material's (1 leaves it), with add on it is added (0 leaves it). The
// texture, sphere and toon values tint what those textures give.
struct MaterialMorphOffset {
  int32_t material = -1;  // -1: every material
  bool add = false;
  glm::vec4 diffuse{1.0f};
  glm::vec3 specular{1.0f};
  float specular_power = 1.0f;
  glm::vec3 ambient{1.0f};
  glm::vec4 edge_color{1.0f};
  float edge_size = 1.0f;
  glm::vec4 texture{1.0f};
  glm::vec4 sphere{1.0f};
  glm::vec4 toon{1.0f};
};

struct GroupMorphOffset {
  int32_t morph = 0;
  float weight = 0.0f;
};

struct Morph {
  std::string name;
  std::string english_name;
  int32_t panel = 0;
  int32_t type = kMorphVertex;
  uint32_t offset_count = 0;  // as the file gives it
  // The offsets of the morph's type (flip and impulse morphs keep none).
  std::vector<VertexMorphOffset> vertex;
  std::vector<UvMorphOffset> uv;
  std::vector<BoneMorphOffset> bone;
  std::vector<MaterialMorphOffset> material;
  std::vector<GroupMorphOffset> group;
};

struct ModelData {
  ModelFormat format = ModelFormat::kPmd;
  float version = 0.0f;  // PMD 1.0, PMX 2.0 or 2.1, .x 3.2 / 3.3
  std::string name;
  std::string english_name;
  std::string comment;
  std::string english_comment;

  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;  // three per face, all < vertices.size()
  std::vector<Material> materials;
  std::vector<Bone> bones;        // parents, targets and links are valid
  std::vector<Morph> morphs;
  // Texture file names as the model file gives them (relative to the model's
  // folder, separators untouched).
  std::vector<std::string> textures;
  // Morph offsets that pointed past the vertices, bones, materials or morphs
  // (or at a group) and were dropped by ValidateModel; the loader logs them.
  uint32_t dropped_morph_offsets = 0;

  std::vector<RigidBody> rigid_bodies;
  std::vector<Joint> joints;  // bodies are valid and distinct
  // One line on what was clamped or dropped of the physics, "" when nothing.
  std::string physics_warning;

  size_t FaceCount() const { return indices.size() / 3; }
  size_t IkCount() const {
    size_t n = 0;
    for (const Bone& b : bones) n += b.is_ik ? 1 : 0;
    return n;
  }
  int32_t FindMorph(const std::string& morph_name) const {
    for (size_t i = 0; i < morphs.size(); ++i)
      if (morphs[i].name == morph_name) return static_cast<int32_t>(i);
    return -1;
  }
  int32_t FindBone(const std::string& bone_name) const {
    for (size_t i = 0; i < bones.size(); ++i)
      if (bones[i].name == bone_name) return static_cast<int32_t>(i);
    return -1;
  }
  // The index of a texture name, added on first use; -1 for "" (none).
  int32_t AddTexture(const std::string& texture_name) {
    if (texture_name.empty()) return -1;
    for (size_t i = 0; i < textures.size(); ++i)
      if (textures[i] == texture_name) return static_cast<int32_t>(i);
    textures.push_back(texture_name);
    return static_cast<int32_t>(textures.size() - 1);
  }
};

// Parses a model file image, choosing the parser by its first bytes ("Pmd",
// "PMX ", "xof "). MV1 and binary .x are refused. On failure returns false
// and sets error to one line naming the problem; out is then unspecified.
bool ParseModel(const void* data, size_t size, ModelData& out,
                std::string& error);

// For the parsers. Bones of formats that give only positions (PMD, PMX):
// rest_local becomes the translation by position minus the parent's.
void SetRestFromPositions(ModelData& model);
// Most rigid bodies and joints a model may have; beyond, physics is dropped.
inline constexpr size_t kMaxRigidBodies = 1024;
inline constexpr size_t kMaxJoints = 2048;
// For the parsers: makes the physics safe to simulate (finite, bounded
// sizes, masses and limits; valid references), clamping or dropping what is
// not and describing it in physics_warning.
void ValidatePhysics(ModelData& model);
// Checks every cross reference of a parsed model so that later code can
// index without checks; false with the reason in error. Morph offsets that
// point nowhere are dropped and counted instead of refusing the model.
bool ValidateModel(ModelData& model, std::string& error);

}  // namespace kit
