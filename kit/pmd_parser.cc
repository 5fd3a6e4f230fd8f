// PMD 1.0: the fixed-size binary model format with CP932 names, with the
// English, toon and physics extensions at its end. Rigid body positions are
// given relative to their bone and become model-space here. A broken physics
// section drops the physics, not the model.
#include "kit/pmd_parser.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <numbers>

#include "kit/byte_reader.h"
#include "kit/physics_reader.h"
#include "kit/model_limits.h"

namespace kit {

namespace {

// Turns PMD bytes into a ModelData in one forward pass. ParsePmd clears the output, lets ParseBody
// read the blocks, then has the rest data derived and the result validated, all inside TryParse,
// which receives any ParseError. The blocks carry no offsets, so each must be consumed to its
// exact end, even where its content is dropped, or everything after it is misread. A material's
// toon slot comes long before the toon names, so it waits in a side array until the end.
constexpr uint16_t kNoBone = 0xFFFF;

std::string Name(ByteReader& r, size_t n) { return Cp932ToUtf8(r.FixedString(n)); }

// Only s is lowered, so tail must be given in lower case. The unsigned char cast matters because
// CP932 names hold non-ASCII bytes, and tolower on a negative value is undefined.
bool EndsWith(const std::string& s, const char* tail) {
  size_t n = std::char_traits<char>::length(tail);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != tail[i]) return false;
  return true;
}

// "tex.bmp*sphere.spa", "tex.bmp", or "sphere.sph" alone.
void SetMaterialTextures(ModelData& model, Material& m, const std::string& field) {
  std::string main = field, sphere;
  if (size_t star = field.find('*'); star != std::string::npos) {
    main = field.substr(0, star);
    sphere = field.substr(star + 1);
  } else if (EndsWith(field, ".sph") || EndsWith(field, ".spa")) {
    // Emptied so that the sphere map does not also become the base texture.
    main.clear();
    sphere = field;
  }
  m.texture = model.AddTexture(main);
  if (!sphere.empty()) {
    m.sphere_texture = model.AddTexture(sphere);
    // Whatever follows the star counts as a sphere map, so any ending other than .spa gets mode 1.
    m.sphere_mode = EndsWith(sphere, ".spa") ? 2 : 1;
  }
}

// Gives a 0-based number, "toon01.bmp" to 0 and "toon10.bmp" to 9, or -1 when the name should be
// loaded as a texture. The trailing %c catches extra characters, since a match raises the count to
// 2, and the length test turns away "toon1.bmp".
int SharedToonNumber(const std::string& name) {
  int n = 0;
  char tail = 0;
  if (std::sscanf(name.c_str(), "toon%2d.bmp%c", &n, &tail) == 1 && n >= 1 && n <= 10 &&
      name.size() == 10)
    return n - 1;
  return -1;
}

void ReadPhysics(ByteReader& r, ModelData& model) {
  if (r.AtEnd()) return;
  try {
    uint32_t body_count = r.Count(83, "rigid bodies");
    model.rigid_bodies.resize(body_count);
    for (RigidBody& b : model.rigid_bodies) {
      b.name = Name(r, 20);
      uint16_t bone = r.U16();
      b.bone = bone == kNoBone ? -1 : bone;
      ReadRigidBodyFields(r, b);
      // Relative to the bone's head; a body without a bone to the first bone.
      const int32_t origin = bone == kNoBone ? 0 : bone;
      if (origin < static_cast<int32_t>(model.bones.size())) b.position += model.bones[origin].position;
    }
    if (r.AtEnd()) return;
    uint32_t joint_count = r.Count(124, "joints");
    model.joints.resize(joint_count);
    for (Joint& j : model.joints) {
      j.name = Name(r, 20);
      uint32_t a = r.U32(), b = r.U32();
      // Out of range stays out of range for the validation to drop.
      j.body_a = a > 0x7FFFFFFFu ? -1 : static_cast<int32_t>(a);
      j.body_b = b > 0x7FFFFFFFu ? -1 : static_cast<int32_t>(b);
      ReadJointFields(r, j);
    }
  } catch (const ParseError& e) {
    model.rigid_bodies.clear();
    model.joints.clear();
    model.physics_warning = std::string("physics: ") + e.what() + "; the model has no physics";
  }
}

void ParseBody(ByteReader& r, ModelData& model) {
  if (r.Take(3, "header")[0] != 'P') throw ParseError("not a PMD file");
  model.format = ModelFormat::kPmd;
  model.version = r.F32();
  model.name = Name(r, 20);
  model.comment = Name(r, 256);

  uint32_t vertex_count = r.Count(38, "vertices", ModelLimits::kVertices);
  model.vertices.resize(vertex_count);
  for (Vertex& v : model.vertices) {
    v.position = r.Vec3();
    v.normal = r.Vec3();
    v.uv = r.Vec2();
    uint16_t b0 = r.U16(), b1 = r.U16();
    float w = std::min<uint8_t>(r.U8(), 100) / 100.0f;
    v.bones = {b0, b1, 0, 0};
    v.weights = {w, 1.0f - w, 0.0f, 0.0f};
    v.edge_scale = r.U8() == 0 ? 1.0f : 0.0f;  // the flag means "no edge"
  }

  uint32_t index_count = r.Count(2, "face indices", ModelLimits::kFaces * 3);
  model.indices.resize(index_count - index_count % 3);
  for (uint32_t i = 0; i < index_count; ++i) {
    uint16_t index = r.U16();
    if (i < model.indices.size()) model.indices[i] = index;
  }

  uint32_t material_count = r.Count(70, "materials", ModelLimits::kMaterials);
  std::vector<uint8_t> toon_of(material_count);
  model.materials.resize(material_count);
  for (uint32_t i = 0; i < material_count; ++i) {
    Material& m = model.materials[i];
    m.diffuse = r.Vec4();
    m.specular_power = r.F32();
    m.specular = r.Vec3();
    m.ambient = r.Vec3();
    toon_of[i] = r.U8();
    m.draw_edge = r.U8() != 0;
    m.edge_size = m.draw_edge ? 1.0f : 0.0f;
    m.index_count = r.U32();
    m.double_sided = m.diffuse.a < 1.0f;  // the format's own rule for culling
    SetMaterialTextures(model, m, Name(r, 20));
  }

  uint16_t bone_count = r.U16();
  Limited(bone_count, ModelLimits::kBones, "bones");
  r.Need(size_t{bone_count} * 39, "bones");
  model.bones.resize(bone_count);
  std::vector<uint16_t> ik_parent(bone_count);
  for (uint16_t i = 0; i < bone_count; ++i) {
    Bone& b = model.bones[i];
    b.name = Name(r, 20);
    uint16_t parent = r.U16();
    r.U16();  // tail bone, display only
    uint8_t type = r.U8();
    ik_parent[i] = r.U16();
    b.position = r.Vec3();
    b.parent = parent == kNoBone ? -1 : parent;
    b.translatable = type == 1 || type == 2;
    b.visible = type != 7;
    if (type == 5 && ik_parent[i] != kNoBone) {
      // Rotation-influenced bone: follows the named bone's rotation fully.
      b.append_parent = ik_parent[i];
      b.append_rotate = true;
      b.append_ratio = 1.0f;
    }
  }

  uint16_t ik_count = r.U16();
  r.Need(size_t{ik_count} * 11, "IK chains");
  for (uint16_t i = 0; i < ik_count; ++i) {
    uint16_t ik_bone = r.U16();
    uint16_t target = r.U16();
    uint8_t length = r.U8();
    uint16_t loops = r.U16();
    float weight = r.F32();
    IkChain chain;
    chain.target = target;
    // As for PMX: a hostile count must not stall every frame.
    chain.loop_count = std::min<int32_t>(loops, 1000);
    // The PMD weight is the step limit in units of 4 radians.
    chain.limit_angle = weight * 4.0f;
    for (uint8_t k = 0; k < length; ++k) {
      IkLink link;
      link.bone = r.U16();
      chain.links.push_back(link);
    }
    if (ik_bone >= bone_count) throw ParseError("IK bone index out of range");
    Bone& b = model.bones[ik_bone];
    if (b.is_ik) continue;  // one chain per bone; later duplicates are dropped
    b.is_ik = true;
    b.ik = std::move(chain);
  }
  // PMD knees bend one way only: about x, backwards, and never quite
  // straight, so CCD has a direction to start from.
  for (Bone& b : model.bones) {
    if (!b.is_ik) continue;
    for (IkLink& link : b.ik.links) {
      if (link.bone >= 0 && link.bone < bone_count &&
          model.bones[link.bone].name.find("ひざ") != std::string::npos) {
        link.has_limit = true;
        link.lower = {-std::numbers::pi_v<float>, 0.0f, 0.0f};
        link.upper = {-0.5f * std::numbers::pi_v<float> / 180.0f, 0.0f, 0.0f};
      }
    }
  }

  // The first morph ("base", panel 0) lists the vertices every other morph
  // may move, at their rest positions; the others index into that list.
  uint16_t morph_count = r.U16();
  r.Need(size_t{morph_count} * 25, "morphs");
  model.morphs.resize(morph_count);
  uint32_t offsets = 0;
  std::vector<uint32_t> base_vertices;
  for (uint16_t i = 0; i < morph_count; ++i) {
    Morph& m = model.morphs[i];
    m.name = Name(r, 20);
    m.offset_count = r.Count(16, "morph vertices");
    offsets = Limited(offsets + m.offset_count, ModelLimits::kMorphOffsets, "morph offsets");
    m.panel = r.U8();
    m.type = kMorphVertex;
    const bool base = i == 0 && m.panel == 0;
    if (!base) m.vertex.reserve(m.offset_count);
    for (uint32_t k = 0; k < m.offset_count; ++k) {
      const uint32_t at = r.U32();
      const glm::vec3 offset = r.Vec3();
      if (base) {
        base_vertices.push_back(at);
      } else if (at < base_vertices.size()) {
        m.vertex.push_back({base_vertices[at], offset});
      } else {
        ++model.dropped_morph_offsets;
      }
    }
  }

  // Display lists: only skipped, but their sizes lead to the extensions.
  if (r.AtEnd()) return;
  r.Skip(size_t{r.U8()} * 2, "morph display list");
  uint8_t group_count = r.U8();
  r.Skip(size_t{group_count} * 50, "bone groups");
  r.Skip(size_t{r.Count(3, "bone display list")} * 3);

  if (r.AtEnd()) return;
  if (r.U8() == 1) {
    model.english_name = Name(r, 20);
    model.english_comment = Name(r, 256);
    for (Bone& b : model.bones) b.english_name = Name(r, 20);
    for (size_t i = 1; i < model.morphs.size(); ++i) model.morphs[i].english_name = Name(r, 20);
    r.Skip(size_t{group_count} * 50, "English bone groups");
  }

  std::vector<std::string> toon_names(10);
  for (int i = 0; i < 10; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "toon%02d.bmp", i + 1);
    toon_names[i] = buf;
  }
  if (r.Remaining() >= 1000)
    for (std::string& t : toon_names) t = Name(r, 100);
  for (uint32_t i = 0; i < material_count; ++i) {
    if (toon_of[i] >= 10) continue;
    const std::string& t = toon_names[toon_of[i]];
    int shared = SharedToonNumber(t);
    if (shared >= 0)
      model.materials[i].shared_toon = shared;
    else
      model.materials[i].toon_texture = model.AddTexture(t);
  }
  ReadPhysics(r, model);
}

}  // namespace

bool ParsePmd(const void* data, size_t size, ModelData& out, std::string& error) {
  out = ModelData{};
  ByteReader r(data, size);
  return TryParse("PMD", error, [&] {
    ParseBody(r, out);
    SetRestFromPositions(out);
    if (std::string reason; !ValidateModel(out, reason)) throw ParseError(reason);
    ValidatePhysics(out);
  });
}

}  // namespace kit
