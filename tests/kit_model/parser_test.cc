/*
 * Checks the model and motion readers by comparing parsed structures with known input. PMD, PMX
 * and VMD files are built in memory by the kit_test makers, while X files are text held here.
 * Model bytes go through one entry point that gets only data and a length, and VMD motions go to
 * their own parser. Some tests then patch single bytes or cut the tail of a built file, so they
 * depend on the exact layout the makers write.
 */
#include <gtest/gtest.h>

#include <numbers>

#include "kit/animation.h"
#include "kit/byte_reader.h"
#include "kit/model_data.h"
#include "kit/pmd_parser.h"
#include "kit/pmx_parser.h"
#include "kit/x_parser.h"
#include "model_files.h"

namespace {

using kit_test::LegBones;

// No file name or format is passed on, so the format has to be recognised from the bytes
// themselves. That is why the tests also check m.format.
bool Parse(const std::string& file, kit::ModelData& model, std::string& error) {
  return kit::ParseModel(file.data(), file.size(), model, error);
}

TEST(PmdParser, ReadsEverySectionWithCp932Names) {
  // Bone 4 becomes an IK bone with target 3, links 2 and 1, 40 loops and a stored limit of 0.5.
  // The IK checks further down read these same numbers back.
  std::string file = kit_test::MakePmd(LegBones(), 4, 3, {2, 1}, 40, 0.5f);
  kit::ModelData m;
  std::string error;
  ASSERT_TRUE(Parse(file, m, error)) << error;
  EXPECT_EQ(m.format, kit::ModelFormat::kPmd);
  EXPECT_EQ(m.name, "テスト");
  EXPECT_EQ(m.comment, "モデリング：作者 です");
  EXPECT_EQ(m.english_name, "Test");
  // ASSERT rather than EXPECT, because the next lines index the list and must not run on a shorter
  // one.
  ASSERT_EQ(m.vertices.size(), 3u);
  EXPECT_FLOAT_EQ(m.vertices[1].position.y, 2.0f);
  EXPECT_FLOAT_EQ(m.vertices[1].weights[0], 0.3f);
  // PMD stores a single weight for two bones, so the second is the remainder: 1 - 0.3 = 0.7.
  EXPECT_FLOAT_EQ(m.vertices[1].weights[1], 0.7f);
  EXPECT_EQ(m.vertices[1].bones[1], 1);
  // The edge setting of a PMD vertex is only on or off, and it arrives here as a scale of 1 or 0.
  EXPECT_FLOAT_EQ(m.vertices[0].edge_scale, 1.0f);
  EXPECT_FLOAT_EQ(m.vertices[2].edge_scale, 0.0f);
  EXPECT_EQ(m.FaceCount(), 1u);

  ASSERT_EQ(m.materials.size(), 1u);
  const kit::Material& mat = m.materials[0];
  EXPECT_TRUE(mat.draw_edge);
  EXPECT_FLOAT_EQ(mat.edge_size, 1.0f);
  EXPECT_EQ(mat.index_count, 3u);
  // The material holds "tex.bmp*env.spa" in one field. It is split at the star into two entries,
  // and the custom toon is added as the third, so the indices below are 0, 1 and 2.
  ASSERT_EQ(m.textures, (std::vector<std::string>{"tex.bmp", "env.spa", "mytoon.bmp"}));
  EXPECT_EQ(mat.texture, 0);
  EXPECT_EQ(mat.sphere_texture, 1);
  // The .spa ending selects mode 2, the additive sphere map.
  EXPECT_EQ(mat.sphere_mode, 2);
  EXPECT_EQ(mat.toon_texture, 2);

  ASSERT_EQ(m.bones.size(), 5u);
  EXPECT_EQ(m.bones[2].name, "右ひざ");
  EXPECT_EQ(m.bones[2].english_name, "bone2");
  EXPECT_EQ(m.bones[2].parent, 1);
  EXPECT_TRUE(m.bones[0].translatable);
  // Rest transform relative to the parent.
  EXPECT_FLOAT_EQ(m.bones[2].rest_local[3].y, -4.0f);
  EXPECT_EQ(m.IkCount(), 1u);
  const kit::IkChain& ik = m.bones[4].ik;
  EXPECT_EQ(ik.target, 3);
  EXPECT_EQ(ik.loop_count, 40);
  // The stored limit of 0.5 comes out multiplied by four: 0.5 * 4 = 2.0.
  EXPECT_FLOAT_EQ(ik.limit_angle, 2.0f);
  ASSERT_EQ(ik.links.size(), 2u);
  EXPECT_EQ(ik.links[0].bone, 2);
  EXPECT_TRUE(ik.links[0].has_limit);  // the knee, by its name
  // An upper bound below zero keeps the knee's x angle negative, so the solver can't bend the leg
  // the wrong way.
  EXPECT_LT(ik.links[0].upper.x, 0.0f);
  EXPECT_FALSE(ik.links[1].has_limit);
  ASSERT_EQ(m.morphs.size(), 1u);
  EXPECT_EQ(m.morphs[0].offset_count, 2u);
}

TEST(PmdParser, SharedToonNamesAreNotTextures) {
  // Material toon 1 → "toon02.bmp", one of the shared toons.
  std::string file = kit_test::MakePmd(LegBones(), -1, 0, {}, 0, 0.0f);
  // In a PMD material the toon index (1 byte), the edge flag (1 byte) and the index count (4
  // bytes) stand right before the texture name, so the toon index is 6 bytes ahead of it.
  size_t toon_offset = file.find("tex.bmp*env.spa") - 6;
  file[toon_offset] = 1;
  kit::ModelData m;
  std::string error;
  ASSERT_TRUE(Parse(file, m, error)) << error;
  EXPECT_EQ(m.materials[0].shared_toon, 1);
  EXPECT_EQ(m.materials[0].toon_texture, -1);
  // Just the texture and the sphere map are listed. A shared toon is kept as a number and adds no
  // entry.
  EXPECT_EQ(m.textures.size(), 2u);
}

class PmxParserTest : public testing::TestWithParam<kit_test::PmxOptions> {};

// Runs once for each option set listed below. The expected values are the same for all of them
// except the version, so neither text encoding nor index width may change the result.
TEST_P(PmxParserTest, ReadsEverySection) {
  std::string file = kit_test::MakePmx(GetParam(), LegBones());
  kit::ModelData m;
  std::string error;
  ASSERT_TRUE(Parse(file, m, error)) << error;
  EXPECT_EQ(m.format, kit::ModelFormat::kPmx);
  EXPECT_FLOAT_EQ(m.version, GetParam().version);
  EXPECT_EQ(m.name, "ベロア");
  EXPECT_EQ(m.english_name, "Velloa");
  EXPECT_EQ(m.comment, "コメント");
  ASSERT_EQ(m.vertices.size(), 4u);
  // The four vertices use four kinds of weighting: one bone, two bones, four bones and SDEF. With
  // a single bone the weight is a full 1.0.
  EXPECT_EQ(m.vertices[0].bones[0], 1);
  EXPECT_FLOAT_EQ(m.vertices[0].weights[0], 1.0f);
  EXPECT_FLOAT_EQ(m.vertices[1].weights[0], 0.25f);
  EXPECT_FLOAT_EQ(m.vertices[1].weights[1], 0.75f);
  EXPECT_FLOAT_EQ(m.vertices[2].weights[2], 0.5f);  // BDEF4 normalised
  EXPECT_FLOAT_EQ(m.vertices[3].weights[0], 0.75f);  // SDEF: two bones, and its points
  EXPECT_EQ(m.vertices[3].bones[0], 1);
  EXPECT_TRUE(m.vertices[3].sdef);
  EXPECT_FALSE(m.vertices[1].sdef);
  EXPECT_EQ(m.vertices[3].sdef_c, glm::vec3(1, 2, 3));
  EXPECT_EQ(m.vertices[3].sdef_r0, glm::vec3(4, 5, 6));
  EXPECT_EQ(m.vertices[3].sdef_r1, glm::vec3(7, 8, 9));
  EXPECT_EQ(m.vertices[0].uv1, glm::vec4(9.0f));
  EXPECT_FLOAT_EQ(m.vertices[3].edge_scale, 0.5f);
  EXPECT_FLOAT_EQ(m.vertices[2].uv.x, 0.2f);
  // Two triangles over four vertices, sharing the edge from 0 to 2.
  EXPECT_EQ(m.indices, (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
  EXPECT_EQ(m.textures, (std::vector<std::string>{"body.png", "toon.bmp"}));
  ASSERT_EQ(m.materials.size(), 2u);
  EXPECT_EQ(m.materials[0].name, "肌");
  EXPECT_TRUE(m.materials[0].double_sided);
  EXPECT_TRUE(m.materials[0].draw_edge);
  EXPECT_FLOAT_EQ(m.materials[0].edge_size, 1.5f);
  EXPECT_FLOAT_EQ(m.materials[0].edge_color.z, 0.3f);
  EXPECT_EQ(m.materials[0].texture, 0);
  // The two materials take their toon in different ways: this one by an index into the textures,
  // the next by a shared toon number.
  EXPECT_EQ(m.materials[0].toon_texture, 1);
  EXPECT_EQ(m.materials[1].texture, -1);
  EXPECT_EQ(m.materials[1].shared_toon, 3);
  EXPECT_FALSE(m.materials[1].draw_edge);
  ASSERT_EQ(m.bones.size(), 5u);
  EXPECT_EQ(m.bones[3].name, "右足首");
  EXPECT_EQ(m.bones[4].layer, 1);
  EXPECT_EQ(m.bones[2].append_parent, 1);
  EXPECT_TRUE(m.bones[2].append_rotate);
  EXPECT_FLOAT_EQ(m.bones[2].append_ratio, 0.5f);
  ASSERT_TRUE(m.bones[4].is_ik);
  EXPECT_EQ(m.bones[4].ik.target, 3);
  EXPECT_EQ(m.bones[4].ik.loop_count, 20);
  ASSERT_EQ(m.bones[4].ik.links.size(), 2u);
  EXPECT_TRUE(m.bones[4].ik.links[0].has_limit);
  EXPECT_FLOAT_EQ(m.bones[4].ik.links[0].lower.x, -3.14159f);
  ASSERT_EQ(m.morphs.size(), 3u);
  EXPECT_EQ(m.morphs[0].name, "あ");
  ASSERT_EQ(m.morphs[0].vertex.size(), 2u);
  EXPECT_EQ(m.morphs[0].vertex[1].vertex, 1u);
  EXPECT_FLOAT_EQ(m.morphs[0].vertex[1].offset.y, 0.1f);
  ASSERT_EQ(m.morphs[1].bone.size(), 1u);
  EXPECT_EQ(m.morphs[1].bone[0].bone, 0);
  // Type 8 is a material morph, so its offset lands in the material list, not in the vertex or
  // bone list.
  EXPECT_EQ(m.morphs[2].type, 8);
  ASSERT_EQ(m.morphs[2].material.size(), 1u);
  EXPECT_EQ(m.morphs[2].material[0].material, 0);
  EXPECT_FALSE(m.morphs[2].material[0].add);
  EXPECT_EQ(m.dropped_morph_offsets, 0u);
}

// The sets mix both values of the first option with index sizes of 1, 2 and 4 bytes and the
// versions 2.0 and 2.1.
INSTANTIATE_TEST_SUITE_P(
    EncodingsAndIndexSizes, PmxParserTest,
    testing::Values(kit_test::PmxOptions{0, 2, 2, 1, 2.0f}, kit_test::PmxOptions{1, 1, 1, 1, 2.0f},
                    kit_test::PmxOptions{0, 4, 4, 4, 2.1f}, kit_test::PmxOptions{1, 2, 4, 2, 2.1f}));

TEST(PmxParser, UnsignedSmallVertexIndices) {
  // With one-byte vertex indices, 200 is a vertex, not -56.
  kit_test::PmxOptions o{1, 1, 1, 1, 2.0f};
  std::string file = kit_test::MakePmx(o, LegBones());
  // Finds the face section by its content: the count 6 as a little-endian 32-bit number, then six
  // one-byte indices. The length 10 is given because the pattern contains zero bytes that would
  // end a plain C string.
  size_t faces = file.find(std::string("\x06\x00\x00\x00\x00\x01\x02\x00\x02\x03", 10));
  ASSERT_NE(faces, std::string::npos);
  // Skips the four count bytes and replaces the first index.
  file[faces + 4] = static_cast<char>(200);
  kit::ModelData m;
  std::string error;
  // The model has four vertices, so index 200 must fail the whole parse instead of reaching the
  // index list.
  EXPECT_FALSE(Parse(file, m, error));
  EXPECT_EQ(error, "PMX: face index out of range");
}

TEST(PmxParser, Utf16TextPairsSurrogatesAndReplacesLoneOnes) {
  struct Case {
    std::string utf16le, utf8;
  };
  // Lengths are explicit because the text contains zero bytes. In the pair, D83D gives 3D << 10 =
  // F400, DE00 adds 200, and the offset 10000 makes 1F600, all in hex. A lone half becomes U+FFFD.
  // The literal before "A" is split because A is a hex digit and would otherwise extend the
  // escape.
  const Case cases[] = {
      {std::string("A\0\xE9\0\x42\x30", 6), "Aé\xE3\x81\x82"},
      {std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},  // U+1F600
      {std::string("\x3D\xD8", 2), "\xEF\xBF\xBD"},  // high at the end
      {std::string("\x3D\xD8\x41\x00", 4), "\xEF\xBF\xBD" "A"},  // high, no low
      {std::string("\x00\xDE\x3D\xD8", 4), "\xEF\xBF\xBD\xEF\xBF\xBD"},  // low first
      {std::string("\0\0\x41", 3), std::string("\0", 1)},  // odd byte dropped
  };
  for (const Case& c : cases)
    EXPECT_EQ(kit::Utf16LeToUtf8(reinterpret_cast<const uint8_t*>(c.utf16le.data()), c.utf16le.size()),
              c.utf8);
}

// One file with the constructs that need care: a template to skip, a comment, a named material
// used by reference beside an inline one, nested frames, and an animation set after the mesh. The
// face list 1, 0 gives the quad material 1 and the triangle material 0, so the faces must be
// reordered. Matrices carry their translation in the last four numbers.
const char kXFile[] = R"(xof 0303txt 0032
template Frame { <3D82AB46-62DA-11cf-AB39-0020AF71E433> [...] }
// a comment
Material Red { 1.0;0.0;0.0;1.0;; 5.0; 0.1;0.1;0.1;; 0.0;0.0;0.0;;
  TextureFilename { "red.png"; } }
Frame Root {
  FrameTransformMatrix { 1,0,0,0, 0,1,0,0, 0,0,1,0, 0,2,0,1;; }
  Frame Arm {
    FrameTransformMatrix { 1,0,0,0, 0,1,0,0, 0,0,1,0, 3,0,0,1;; }
  }
  Mesh Box {
    5;
    0;0;0;, 1;0;0;, 1;1;0;, 0;1;0;, 2;2;2;;
    2;
    4;0,1,2,3;,
    3;0,2,4;;
    MeshNormals { 1; 0;0;-1;; 2; 4;0,0,0,0;, 3;0,0,0;; }
    MeshTextureCoords { 5; 0;0;, 1;0;, 1;1;, 0;1;, 0.5;0.5;; }
    MeshMaterialList { 2; 2; 1, 0;;
      {Red}
      Material { 0;0;1;0.5;; 1; 0;0;0;; 0;0;0;; }
    }
    SkinWeights { "Arm"; 2; 1, 2; 0.25, 1.0;
      1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1;; }
    SkinWeights { "Root"; 1; 1; 0.75;
      1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1;; }
  }
}
AnimationSet Walk { Animation { {Root} AnimationKey { 0; 1; 0; 4; 1,0,0,0;;; } } }
)";

TEST(XParser, ReadsFramesMeshesMaterialsAndSkin) {
  kit::ModelData m;
  std::string error;
  ASSERT_TRUE(Parse(kXFile, m, error)) << error;
  EXPECT_EQ(m.format, kit::ModelFormat::kX);
  // The bones come from the two frames. The mesh inside Root adds none.
  ASSERT_EQ(m.bones.size(), 2u);
  EXPECT_EQ(m.bones[1].name, "Arm");
  EXPECT_EQ(m.bones[1].parent, 0);
  EXPECT_FLOAT_EQ(m.bones[1].rest_local[3].x, 3.0f);
  // Positions are in model space, so the parent's move is added: (3, 0, 0) + (0, 2, 0) = (3, 2,
  // 0).
  EXPECT_EQ(m.bones[1].position, glm::vec3(3, 2, 0));
  // The mesh hangs in the root frame: moved up by 2 into model space.
  ASSERT_EQ(m.vertices.size(), 5u);
  EXPECT_EQ(m.vertices[4].position, glm::vec3(2, 4, 2));
  // A normal is a direction, so the frame's move of 2 leaves it unchanged.
  EXPECT_EQ(m.vertices[0].normal, glm::vec3(0, 0, -1));
  EXPECT_EQ(m.vertices[2].uv, glm::vec2(1, 1));
  // Faces grouped by material: the triangle (material 0) first, then the quad.
  ASSERT_EQ(m.materials.size(), 2u);
  EXPECT_EQ(m.materials[0].index_count, 3u);
  EXPECT_EQ(m.materials[1].index_count, 6u);
  // The quad 0, 1, 2, 3 is split as a fan from its first corner into 0, 1, 2 and 0, 2, 3.
  EXPECT_EQ(m.indices, (std::vector<uint32_t>{0, 2, 4, 0, 1, 2, 0, 2, 3}));
  EXPECT_EQ(m.textures, (std::vector<std::string>{"red.png"}));
  EXPECT_EQ(m.materials[0].texture, 0);
  EXPECT_FLOAT_EQ(m.materials[0].diffuse.r, 1.0f);
  EXPECT_FLOAT_EQ(m.materials[1].diffuse.a, 0.5f);
  EXPECT_EQ(m.materials[1].texture, -1);
  // Vertex 1: Arm 0.25 and Root 0.75, strongest first; vertex 0 unweighted
  // follows the mesh's frame.
  EXPECT_EQ(m.vertices[1].bones[0], 0);
  EXPECT_FLOAT_EQ(m.vertices[1].weights[0], 0.75f);
  EXPECT_EQ(m.vertices[1].bones[1], 1);
  EXPECT_FLOAT_EQ(m.vertices[1].weights[1], 0.25f);
  EXPECT_EQ(m.vertices[2].bones[0], 1);
  EXPECT_FLOAT_EQ(m.vertices[2].weights[0], 1.0f);
  EXPECT_EQ(m.vertices[0].bones[0], 0);
}

TEST(XParser, MeshWithoutNormalsGetsFaceNormals) {
  // A floor quad, clockwise seen from above: its normals point up.
  const char x[] = "xof 0303txt 0032\n"
                   "Mesh { 4; -1;0;-1;, -1;0;1;, 1;0;1;, 1;0;-1;; 1; 4;0,1,2,3;; }\n";
  kit::ModelData m;
  std::string error;
  ASSERT_TRUE(Parse(x, m, error)) << error;
  ASSERT_EQ(m.vertices.size(), 4u);
  // The edges from the first corner are (0, 0, 2) and (2, 0, 2). Their cross product is (0, 4, 0),
  // which normalises to straight up.
  for (const kit::Vertex& v : m.vertices) EXPECT_EQ(v.normal, glm::vec3(0, 1, 0));
  // Without a Frame there is nothing to make a bone from.
  EXPECT_TRUE(m.bones.empty());
  ASSERT_EQ(m.materials.size(), 1u);  // a plain white one
  EXPECT_EQ(m.materials[0].index_count, 6u);
}

TEST(VmdParser, KeysSortedPerBoneWithCurves) {
  kit_test::TestKey late{"右足ＩＫ", 30, {1, 2, 3}, glm::angleAxis(0.5f, glm::vec3(0, 1, 0))};
  // Two entries far apart in the curve table get values unlike the default, so a read that is
  // shifted shows up. The check of curve[1][0] covers an entry left at its default of 20.
  late.curve[0][0] = 10;
  late.curve[3][3] = 117;
  kit_test::TestKey early{"右足ＩＫ", 0};
  kit_test::TestKey other{"センター", 5, {0, 1, 0}};
  kit_test::TestKey duplicate{"センター", 5, {0, 7, 0}};
  // The keys of the two bones are interleaved and the later frame of the foot comes first, so the
  // parser must both group and sort them.
  std::string file = kit_test::MakeVmd("ベロア", {late, other, early, duplicate}, 3);
  kit::MotionData motion;
  std::string error;
  ASSERT_TRUE(kit::ParseVmd(file.data(), file.size(), motion, error)) << error;
  EXPECT_EQ(motion.model_name, "ベロア");
  EXPECT_EQ(motion.morph_key_count, 3u);
  ASSERT_EQ(motion.tracks.size(), 2u);
  // Tracks follow the first appearance of each bone in the file, so the foot is track 0.
  const kit::BoneTrack& ik = motion.tracks[0];
  EXPECT_EQ(ik.bone_name, "右足ＩＫ");
  ASSERT_EQ(ik.keys.size(), 2u);
  EXPECT_EQ(ik.keys[0].frame, 0u);
  EXPECT_EQ(ik.keys[1].frame, 30u);
  EXPECT_EQ(ik.keys[1].translation, glm::vec3(1, 2, 3));
  EXPECT_NEAR(glm::angle(ik.keys[1].rotation), 0.5f, 1e-5f);
  EXPECT_EQ(ik.keys[1].curve[0][0], 10);
  EXPECT_EQ(ik.keys[1].curve[3][3], 117);
  EXPECT_EQ(ik.keys[1].curve[1][0], 20);
  // Same frame twice: the later key in the file wins.
  ASSERT_EQ(motion.tracks[1].keys.size(), 1u);
  EXPECT_FLOAT_EQ(motion.tracks[1].keys[0].translation.y, 7.0f);
  // The length is the last key frame over both tracks, 30, and not the number of keys.
  EXPECT_FLOAT_EQ(motion.FrameCount(), 30.0f);
}

// A file that stops where the morph section would begin still loads, as if that section were
// empty.
TEST(VmdParser, OldHeaderAndMissingMorphSection) {
  std::string file = kit_test::MakeVmd("m", {{"頭", 3}}, 0, true);
  file.resize(file.size() - 8);  // ends right after the bone keys
  kit::MotionData motion;
  std::string error;
  ASSERT_TRUE(kit::ParseVmd(file.data(), file.size(), motion, error)) << error;
  ASSERT_EQ(motion.tracks.size(), 1u);
  EXPECT_EQ(motion.tracks[0].bone_name, "頭");
}

}  // namespace
