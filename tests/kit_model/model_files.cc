/*
 * Builds PMD, PMX and VMD files in memory, field by field, so that tests know what a parser has to
 * read back. Each builder appends to a Bytes writer in file order and returns the result; nothing
 * is patched afterwards, so a count is written before its records and has to agree with the loop
 * that follows it. PMD and VMD names go out as CP932 in fixed-width fields, PMX texts with a
 * length in front in the encoding the options choose. Some references between records are fixed
 * numbers, so the bone list passed in has to suit them.
 */
#include "model_files.h"

#include "network/text.h"

namespace kit_test {

namespace {

// The length in front counts encoded bytes, not characters: "body.png" is written as 16 in
// UTF-16LE and 8 in UTF-8. Any encoding but 1 is written as UTF-16LE.
void PmxText(Bytes& b, const std::string& utf8, int encoding) {
  std::string text = encoding == 1 ? utf8 : ConvertCharsetOrThrow(utf8, "UTF-16LE", "UTF-8");
  b.I32(static_cast<int32_t>(text.size()));
  b.Str(text);
}

}  // namespace

std::string Utf8ToCp932(const std::string& utf8) {
  return ConvertCharsetOrThrow(utf8, "CP932", "UTF-8");
}

std::vector<TestBone> LegBones() {
  // Parents are indices into this list. The IK bone has no parent and rests exactly on the ankle,
  // so at rest the chain already reaches its goal. MakePmx counts on this order.
  return {{"センター", -1, {0, 8, 0}, true},
          {"右足", 0, {-1, 8, 0}},
          {"右ひざ", 1, {-1, 4, 0}},
          {"右足首", 2, {-1, 0.5f, 0}},
          {"右足ＩＫ", -1, {-1, 0.5f, 0}, true}};
}

std::string MakePmd(const std::vector<TestBone>& bones, int ik_bone, int ik_target,
                    const std::vector<int>& ik_links, uint16_t loops, float weight) {
  // A negative ik_bone leaves the IK chain out, and ik_target, ik_links, loops and weight are then
  // ignored.
  Bytes b;
  b.Str("Pmd");
  b.F32(1.0f);
  b.FixedCp932("テスト", 20);
  b.FixedCp932("モデリング：作者 です", 256);
  // Three vertices: the third has the "no edge" flag.
  b.U32(3);
  for (int i = 0; i < 3; ++i) {
    b.Vec(glm::vec3(i, i * 2.0f, 0.0f));
    b.Vec(glm::vec3(0.0f, 0.0f, -1.0f));
    b.Vec(glm::vec2(0.5f, 0.25f * i));
    b.U16(0);
    // The second bone falls back to 0 when there is only one, so the index stays valid. The byte
    // after it is the first bone's share in percent: vertex 1 is 30% bone 0 and 70% bone 1.
    b.U16(bones.size() > 1 ? 1 : 0);
    b.U8(i == 1 ? 30 : 100);
    b.U8(i == 2 ? 1 : 0);
  }
  b.U32(3);
  b.U16(0); b.U16(1); b.U16(2);
  b.U32(1);
  b.Vec(glm::vec4(0.8f, 0.7f, 0.6f, 1.0f));
  b.F32(5.0f);
  b.Vec(glm::vec3(0.1f));
  b.Vec(glm::vec3(0.2f));
  b.U8(0);  // toon 0 → "mytoon.bmp"
  b.U8(1);  // edge
  b.U32(3);
  b.Fixed("tex.bmp*env.spa", 20);
  b.U16(static_cast<uint16_t>(bones.size()));
  for (const TestBone& bone : bones) {
    b.FixedCp932(bone.name, 20);
    // PMD bone indices are unsigned 16 bits, with 0xFFFF for none.
    b.U16(bone.parent < 0 ? 0xFFFF : static_cast<uint16_t>(bone.parent));
    b.U16(0xFFFF);
    b.U8(bone.translatable ? 1 : 0);
    b.U16(0xFFFF);
    b.Vec(bone.position);
  }
  b.U16(ik_bone >= 0 ? 1 : 0);
  if (ik_bone >= 0) {
    b.U16(static_cast<uint16_t>(ik_bone));
    b.U16(static_cast<uint16_t>(ik_target));
    b.U8(static_cast<uint8_t>(ik_links.size()));
    b.U16(loops);
    b.F32(weight);
    for (int l : ik_links) b.U16(static_cast<uint16_t>(l));
  }
  // Morphs: base with two vertices.
  b.U16(1);
  // In PMD the first morph, of type 0, lists the model vertices that later morphs refer to by
  // position in that list. It is the only one here, so the file has no morph that moves anything.
  b.FixedCp932("base", 20);
  b.U32(2);
  b.U8(0);
  for (int i = 0; i < 2; ++i) {
    b.U32(i);
    b.Vec(glm::vec3(0.0f));
  }
  b.U8(0);        // morph display list
  b.U8(1);        // bone groups
  b.Fixed("group", 50);
  b.U32(0);       // bone display list
  b.U8(1);        // English names
  b.Fixed("Test", 20);
  b.Fixed("English comment", 256);
  // The English block has a name for each bone, then for each morph except the base, then for each
  // group. With only a base morph, the group name comes straight after the bones.
  for (size_t i = 0; i < bones.size(); ++i) b.Fixed("bone" + std::to_string(i), 20);
  b.Fixed("group", 50);
  b.Fixed("mytoon.bmp", 100);
  // The toon list has ten fields of 100 bytes. The custom name above fills the first, so i = 1
  // gives "toon02.bmp".
  for (int i = 1; i < 10; ++i) b.Fixed("toon0" + std::to_string(i + 1) + ".bmp", 100);
  return b.Release();
}

std::string MakePmx(const PmxOptions& o, const std::vector<TestBone>& bones) {
  Bytes b;
  b.Str("PMX ");
  b.F32(o.version);
  // Eight settings follow: the encoding, the number of additional UVs, and the byte widths of
  // vertex, texture, material, bone, morph and rigid body indices. The Index calls below have to
  // use the same widths, or a reader loses its place.
  b.U8(8);
  b.U8(static_cast<uint8_t>(o.encoding));
  b.U8(1);  // one additional UV
  b.U8(static_cast<uint8_t>(o.vertex_index));
  b.U8(static_cast<uint8_t>(o.texture_index));
  b.U8(1);
  b.U8(static_cast<uint8_t>(o.bone_index));
  b.U8(1);
  b.U8(1);
  PmxText(b, "ベロア", o.encoding);
  PmxText(b, "Velloa", o.encoding);
  PmxText(b, "コメント", o.encoding);
  PmxText(b, "comment", o.encoding);
  const int bi = o.bone_index;
  b.I32(4);
  for (int v = 0; v < 4; ++v) {
    b.Vec(glm::vec3(v, 0.0f, v % 2));
    b.Vec(glm::vec3(0.0f, 1.0f, 0.0f));
    b.Vec(glm::vec2(0.1f * v, 0.2f));
    b.Vec(glm::vec4(9.0f));  // additional UV
    b.U8(static_cast<uint8_t>(v));  // 0 BDEF1, 1 BDEF2, 2 BDEF4, 3 SDEF
    switch (v) {
      case 0: b.Index(1, bi); break;
      // BDEF2 stores only the first bone's weight; the second takes the rest, here 0.25 on bone 0
      // and 0.75 on bone 1.
      case 1: b.Index(0, bi); b.Index(1, bi); b.F32(0.25f); break;
      case 2:
        for (int k = 0; k < 4; ++k) b.Index(k % 2, bi);
        b.F32(1.0f); b.F32(1.0f); b.F32(2.0f); b.F32(0.0f);  // normalised to .25 .25 .5 0
        break;
      case 3:
        b.Index(1, bi); b.Index(0, bi); b.F32(0.75f);
        for (int k = 0; k < 9; ++k) b.F32(k + 1.0f);  // centre, R0, R1
        break;
    }
    b.F32(0.5f);
  }
  b.I32(6);
  for (int i : {0, 1, 2, 0, 2, 3}) b.Index(i, o.vertex_index);
  b.I32(2);
  PmxText(b, "body.png", o.encoding);
  PmxText(b, "toon.bmp", o.encoding);
  b.I32(2);
  for (int m = 0; m < 2; ++m) {
    PmxText(b, m == 0 ? "肌" : "服", o.encoding);
    PmxText(b, "", o.encoding);
    b.Vec(glm::vec4(1.0f, 0.9f, 0.8f, m == 0 ? 1.0f : 0.5f));
    b.Vec(glm::vec3(0.0f));
    b.F32(10.0f);
    b.Vec(glm::vec3(0.3f));
    b.U8(m == 0 ? 0x11 : 0x00);  // double-sided + edge for the first
    b.Vec(glm::vec4(0.1f, 0.2f, 0.3f, 1.0f));
    b.F32(m == 0 ? 1.5f : 0.0f);
    b.Index(m == 0 ? 0 : -1, o.texture_index);
    b.Index(-1, o.texture_index);
    b.U8(0);
    // The byte written first says how the toon is given: 0 for a texture index, here "toon.bmp", 1
    // for the one-byte number of a shared toon.
    if (m == 0) {
      b.U8(0);
      b.Index(1, o.texture_index);
    } else {
      b.U8(1);
      b.U8(3);
    }
    PmxText(b, "memo", o.encoding);
    // Materials take their indices from the face list in order, so two times 3 has to use up the 6
    // written above.
    b.I32(3);
  }
  b.I32(static_cast<int32_t>(bones.size()));
  // Bones 1, 2 and 3 are referred to by number below, so the list needs them besides the IK bone
  // at its end: at least five bones.
  const int last = static_cast<int>(bones.size()) - 1;
  for (int i = 0; i <= last; ++i) {
    const TestBone& bone = bones[i];
    PmxText(b, bone.name, o.encoding);
    PmxText(b, "", o.encoding);
    b.Vec(bone.position);
    b.Index(bone.parent, bi);
    b.I32(i == last ? 1 : 0);  // the IK bone on layer 1
    // Rotatable, visible and operable. Bit 0x0001 stays clear, which makes the tail an offset
    // instead of a bone index. Bits 0x0100 and 0x0020 announce the append and IK fields, so each
    // has to be set under the same condition as the block that writes them.
    uint16_t flags = 0x0002 | 0x0008 | 0x0010;
    if (bone.translatable) flags |= 0x0004;
    if (i == 2) flags |= 0x0100;
    if (i == last) flags |= 0x0020 | 0x0004;
    b.U16(flags);
    b.Vec(glm::vec3(0.0f, 1.0f, 0.0f));  // tail offset
    if (i == 2) {
      b.Index(1, bi);
      b.F32(0.5f);
    }
    if (i == last) {
      b.Index(3, bi);
      b.I32(20);
      b.F32(1.0f);
      b.I32(2);
      b.Index(2, bi);
      b.U8(1);
      // The lower and then the upper limit in radians: the knee bends about x between -180 and
      // -0.5 degrees. Link 1 has a 0 flag and so no limits.
      b.Vec(glm::vec3(-3.14159f, 0.0f, 0.0f));
      b.Vec(glm::vec3(-0.00873f, 0.0f, 0.0f));
      b.Index(1, bi);
      b.U8(0);
    }
  }
  b.I32(3);
  PmxText(b, "あ", o.encoding);
  PmxText(b, "a", o.encoding);
  b.U8(3);
  b.U8(1);  // vertex morph
  b.I32(2);
  for (int k = 0; k < 2; ++k) {
    b.Index(k, o.vertex_index);
    b.Vec(glm::vec3(0.1f));
  }
  PmxText(b, "bone", o.encoding);
  PmxText(b, "", o.encoding);
  b.U8(4);
  b.U8(2);  // bone morph
  b.I32(1);
  b.Index(0, bi);
  b.Vec(glm::vec3(0.0f));
  b.Vec(glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
  PmxText(b, "mat", o.encoding);
  PmxText(b, "", o.encoding);
  b.U8(4);
  b.U8(8);  // material morph
  b.I32(1);
  b.U8(0);
  b.U8(0);
  // After material 0 and operation 0 (multiply) come 4 diffuse, 3 specular, 1 power, 3 ambient, 4
  // edge colour, 1 edge size and 4 each for texture, sphere and toon: 28 floats.
  for (int k = 0; k < 28; ++k) b.F32(0.0f);
  // Display frames and rigid bodies follow in real files; the parser stops here.
  b.I32(0);
  b.I32(0);
  b.I32(0);
  return b.Release();
}

std::string MakeVmd(const std::string& model_name, const std::vector<TestKey>& keys,
                    uint32_t morph_keys, bool old_header) {
  Bytes b;
  // The header decides the width of the model name after it: 10 bytes for the old one, 20 for the
  // new.
  b.Fixed(old_header ? "Vocaloid Motion Data file" : "Vocaloid Motion Data 0002", 30);
  b.FixedCp932(model_name, old_header ? 10 : 20);
  b.U32(static_cast<uint32_t>(keys.size()));
  for (const TestKey& k : keys) {
    b.FixedCp932(k.bone, 15);
    b.U32(k.frame);
    b.Vec(k.translation);
    // The file wants x, y, z, w, while the glm::quat constructor takes w first.
    b.F32(k.rotation.x);
    b.F32(k.rotation.y);
    b.F32(k.rotation.z);
    b.F32(k.rotation.w);
    uint8_t table[64] = {};
    // The curves are interleaved: byte j of all four channels, then byte j + 1. curve[2][1] lands
    // in table[6].
    for (int c = 0; c < 4; ++c)
      for (int j = 0; j < 4; ++j) table[j * 4 + c] = k.curve[c][j];
    // The other three rows of the table repeat the first shifted; fill them
    // with junk that a correct reader ignores.
    for (int i = 16; i < 64; ++i) table[i] = 99;
    b.Raw(table, 64);
  }
  b.U32(morph_keys);
  for (uint32_t i = 0; i < morph_keys; ++i) {
    b.FixedCp932("まばたき", 15);
    b.U32(i);
    b.F32(1.0f);
  }
  b.U32(0);  // camera keys
  return b.Release();
}

}  // namespace kit_test
