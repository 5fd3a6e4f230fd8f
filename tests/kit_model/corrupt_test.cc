// Malformed model and motion files: every one is refused with a message or
// parsed into a consistent model; none may crash (run under ASan by the fuzz
// build as well).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "kit/animation.h"
#include "kit/model_data.h"
#include "model_files.h"

namespace {

// The smallest text .x model that still reaches every check below: one triangle, one material with
// a texture, and a skin weight tied to the frame Root. It must stay parseable, since the damage
// tests start from it.
const char kX[] =
    "xof 0303txt 0032\n"
    "Frame Root { FrameTransformMatrix { 1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1;; }\n"
    "Mesh { 3; 0;0;0;, 1;0;0;, 0;1;0;; 1; 3;0,1,2;;\n"
    "MeshMaterialList { 1; 1; 0;; Material { 1;1;1;1;; 1; 0;0;0;; 0;0;0;; TextureFilename { \"a.png\"; } } }\n"
    "SkinWeights { \"Root\"; 1; 0; 1.0; 1,0,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,1;; } } }\n";

// A parsed model must have every cross reference in range.
void ExpectConsistent(const kit::ModelData& m) {
  // The ASSERT macros return from this function alone, so it has to return void and its caller
  // carries on after a failure.
  for (uint32_t i : m.indices) ASSERT_LT(i, m.vertices.size());
  ASSERT_EQ(m.indices.size() % 3, 0u);
  // The cast turns a negative bone index into a huge one, so a single comparison covers both ends
  // of the range. A model without bones has nothing to index and is skipped.
  for (const kit::Vertex& v : m.vertices)
    for (int k = 0; k < 4; ++k)
      if (!m.bones.empty()) ASSERT_LT(static_cast<size_t>(v.bones[k]), m.bones.size());
  // Summed in 64 bits so that huge counts from a damaged file can't wrap round to a small total
  // that would pass.
  uint64_t used = 0;
  for (const kit::Material& mat : m.materials) {
    used += mat.index_count;
    // Compared as signed numbers, so a negative index, meaning no texture, passes. An unsigned
    // comparison would reject -1.
    ASSERT_LT(mat.texture, static_cast<int32_t>(m.textures.size()));
  }
  // Materials may cover fewer indices than the mesh has, but not more.
  ASSERT_LE(used, m.indices.size());
  for (const kit::Bone& b : m.bones) {
    // Signed for the same reason as the texture: a root bone's negative parent is allowed. The IK
    // links below are cast to size_t instead, so a negative link fails.
    ASSERT_LT(b.parent, static_cast<int32_t>(m.bones.size()));
    if (b.is_ik)
      for (const kit::IkLink& l : b.ik.links) ASSERT_LT(static_cast<size_t>(l.bone), m.bones.size());
  }
}

// Accepts either outcome, because damage can leave a file that is still valid. What it demands is
// a consistent model on success and a message on refusal.
void TryModel(const std::string& bytes) {
  kit::ModelData m;
  std::string error;
  if (kit::ParseModel(bytes.data(), bytes.size(), m, error)) {
    ExpectConsistent(m);
    // A model that parsed must also pose without trouble.
    auto data = std::make_shared<kit::ModelData>(std::move(m));
    // The checks come first because posing follows these bone and parent indices, and because m is
    // moved from by now.
    auto skeleton = std::make_shared<kit::Skeleton>(data);
    kit::Pose pose(skeleton);
    pose.Evaluate({});
  } else {
    EXPECT_FALSE(error.empty());
  }
}

std::vector<std::string> ValidFiles() {
  return {kit_test::MakePmd(kit_test::LegBones(), 4, 3, {2, 1}, 40, 0.5f),
          kit_test::MakePmx({0, 2, 2, 1, 2.0f}, kit_test::LegBones()),
          kit_test::MakePmx({1, 1, 1, 1, 2.1f}, kit_test::LegBones()), kX};
}

// Tries each proper prefix, from zero bytes to one short of the whole file.
TEST(CorruptModels, EveryTruncationIsHandled) {
  for (const std::string& file : ValidFiles())
    for (size_t n = 0; n < file.size(); ++n) TryModel(file.substr(0, n));
  std::string vmd = kit_test::MakeVmd("m", {{"頭", 3}, {"首", 5}}, 2);
  for (size_t n = 0; n < vmd.size(); ++n) {
    kit::MotionData motion;
    std::string error;
    // The result is ignored: a cut motion file only has to come back from the parser without
    // crashing.
    kit::ParseVmd(vmd.data(), n, motion, error);
  }
}

// The fixed seed gives the same damaged files on each run, so a failure can be repeated.
TEST(CorruptModels, RandomByteChangesAreHandled) {
  std::mt19937 rng(1234);
  for (const std::string& file : ValidFiles()) {
    for (int round = 0; round < 400; ++round) {
      std::string bad = file;
      int changes = 1 + rng() % 4;
      for (int c = 0; c < changes; ++c) {
        // For a 100-byte file this gives positions 4 to 99. Damage to the first four bytes would
        // mostly end in an unknown format and never reach the parsers.
        size_t at = 4 + rng() % (bad.size() - 4);  // keep the magic
        // Every third round writes 0xFF, which tends to produce -1 indices and enormous counts;
        // the others write random bytes.
        bad[at] = static_cast<char>(round % 3 == 0 ? 0xFF : rng());
      }
      TryModel(bad);
    }
  }
}

// Overwrites 4 bytes at the position of a marker found in the file.
std::string Patch(std::string file, const std::string& marker, int offset, uint32_t value) {
  // The offset counts from the first byte of the marker's first occurrence, so the marker must not
  // appear earlier in the file.
  size_t at = file.find(marker);
  EXPECT_NE(at, std::string::npos) << marker;
  // memcpy copes with unaligned positions. The bytes go in the machine's own order, which matches
  // these little-endian formats on a little-endian host.
  std::memcpy(&file[at + offset], &value, 4);
  return file;
}

// A PMD file from MakePmd with a new parent for the named bone.
std::string WithParent(const std::string& pmd, const std::string& bone, uint16_t parent) {
  // The parent's u16 is followed by the tail bone's, 0xFFFF (none) as before.
  return Patch(pmd, kit_test::Utf8ToCp932(bone), 20, parent | 0xFFFF0000u);
}

TEST(CorruptModels, RefusedWithAReason) {
  const std::string pmd = kit_test::MakePmd(kit_test::LegBones(), 4, 3, {2, 1}, 40, 0.5f);
  const std::string pmx = kit_test::MakePmx({1, 2, 2, 1, 2.0f}, kit_test::LegBones());
  // Bone 0 "センター" gets parent 2, whose parents lead back to 0.
  const std::string pmd_cycle = WithParent(pmd, "センター", 2);
  // Bone 0 hangs from bone 4, whose parent does not exist: found before
  // walking up from bone 0.
  const std::string pmd_parent = WithParent(WithParent(pmd, "センター", 4), "右足ＩＫ", 9);
  std::string pmx_index_size = pmx;
  // Four bytes of magic, four of version and one length byte make 9; the third setting after them
  // is the vertex index size, which may be 1, 2 or 4.
  pmx_index_size[9 + 2] = 3;  // vertex index size 3
  // PMD offsets follow the layout: 3 + 4 + 20 + 256 = 283 for the vertex count, then 4 + 3 × 38
  // gives 401 for the face count, 4 + 3 × 2 gives 411 for materials and 4 + 70 gives 485 for
  // bones. They shift if the arguments to MakePmd change. The bone count is only 16 bits, so that
  // patch also zeroes two bytes of the first bone's name.
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"empty", "", "unknown model format"},
      {"MV1", "MV1\x01rest of file", "MV1 models are not supported"},
      {"binary .x", "xof 0303bin 0032\x01\x02", "X: binary .x files are not supported (save the model as text)"},
      {"compressed .x", "xof 0303tzip0032\x01\x02", "X: compressed .x files are not supported (save the model as text)"},
      {"vertex count past the file", Patch(pmd, "Pmd", 283, 1000000), "PMD: count of vertices exceeds the file"},
      // The limits hold before the file's length is looked at.
      {"huge vertex count", Patch(pmd, "Pmd", 283, 0x7FFFFFFF), "PMD: too many vertices (2147483647, at most 2000000)"},
      {"huge face count", Patch(pmd, "Pmd", 401, 12000003), "PMD: too many face indices (12000003, at most 12000000)"},
      {"huge material count", Patch(pmd, "Pmd", 411, 4097), "PMD: too many materials (4097, at most 4096)"},
      {"huge bone count", Patch(pmd, "Pmd", 485, 0x00004001), "PMD: too many bones (16385, at most 16384)"},
      {"huge PMX vertex count", Patch(pmx, "Velloa", 6 + 4 + 12 + 4 + 7, 2000001), "PMX: too many vertices (2000001, at most 2000000)"},
      {"huge x vertex count", "xof 0303txt 0032 Mesh { 2000001; 0;0;0;; }", "X: too many vertices (2000001, at most 2000000)"},
      {"negative vertex count", Patch(pmx, "Velloa", 6 + 4 + 12 + 4 + 7, 0xFFFFFFFF), "PMX: negative count of vertices"},
      {"bone parent cycle", pmd_cycle, "PMD: bone parents form a cycle"},
      {"bone parent out of range", pmd_parent, "PMD: bone parent index out of range"},
      {"bad PMX index size", pmx_index_size, "PMX: bad header settings"},
      {"x face index", "xof 0303txt 0032 Mesh { 3; 0;0;0;, 1;0;0;, 0;1;0;; 1; 3;0,1,7;; }", "X: face index out of range"},
      {"x unterminated", "xof 0303txt 0032 Frame A { Frame B { ", "X: unexpected end of file in an object"},
      {"x deep nesting", "xof 0303txt 0032 " + [] {
         // None of these frames is closed, so the expected message also proves that the depth
         // limit acts before the end of the text is reached.
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "Frame { ";
         return s;
       }(), "X: objects nested too deeply"},
      {"x unknown material", "xof 0303txt 0032 Mesh { 3; 0;0;0;, 1;0;0;, 0;1;0;; 1; 3;0,1,2;; MeshMaterialList { 1; 1; 0;; {Nope} } }", "X: unknown material Nope"},
  };
  for (const Case& c : cases) {
    kit::ModelData m;
    std::string error;
    EXPECT_FALSE(kit::ParseModel(c.bytes.data(), c.bytes.size(), m, error)) << c.what;
    // The exact text is compared, so changing a limit or the wording in a parser means changing
    // this table too.
    EXPECT_EQ(error, c.error) << c.what;
  }
}

TEST(CorruptModels, VmdRefusedWithAReason) {
  std::string vmd = kit_test::MakeVmd("m", {{"頭", 3}}, 0);
  // The bone key count sits at 30 + 20 = 50, and one 111-byte key after its four bytes puts the
  // morph count at 54 + 111. 0x100000 is 1048576, below the limit of 4000000, so it gets as far as
  // the file length check, while 0x10000000 stops at the limit.
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"not a VMD", "Vocaloid Motion Data 9999" + std::string(40, '\0'), "VMD: not a VMD file"},
      {"short header", "Vocaloid", "VMD: unexpected end of file in header"},
      {"key count past the file", Patch(vmd, "Vocaloid", 50, 0x100000), "VMD: bone key count exceeds the file"},
      {"huge key count", Patch(vmd, "Vocaloid", 50, 0x10000000), "VMD: too many bone keys (268435456, at most 4000000)"},
      {"huge morph count", Patch(vmd, "Vocaloid", 54 + 111, 0x10000000), "VMD: morph key count exceeds the file"},
  };
  for (const Case& c : cases) {
    kit::MotionData motion;
    std::string error;
    EXPECT_FALSE(kit::ParseVmd(c.bytes.data(), c.bytes.size(), motion, error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
}

}  // namespace
