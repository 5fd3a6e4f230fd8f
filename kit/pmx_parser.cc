// PMX 2.0 / 2.1. Read up to the joints; display frames are skipped, the
// soft bodies of 2.1 are not simulated and not read. Flip and impulse
// morphs and the UV morphs of additional UVs 2 … 4 are skipped after
// checking their sizes. A broken physics section drops the physics, not the
// model: models without it loaded before it was read.
#include "kit/pmx_parser.h"

#include "kit/byte_reader.h"
#include "kit/physics_reader.h"
#include "kit/model_limits.h"

namespace kit {

namespace {

// Turns the bytes of a PMX file into a ModelData. ParseBody reads the header into a Globals and
// then the sections in file order. Nothing is found by offset, so each reader must consume its
// whole record, wanted or not, or the next one starts in the wrong place. Globals carries the text
// encoding and index widths to the readers, which is why it is checked before the first text. Bad
// data is thrown as ParseError; ReadPhysics catches its own, so damage there leaves the rest of
// the model.
struct Globals {
  int encoding = 0;  // 0 UTF-16LE, 1 UTF-8
  int extra_uv = 0;
  int vertex_index = 4;
  int texture_index = 4;
  int material_index = 4;
  int bone_index = 4;
  int morph_index = 4;
  int rigid_index = 4;
};

// The length prefix counts bytes, not characters: "ab" in UTF-16LE has n = 4. Callers that drop
// the result still need the call, since it moves the reader past the text.
std::string Text(ByteReader& r, const Globals& g) {
  uint32_t n = r.Count(1, "text");
  const uint8_t* p = r.Take(n, "text");
  if (g.encoding == 0) return Utf16LeToUtf8(p, n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

bool ValidIndexSize(int s) { return s == 1 || s == 2 || s == 4; }

void ReadVertex(ByteReader& r, const Globals& g, Vertex& v) {
  v.position = r.Vec3();
  v.normal = r.Vec3();
  v.uv = r.Vec2();
  // Only the first additional UV is kept: with extra_uv = 3 this reads 16 bytes and skips 32. The
  // test also keeps extra_uv - 1 from going below zero, which as a size_t would be a huge skip.
  if (g.extra_uv > 0) {
    v.uv1 = r.Vec4();
    r.Skip(size_t(g.extra_uv - 1) * 16, "additional UV");
  }
  uint8_t type = r.U8();
  switch (type) {
    case 0:  // BDEF1
      v.bones = {r.Index(g.bone_index), 0, 0, 0};
      v.weights = {1.0f, 0.0f, 0.0f, 0.0f};
      break;
    case 1:    // BDEF2
    case 3: {  // SDEF
      int32_t b0 = r.Index(g.bone_index);
      int32_t b1 = r.Index(g.bone_index);
      float w = glm::clamp(r.F32(), 0.0f, 1.0f);
      v.bones = {b0, b1, 0, 0};
      v.weights = {w, 1.0f - w, 0.0f, 0.0f};
      if (type == 3) {
        v.sdef_c = r.Vec3();
        v.sdef_r0 = r.Vec3();
        v.sdef_r1 = r.Vec3();
        // Both bones must exist for the spherical blend; otherwise BDEF2.
        v.sdef = b0 >= 0 && b1 >= 0 && b0 != b1;
      }
      break;
    }
    case 2:    // BDEF4
    case 4: {  // QDEF (2.1), deformed as BDEF4
      // All four indices come before the four weights, hence two loops. Negative weights count as
      // zero and the rest are scaled to a sum of one: four times 0.5 becomes four times 0.25. With
      // a sum of zero the first bone takes everything, which avoids the division.
      for (int k = 0; k < 4; ++k) v.bones[k] = r.Index(g.bone_index);
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) {
        v.weights[k] = glm::max(r.F32(), 0.0f);
        sum += v.weights[k];
      }
      if (sum > 0.0f)
        for (float& w : v.weights) w /= sum;
      else
        v.weights = {1.0f, 0.0f, 0.0f, 0.0f};
      break;
    }
    default:
      throw ParseError("unknown vertex weight type");
  }
  // A missing bone (-1) with weight: let it fall to the first bone instead of
  // failing the whole model; a zero weight slot is ignored anyway.
  for (int k = 0; k < 4; ++k)
    if (v.bones[k] == -1) {
      if (k > 0) v.weights[0] += v.weights[k];
      v.weights[k] = 0.0f;
      v.bones[k] = 0;
    }
  v.edge_scale = r.F32();
}

void ReadMaterial(ByteReader& r, const Globals& g, Material& m) {
  m.name = Text(r, g);
  Text(r, g);  // English name
  m.diffuse = r.Vec4();
  m.specular = r.Vec3();
  m.specular_power = r.F32();
  m.ambient = r.Vec3();
  uint8_t flags = r.U8();
  m.double_sided = flags & 0x01;
  m.ground_shadow = flags & 0x02;
  m.cast_shadow = flags & 0x04;
  m.receive_shadow = flags & 0x08;
  m.draw_edge = flags & 0x10;
  m.edge_color = r.Vec4();
  m.edge_size = r.F32();
  m.texture = r.Index(g.texture_index);
  m.sphere_texture = r.Index(g.texture_index);
  m.sphere_mode = r.U8();
  if (m.sphere_mode > 3) m.sphere_mode = 0;
  if (m.sphere_texture < 0) m.sphere_mode = 0;
  // The byte selects what follows: 1 means a one-byte shared toon number, 0 … 9, anything else a
  // texture index of the header's width. The sizes can differ, so the wrong branch would shift the
  // rest of the material.
  if (r.U8() == 1) {
    uint8_t toon = r.U8();
    m.shared_toon = toon < 10 ? toon : -1;
  } else {
    m.toon_texture = r.Index(g.texture_index);
  }
  for (int32_t* t : {&m.texture, &m.sphere_texture, &m.toon_texture})
    if (*t < 0) *t = -1;
  Text(r, g);  // memo
  int32_t count = r.I32();
  if (count < 0) throw ParseError("negative material face count");
  m.index_count = static_cast<uint32_t>(count);
}

void ReadBone(ByteReader& r, const Globals& g, Bone& b) {
  b.name = Text(r, g);
  b.english_name = Text(r, g);
  b.position = r.Vec3();
  b.parent = r.Index(g.bone_index);
  if (b.parent < -1) b.parent = -1;
  b.layer = r.I32();
  uint16_t flags = r.U16();
  if (flags & 0x0001)
    r.Index(g.bone_index);  // tail bone, display only
  else
    r.Vec3();
  b.rotatable = flags & 0x0002;
  b.translatable = flags & 0x0004;
  b.visible = flags & 0x0008;
  b.append_local = flags & 0x0080;
  b.after_physics = flags & 0x1000;
  if (flags & 0x0300) {
    b.append_rotate = flags & 0x0100;
    b.append_translate = flags & 0x0200;
    b.append_parent = r.Index(g.bone_index);
    if (b.append_parent < -1) b.append_parent = -1;
    b.append_ratio = r.F32();
  }
  if (flags & 0x0400) {
    b.fixed_axis = true;
    b.axis = r.Vec3();
  }
  if (flags & 0x0800) r.Skip(24, "local axes");
  if (flags & 0x2000) r.Skip(4, "external parent");
  // The blocks are tested in the order the file stores them, not by bit value: IK has a lower bit
  // than the append, axis and external parent blocks but comes last.
  if (flags & 0x0020) {
    b.is_ik = true;
    b.ik.target = r.Index(g.bone_index);
    b.ik.loop_count = r.I32();
    if (b.ik.loop_count < 0) b.ik.loop_count = 0;
    // Real models use a few hundred at most; a huge count would stall a frame.
    if (b.ik.loop_count > 1000) b.ik.loop_count = 1000;
    b.ik.limit_angle = r.F32();
    uint32_t links = r.Count(size_t(g.bone_index) + 1, "IK links", ModelLimits::kIkLinks);
    b.ik.links.resize(links);
    for (IkLink& link : b.ik.links) {
      link.bone = r.Index(g.bone_index);
      link.has_limit = r.U8() != 0;
      if (link.has_limit) {
        glm::vec3 lo = r.Vec3(), hi = r.Vec3();
        // Sorted per component, so swapped limits still give a usable range: x from 0 to -3
        // becomes lower -3, upper 0.
        link.lower = glm::min(lo, hi);
        link.upper = glm::max(lo, hi);
      }
    }
  }
}

// Reads the offsets of one morph; vertex, bone, material and morph indices
// are checked later by ValidateModel.
void ReadMorphOffsets(ByteReader& r, const Globals& g, Morph& m) {
  // The types that are kept call Need with their exact size before resize, so a damaged count
  // fails before memory is taken for it. With 2-byte indices, 1000 group offsets need 1000 * (2 +
  // 4) = 6000 bytes.
  const uint32_t count = m.offset_count;
  switch (m.type) {
    case kMorphGroup:
      r.Need(size_t{count} * (g.morph_index + 4), "morph offsets");
      m.group.resize(count);
      for (GroupMorphOffset& o : m.group) {
        o.morph = r.Index(g.morph_index);
        o.weight = r.F32();
      }
      break;
    case kMorphVertex:
      r.Need(size_t{count} * (g.vertex_index + 12), "morph offsets");
      m.vertex.resize(count);
      for (VertexMorphOffset& o : m.vertex) {
        o.vertex = static_cast<uint32_t>(r.VertexIndex(g.vertex_index));
        o.offset = r.Vec3();
      }
      break;
    case kMorphBone:
      r.Need(size_t{count} * (g.bone_index + 28), "morph offsets");
      m.bone.resize(count);
      for (BoneMorphOffset& o : m.bone) {
        o.bone = r.Index(g.bone_index);
        o.translation = r.Vec3();
        const glm::vec4 q = r.Vec4();  // x, y, z, w
        // The file stores w last, glm's constructor takes it first. A quaternion of almost no
        // length cannot be normalised and becomes the identity.
        const glm::quat rotation(q.w, q.x, q.y, q.z);
        const float len = glm::length(rotation);
        o.rotation = len > 1e-6f ? rotation / len : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
      }
      break;
    case kMorphUv:
    case kMorphUv1:
      r.Need(size_t{count} * (g.vertex_index + 16), "morph offsets");
      m.uv.resize(count);
      for (UvMorphOffset& o : m.uv) {
        o.vertex = static_cast<uint32_t>(r.VertexIndex(g.vertex_index));
        o.offset = r.Vec4();
      }
      break;
    // The record size is that of the UV morphs above. The morph stays in the list without offsets,
    // because group morphs refer to morphs by position and removing one would shift the others.
    case 5: case 6: case 7:
      r.Skip(size_t{count} * (g.vertex_index + 16), "morph offsets");
      break;
    case kMorphMaterial:
      // After the index and the operation byte come 28 floats: 4 + 3 + 1 + 3 + 4 + 1 + 4 + 4 + 4,
      // in the order of the reads below.
      r.Need(size_t{count} * (g.material_index + 1 + 28 * 4), "morph offsets");
      m.material.resize(count);
      for (MaterialMorphOffset& o : m.material) {
        o.material = r.Index(g.material_index);
        o.add = r.U8() == 1;
        o.diffuse = r.Vec4();
        o.specular = r.Vec3();
        o.specular_power = r.F32();
        o.ambient = r.Vec3();
        o.edge_color = r.Vec4();
        o.edge_size = r.F32();
        o.texture = r.Vec4();
        o.sphere = r.Vec4();
        o.toon = r.Vec4();
      }
      break;
    case kMorphFlip: r.Skip(size_t{count} * (g.morph_index + 4), "morph offsets"); break;
    case kMorphImpulse: r.Skip(size_t{count} * (g.rigid_index + 1 + 24), "morph offsets"); break;
    default: throw ParseError("unknown morph type");
  }
}

// Physics: display frames (skipped), rigid bodies, joints.
RigidBody ReadRigidBody(ByteReader& r, const Globals& g) {
  RigidBody b;
  b.name = Text(r, g);
  Text(r, g);  // English name
  b.bone = r.Index(g.bone_index);
  ReadRigidBodyFields(r, b);
  return b;
}

Joint ReadJoint(ByteReader& r, const Globals& g) {
  Joint j;
  j.name = Text(r, g);
  Text(r, g);  // English name
  r.U8();      // type: 2.1's other kinds are simulated as the spring joint
  j.body_a = r.Index(g.rigid_index);
  j.body_b = r.Index(g.rigid_index);
  ReadJointFields(r, j);
  return j;
}

void ReadPhysics(ByteReader& r, const Globals& g, ModelData& model) {
  if (r.AtEnd()) return;
  try {
    uint32_t frame_count = r.Count(4 * 2 + 1 + 4, "display frames");
    // The frames store no total size, so they are walked element by element to find where the
    // rigid bodies start.
    for (uint32_t f = 0; f < frame_count; ++f) {
      Text(r, g);
      Text(r, g);
      r.U8();
      uint32_t elements = r.Count(2, "display frame elements");
      // The type byte decides the width of the index after it. The inner U8 is evaluated before
      // Index runs, which gives the file's order.
      for (uint32_t e = 0; e < elements; ++e) r.Index(r.U8() == 0 ? g.bone_index : g.morph_index);
    }
    if (r.AtEnd()) return;
    uint32_t body_count = r.Count(4 * 2 + g.bone_index + 1 + 2 + 1 + 4 * 14 + 1, "rigid bodies");
    model.rigid_bodies.resize(body_count);
    for (RigidBody& b : model.rigid_bodies) b = ReadRigidBody(r, g);
    if (r.AtEnd()) return;
    uint32_t joint_count = r.Count(4 * 2 + 1 + 2 * g.rigid_index + 4 * 30, "joints");
    model.joints.resize(joint_count);
    for (Joint& j : model.joints) j = ReadJoint(r, g);
  } catch (const ParseError& e) {
    // Either list may be half filled when the error comes, with default entries after the last one
    // read. Both are cleared, so no joint is left naming a body that was never read.
    model.rigid_bodies.clear();
    model.joints.clear();
    model.physics_warning = std::string("physics: ") + e.what() + "; the model has no physics";
  }
}

void ParseBody(ByteReader& r, ModelData& model) {
  r.Take(4, "header");
  model.format = ModelFormat::kPmx;
  model.version = r.F32();
  // A band instead of an equality test, since 2.1 has no exact float value.
  if (model.version < 1.95f || model.version > 2.15f) throw ParseError("unsupported PMX version");
  uint8_t global_count = r.U8();
  if (global_count < 8) throw ParseError("too few header settings");
  // Takes all the settings the file declares, though only eight are used: with a count of 9 the
  // extra byte is consumed too, and the model name still starts in the right place.
  const uint8_t* gs = r.Take(global_count, "header settings");
  Globals g;
  g.encoding = gs[0];
  g.extra_uv = gs[1];
  g.vertex_index = gs[2];
  g.texture_index = gs[3];
  g.material_index = gs[4];
  g.bone_index = gs[5];
  g.morph_index = gs[6];
  g.rigid_index = gs[7];
  if (g.encoding > 1 || g.extra_uv > 4 || !ValidIndexSize(g.vertex_index) ||
      !ValidIndexSize(g.texture_index) || !ValidIndexSize(g.material_index) ||
      !ValidIndexSize(g.bone_index) || !ValidIndexSize(g.morph_index) ||
      !ValidIndexSize(g.rigid_index))
    throw ParseError("bad header settings");

  model.name = Text(r, g);
  model.english_name = Text(r, g);
  model.comment = Text(r, g);
  model.english_comment = Text(r, g);

  uint32_t vertex_count = r.Count(33 + g.extra_uv * 16 + g.bone_index, "vertices",
                                  ModelLimits::kVertices);
  model.vertices.resize(vertex_count);
  for (Vertex& v : model.vertices) ReadVertex(r, g, v);

  uint32_t index_count = r.Count(g.vertex_index, "face indices", ModelLimits::kFaces * 3);
  if (index_count % 3 != 0) throw ParseError("face index count is not a multiple of three");
  model.indices.resize(index_count);
  for (uint32_t& i : model.indices) {
    int32_t v = r.VertexIndex(g.vertex_index);
    if (v < 0) throw ParseError("negative face index");
    i = static_cast<uint32_t>(v);
  }

  uint32_t texture_count = r.Count(4, "textures", ModelLimits::kTextures);
  model.textures.resize(texture_count);
  for (std::string& t : model.textures) t = Text(r, g);

  // 86 bytes is the smallest material: 12 for three empty texts, 64 for 16 floats, 6 single bytes
  // (one-byte texture indices included) and 4 for the face count.
  uint32_t material_count = r.Count(86, "materials", ModelLimits::kMaterials);
  model.materials.resize(material_count);
  for (Material& m : model.materials) ReadMaterial(r, g, m);

  uint32_t bone_count = r.Count(4 * 2 + 12 + g.bone_index + 4 + 2, "bones", ModelLimits::kBones);
  model.bones.resize(bone_count);
  for (Bone& b : model.bones) ReadBone(r, g, b);

  uint32_t morph_count = r.Count(4 * 2 + 2 + 4, "morphs", ModelLimits::kMorphs);
  model.morphs.resize(morph_count);
  uint32_t offsets = 0;
  for (Morph& m : model.morphs) {
    m.name = Text(r, g);
    m.english_name = Text(r, g);
    m.panel = r.U8();
    m.type = r.U8();
    m.offset_count = r.Count(1, "morph offsets");
    // The limit is on the sum over all morphs and is applied before ReadMorphOffsets allocates.
    // Count could only assume one byte per offset, as the real size depends on the type.
    offsets = Limited(offsets + m.offset_count, ModelLimits::kMorphOffsets, "morph offsets");
    ReadMorphOffsets(r, g, m);
  }
  ReadPhysics(r, g, model);
}

}  // namespace

// The result is cleared first, so a reused object keeps nothing of an earlier model. On failure it
// holds whatever was read before the error; use it only after true. ValidateModel has to wait for
// the whole body, because indices point forward: a vertex names bones that are read later.
bool ParsePmx(const void* data, size_t size, ModelData& out, std::string& error) {
  out = ModelData{};
  ByteReader r(data, size);
  return TryParse("PMX", error, [&] {
    ParseBody(r, out);
    SetRestFromPositions(out);
    if (std::string reason; !ValidateModel(out, reason)) throw ParseError(reason);
    ValidatePhysics(out);
  });
}

}  // namespace kit
