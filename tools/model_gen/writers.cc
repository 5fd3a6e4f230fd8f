// PMX 2.0, PMD, VMD, BMP and TGA writers for the generated assets.
#include <algorithm>
#include <cstring>

#include "network/text.h"
#include "tools/model_gen/byte_writer.h"
#include "tools/model_gen/gen_model.h"

namespace model_gen {

namespace {

// The length in front counts bytes, not characters: "Root" becomes 8 bytes of UTF-16LE, so an 8
// goes first. It has to be taken after the conversion.
void PmxText(ByteWriter& out, const std::string& utf8) {
  std::string u16 = ConvertCharsetOrThrow(utf8, "UTF-16LE", "UTF-8");
  out.I32(static_cast<int32_t>(u16.size()));
  out.Str(u16);
}

// Writes the 64 bytes of interpolation data that end a bone key in a VMD file.
void VmdCurve(ByteWriter& out, const GenBoneKey& key) {
  // Row 0 holds the four curves interleaved; rows 1..3 are the shifted copies
  // that motion editors write.
  uint8_t row[16];
  // Value p of curve c lands at byte p * 4 + c, so value 1 of curve 2 is byte 6.
  for (int c = 0; c < 4; ++c)
    for (int p = 0; p < 4; ++p) row[p * 4 + c] = key.curve[c][p];
  uint8_t all[64] = {};
  for (int r = 0; r < 4; ++r)
    for (int i = 0; i < 16; ++i) {
      // Row r is row 0 moved left by r bytes, with zeros filling the end: row 3 holds bytes 3 to
      // 15 and then three zeros.
      int src = i + r;
      all[r * 16 + i] = src < 16 ? row[src] : 0;
    }
  for (uint8_t b : all) out.U8(b);
}

// What both formats store alike: a body from its group on (at the position
// given), a joint from its position on.
void WriteBodyFields(ByteWriter& o, const GenRigidBody& b, const Vec3& position) {
  // The order of these calls is the file layout of both formats. The position is a parameter
  // because PMX takes the body's own one, while PMD needs it relative to a bone.
  o.U8(b.group);
  o.U16(b.mask);
  o.U8(b.shape);
  o.Floats(b.size);
  o.Floats(position);
  o.Floats(b.rotation);
  o.F32(b.mass);
  o.F32(b.linear_damping);
  o.F32(b.angular_damping);
  o.F32(b.restitution);
  o.F32(b.friction);
  o.U8(b.mode);
}

void WriteJointFields(ByteWriter& o, const GenJoint& j) {
  // The order of this list is the file order: lower limits before upper ones, linear before
  // angular.
  for (const Vec3* v : {&j.position, &j.rotation, &j.linear_lower, &j.linear_upper, &j.angular_lower,
                        &j.angular_upper, &j.linear_spring, &j.angular_spring})
    o.Floats(*v);
}

// The two sizes must be the ones written in the PMX header, since a reader takes the width of bone
// and body indexes from there.
void WritePmxPhysics(ByteWriter& o, const GenModel& m, int bone_size, int body_size) {
  o.I32(static_cast<int32_t>(m.rigid_bodies.size()));
  for (const auto& b : m.rigid_bodies) {
    // PMX wants a local and an English name. Bodies and joints have just one here, so it fills
    // both fields.
    PmxText(o, b.name);
    PmxText(o, b.name);
    o.Index(b.bone, bone_size);
    WriteBodyFields(o, b, b.position);
  }
  o.I32(static_cast<int32_t>(m.joints.size()));
  for (const auto& j : m.joints) {
    PmxText(o, j.name);
    PmxText(o, j.name);
    o.U8(0);  // spring 6DOF
    o.Index(j.body_a, body_size);
    o.Index(j.body_b, body_size);
    WriteJointFields(o, j);
  }
}

// PMD keeps a body's position relative to its bone (the first bone when it
// has none).
void WritePmdPhysics(ByteWriter& o, const GenModel& m) {
  o.U32(static_cast<uint32_t>(m.rigid_bodies.size()));
  for (const auto& b : m.rigid_bodies) {
    o.Fixed(Utf8ToCp932(b.name), 20);
    // PMD marks a body without a bone with 0xFFFF.
    o.U16(b.bone < 0 ? 0xFFFF : static_cast<uint16_t>(b.bone));
    const size_t at = b.bone < 0 ? 0 : static_cast<size_t>(b.bone);
    // A model without bones gives a zero origin, which leaves the position as it is. With a bone
    // at height 10, a body at height 12 is stored as 2.
    const Vec3 origin = at < m.bones.size() ? m.bones[at].position : Vec3{};
    WriteBodyFields(o, b, Vec3{b.position[0] - origin[0], b.position[1] - origin[1], b.position[2] - origin[2]});
  }
  o.U32(static_cast<uint32_t>(m.joints.size()));
  for (const auto& j : m.joints) {
    o.Fixed(Utf8ToCp932(j.name), 20);
    // Joints name their bodies with 32-bit indexes in PMD, unlike the 16-bit bone index of a body.
    o.U32(static_cast<uint32_t>(j.body_a));
    o.U32(static_cast<uint32_t>(j.body_b));
    WriteJointFields(o, j);
  }
}

}  // namespace

std::string Utf8ToCp932(const std::string& text) {
  return ConvertCharsetOrThrow(text, "CP932", "UTF-8");
}

// Returns the first bone of that exact name, so a later duplicate is not found; -1 when there is
// none.
int GenModel::FindBone(const std::string& bone_name) const {
  for (size_t i = 0; i < bones.size(); ++i)
    if (bones[i].name == bone_name) return static_cast<int>(i);
  return -1;
}

// The keys may come in any order. A motion without keys gives 0, the same as one with keys at
// frame 0 only.
uint32_t GenMotion::LastFrame() const {
  uint32_t last = 0;
  for (const auto& k : keys) last = std::max(last, k.frame);
  for (const auto& k : morph_keys) last = std::max(last, k.frame);
  return last;
}

// Pixels outside the image are dropped, so callers may draw across its edges.
void GenImage::Set(int x, int y, Vec4 c) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
  // Adding 0.5 rounds to the nearest step instead of cutting off: 0.5 becomes 127.5, then 128.
  // Clamping first keeps the result within a byte.
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint8_t>(std::clamp(c[i], 0.0f, 1.0f) * 255.0f + 0.5f);
}

// Unlike Set, a point outside reads the nearest edge pixel. The image must have at least one
// pixel, or the clamp bounds cross.
Vec4 GenImage::Get(int x, int y) const {
  x = std::clamp(x, 0, width - 1);
  y = std::clamp(y, 0, height - 1);
  const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
  return {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
}

// PMX has no table of offsets, so a reader finds each section only by reading the ones before it.
// The order of sections and fields here is therefore part of the format.
std::string WritePmx(const GenModel& m) {
  // Two-byte vertex indexes are unsigned, so they cover every model of fewer than 65536 vertices.
  const int vsize = m.vertices.size() < 65536 ? 2 : 4;
  // These indexes are signed, with -1 for none. One byte reaches 127, so a model has to stay
  // within 128 textures, materials and morphs.
  const int tsize = 1, msize = 1, bsize = 2, morph_size = 1;
  const int rsize = m.rigid_bodies.size() < 128 ? 1 : 2;
  ByteWriter o;
  o.Str("PMX ");
  o.F32(2.0f);
  // The number of setting bytes that follow, from the text encoding to the body index size.
  o.U8(8);
  o.U8(0);  // UTF-16LE
  o.U8(0);  // additional UVs
  o.U8(vsize);
  o.U8(tsize);
  o.U8(msize);
  o.U8(bsize);
  o.U8(morph_size);
  o.U8(rsize);
  PmxText(o, m.name);
  PmxText(o, m.english_name);
  PmxText(o, m.comment);
  PmxText(o, m.comment);

  o.I32(static_cast<int32_t>(m.vertices.size()));
  for (const auto& v : m.vertices) {
    o.Floats(v.position);
    o.Floats(v.normal);
    o.Floats(v.uv);
    // One bone is enough when the first carries the full weight or both are the same. Otherwise
    // only the first weight is stored and the second bone gets the rest: 0.75 leaves it 0.25.
    if (v.weight0 >= 1.0f || v.bone0 == v.bone1) {
      o.U8(0);  // BDEF1
      o.Index(v.bone0, bsize);
    } else {
      o.U8(1);  // BDEF2
      o.Index(v.bone0, bsize);
      o.Index(v.bone1, bsize);
      o.F32(v.weight0);
    }
    o.F32(1.0f);  // edge scale
  }

  // Counts indexes, not triangles: two triangles give 6.
  o.I32(static_cast<int32_t>(m.indices.size()));
  for (uint32_t i : m.indices) {
    if (vsize == 2) o.U16(static_cast<uint16_t>(i));
    else o.I32(static_cast<int32_t>(i));
  }

  o.I32(static_cast<int32_t>(m.textures.size()));
  for (const auto& t : m.textures) PmxText(o, t);

  o.I32(static_cast<int32_t>(m.materials.size()));
  for (const auto& mat : m.materials) {
    PmxText(o, mat.name);
    PmxText(o, mat.name);
    o.Floats(mat.diffuse);
    o.Floats(mat.specular);
    o.F32(mat.specular_power);
    o.Floats(mat.ambient);
    // A material that is only double-sided gets 0x01; one that only casts and receives shadows
    // gets 0x04 + 0x08 = 0x0C.
    uint8_t flags = 0;
    if (mat.double_sided) flags |= 0x01;
    if (mat.ground_shadow) flags |= 0x02;
    if (mat.cast_shadow) flags |= 0x04;
    if (mat.receive_shadow) flags |= 0x08;
    if (mat.edge) flags |= 0x10;
    o.U8(flags);
    o.Floats(mat.edge_color);
    o.F32(mat.edge_size);
    o.Index(mat.texture, tsize);
    o.Index(-1, tsize);  // sphere texture
    o.U8(0);             // sphere mode: none
    // With 1 here the next byte is the number of a built-in toon; with 0 a reader would take it
    // for a texture index.
    o.U8(1);             // shared toon
    o.U8(0);             // toon01
    PmxText(o, "");
    // Materials take their faces from the index list one after another, so these counts must add
    // up to its length and follow its order.
    o.I32(mat.index_count);
  }

  o.I32(static_cast<int32_t>(m.bones.size()));
  for (const auto& b : m.bones) {
    PmxText(o, b.name);
    PmxText(o, b.english);
    o.Floats(b.position);
    o.Index(b.parent, bsize);
    o.I32(b.ik ? 1 : 0);  // deform layer: IK after the chain it drives
    // Every bone can be rotated and operated. 0x0001 says that the tail is a bone index, as
    // written below, and not an offset of three floats.
    uint16_t flags = 0x0001 | 0x0002 | 0x0010;
    if (b.visible) flags |= 0x0008;
    if (b.translatable) flags |= 0x0004;
    if (b.ik) flags |= 0x0020;
    o.U16(flags);
    o.Index(b.tail, bsize);
    // This block may only be there when flag 0x0020 is set; a reader decides by the flag whether
    // to expect it.
    if (b.ik) {
      o.Index(b.ik_target, bsize);
      o.I32(b.ik_loops);
      o.F32(b.ik_limit);
      o.I32(static_cast<int32_t>(b.ik_links.size()));
      for (const auto& l : b.ik_links) {
        o.Index(l.bone, bsize);
        o.U8(l.limited ? 1 : 0);
        // The angle limits follow only when the byte before them is 1.
        if (l.limited) {
          o.Floats(l.min);
          o.Floats(l.max);
        }
      }
    }
  }

  o.I32(static_cast<int32_t>(m.morphs.size()));
  for (const auto& morph : m.morphs) {
    PmxText(o, morph.name);
    PmxText(o, morph.english);
    o.U8(static_cast<uint8_t>(morph.panel));
    o.U8(1);  // vertex morph
    o.I32(static_cast<int32_t>(morph.offsets.size()));
    for (const auto& [vertex, offset] : morph.offsets) {
      // Must be the same width as in the face list, as the header gives one size for both.
      if (vsize == 2) o.U16(static_cast<uint16_t>(vertex));
      else o.I32(static_cast<int32_t>(vertex));
      o.Floats(offset);
    }
  }
  // Display frames: the two special ones every editor expects.
  o.I32(2);
  PmxText(o, "Root");
  PmxText(o, "Root");
  o.U8(1);
  o.I32(1);
  // Kind 0 is a bone, and the entry names bone 0, so the model needs at least one bone.
  o.U8(0);
  o.Index(0, bsize);
  PmxText(o, "表情");
  PmxText(o, "Exp");
  o.U8(1);
  o.I32(static_cast<int32_t>(m.morphs.size()));
  for (size_t i = 0; i < m.morphs.size(); ++i) {
    o.U8(1);  // a morph
    o.Index(static_cast<int32_t>(i), morph_size);
  }
  WritePmxPhysics(o, m, bsize, rsize);
  return o.Release();
}

// PMD stores text as CP932 in fields of fixed size and most indexes in 16 bits, so vertices and
// bones must be countable within that range.
std::string WritePmd(const GenModel& m) {
  ByteWriter o;
  o.Str("Pmd");
  o.F32(1.0f);
  o.Fixed(Utf8ToCp932(m.name), 20);
  o.Fixed(Utf8ToCp932(m.comment), 256);

  o.U32(static_cast<uint32_t>(m.vertices.size()));
  for (const auto& v : m.vertices) {
    o.Floats(v.position);
    o.Floats(v.normal);
    o.Floats(v.uv);
    o.U16(static_cast<uint16_t>(v.bone0));
    o.U16(static_cast<uint16_t>(v.bone1));
    // The weight is a whole percentage of the first bone: 0.75 is stored as 75.
    o.U8(static_cast<uint8_t>(std::clamp(v.weight0, 0.0f, 1.0f) * 100.0f + 0.5f));
    o.U8(0);  // edge on
  }
  o.U32(static_cast<uint32_t>(m.indices.size()));
  for (uint32_t i : m.indices) o.U16(static_cast<uint16_t>(i));

  o.U32(static_cast<uint32_t>(m.materials.size()));
  for (const auto& mat : m.materials) {
    o.F32(mat.diffuse[0]);
    o.F32(mat.diffuse[1]);
    o.F32(mat.diffuse[2]);
    o.F32(mat.diffuse[3]);
    // PMD puts the specular power before the specular colour; PMX has them the other way round.
    o.F32(mat.specular_power);
    o.Floats(mat.specular);
    o.Floats(mat.ambient);
    o.U8(0);  // toon01
    o.U8(mat.edge ? 1 : 0);
    o.U32(static_cast<uint32_t>(mat.index_count));
    // PMD has no texture list, so each material carries its file name itself.
    o.Fixed(mat.texture >= 0 ? m.textures[mat.texture] : std::string(), 20);
  }

  o.U16(static_cast<uint16_t>(m.bones.size()));
  for (const auto& b : m.bones) {
    o.Fixed(Utf8ToCp932(b.name), 20);
    o.U16(b.parent < 0 ? 0xFFFF : static_cast<uint16_t>(b.parent));
    // A missing tail is written as 0, while a missing parent is 0xFFFF.
    o.U16(b.tail < 0 ? 0 : static_cast<uint16_t>(b.tail));
    // 2 is an IK bone, 1 can turn and move, 0 only turns. Hidden bones become 7 below, except IK
    // bones, which keep their 2.
    uint8_t type = b.ik ? 2 : (b.translatable ? 1 : 0);
    if (!b.visible && !b.ik) type = 7;
    o.U8(type);
    o.U16(b.ik ? static_cast<uint16_t>(b.ik_target) : 0);
    o.Floats(b.position);
  }

  // PMD keeps IK data in a list of its own after the bones. It is collected first because its
  // length is written in front.
  std::vector<const GenBone*> iks;
  std::vector<int> ik_index;
  for (size_t i = 0; i < m.bones.size(); ++i)
    if (m.bones[i].ik) {
      iks.push_back(&m.bones[i]);
      ik_index.push_back(static_cast<int>(i));
    }
  o.U16(static_cast<uint16_t>(iks.size()));
  for (size_t k = 0; k < iks.size(); ++k) {
    const GenBone& b = *iks[k];
    o.U16(static_cast<uint16_t>(ik_index[k]));
    o.U16(static_cast<uint16_t>(b.ik_target));
    // The chain length is a single byte, so a chain may have at most 255 links.
    o.U8(static_cast<uint8_t>(b.ik_links.size()));
    o.U16(static_cast<uint16_t>(b.ik_loops));
    o.F32(b.ik_limit / 4.0f);  // PMD keeps a quarter of the angle
    for (const auto& l : b.ik_links) o.U16(static_cast<uint16_t>(l.bone));
  }

  // Morphs: the base lists every vertex a morph moves, at its rest position;
  // the others index into that list.
  std::vector<uint32_t> base;
  // Each vertex is listed once, in the order first met: morphs moving 5, 9 and 9, 12 give the base
  // 5, 9, 12, and the second morph then refers to 9 as entry 1.
  for (const auto& morph : m.morphs)
    for (const auto& offset : morph.offsets)
      if (std::find(base.begin(), base.end(), offset.first) == base.end()) base.push_back(offset.first);
  // The base counts as a morph of its own, so two morphs give 3. Without morphs there is no base
  // either.
  o.U16(static_cast<uint16_t>(m.morphs.empty() ? 0 : m.morphs.size() + 1));
  if (!m.morphs.empty()) {
    o.Fixed("base", 20);
    o.U32(static_cast<uint32_t>(base.size()));
    o.U8(0);
    for (uint32_t v : base) {
      o.U32(v);
      o.Floats(m.vertices[v].position);
    }
    for (const auto& morph : m.morphs) {
      o.Fixed(Utf8ToCp932(morph.name), 20);
      o.U32(static_cast<uint32_t>(morph.offsets.size()));
      o.U8(static_cast<uint8_t>(morph.panel));
      for (const auto& [vertex, offset] : morph.offsets) {
        // The search cannot miss, because the base was built from these same offsets.
        o.U32(static_cast<uint32_t>(std::find(base.begin(), base.end(), vertex) - base.begin()));
        o.Floats(offset);
      }
    }
  }
  o.U8(static_cast<uint8_t>(m.morphs.size()));  // morph display list
  // Entry 0 is the base, which is not shown, so the morphs start at 1.
  for (size_t i = 0; i < m.morphs.size(); ++i) o.U16(static_cast<uint16_t>(i + 1));
  o.U8(1);   // bone display groups
  o.Fixed(Utf8ToCp932("体"), 50);
  uint32_t shown = 0;
  // The number of visible bones stands before the list, hence a separate pass to count them.
  for (const auto& b : m.bones) shown += b.visible ? 1 : 0;
  o.U32(shown);
  for (size_t i = 0; i < m.bones.size(); ++i)
    if (m.bones[i].visible) {
      o.U16(static_cast<uint16_t>(i));
      o.U8(1);
    }
  // English names
  o.U8(1);
  o.Fixed(m.english_name, 20);
  o.Fixed(m.comment.substr(0, 0), 256);
  for (const auto& b : m.bones) o.Fixed(b.english, 20);
  // The base gets no English name, so there is one fewer than the morph count above.
  for (const auto& morph : m.morphs) o.Fixed(morph.english, 20);
  o.Fixed("Body", 50);
  // Toon texture names
  for (int i = 1; i <= 10; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "toon%02d.bmp", i);
    o.Fixed(name, 100);
  }
  WritePmdPhysics(o, m);
  return o.Release();
}

// A VMD file names its bones and morphs by text, not by index, so the names must match those in
// the model.
std::string WriteVmd(const GenMotion& motion) {
  ByteWriter o;
  o.Fixed("Vocaloid Motion Data 0002", 30);
  o.Fixed(Utf8ToCp932(motion.model_name), 20);
  o.U32(static_cast<uint32_t>(motion.keys.size()));
  for (const auto& k : motion.keys) {
    o.Fixed(Utf8ToCp932(k.bone), 15);
    o.U32(k.frame);
    o.Floats(k.position);
    o.Floats(k.rotation);
    VmdCurve(o, k);
  }
  o.U32(static_cast<uint32_t>(motion.morph_keys.size()));
  for (const auto& k : motion.morph_keys) {
    o.Fixed(Utf8ToCp932(k.morph), 15);
    o.U32(k.frame);
    o.F32(k.weight);
  }
  // Empty sections still need their zero counts, so that a reader finds the next one.
  o.U32(0);  // camera
  o.U32(0);  // light
  o.U32(0);  // self shadow
  o.U32(0);  // IK switches
  return o.Release();
}

std::string WriteBmp(const GenImage& img) {
  // 24-bit, bottom-up rows padded to four bytes.
  const int row = (img.width * 3 + 3) & ~3;
  const uint32_t pixels = static_cast<uint32_t>(row) * img.height;
  ByteWriter o;
  o.Str("BM");
  // Pixel data starts after 54 bytes: 14 of file header and 40 of image header.
  o.U32(54 + pixels);
  o.U32(0);
  o.U32(54);
  o.U32(40);
  o.I32(img.width);
  // A positive height means that the bottom row comes first, which is why the loop below runs from
  // the last row up.
  o.I32(img.height);
  o.U16(1);
  o.U16(24);
  o.U32(0);
  o.U32(pixels);
  o.I32(2835);
  o.I32(2835);
  o.U32(0);
  o.U32(0);
  for (int y = img.height - 1; y >= 0; --y) {
    for (int x = 0; x < img.width; ++x) {
      const uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
      // BMP stores blue, green, red; alpha is dropped.
      o.U8(p[2]);
      o.U8(p[1]);
      o.U8(p[0]);
    }
    for (int i = img.width * 3; i < row; ++i) o.U8(0);
  }
  return o.Release();
}

std::string WriteTga(const GenImage& img) {
  // Uncompressed 32-bit, top-left origin.
  ByteWriter o;
  o.U8(0);
  o.U8(0);
  // Type 2 is uncompressed true colour, so the five colour map bytes after it stay zero.
  o.U8(2);
  for (int i = 0; i < 5; ++i) o.U8(0);
  o.U16(0);
  o.U16(0);
  o.U16(static_cast<uint16_t>(img.width));
  o.U16(static_cast<uint16_t>(img.height));
  o.U8(32);
  o.U8(0x28);  // 8 alpha bits, top-left origin
  // The top-left origin matches the order of rgba, so rows need no flipping; only red and blue
  // change places.
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    o.U8(img.rgba[i + 2]);
    o.U8(img.rgba[i + 1]);
    o.U8(img.rgba[i]);
    o.U8(img.rgba[i + 3]);
  }
  return o.Release();
}

}  // namespace model_gen
