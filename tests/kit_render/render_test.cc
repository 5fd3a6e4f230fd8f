// Drawing under Xvfb: the qln-model program on the default character, and
// the outline width through the kit's handles in a window of this process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <filesystem>
#include <memory>
#include <string>

#include <glm/gtc/quaternion.hpp>

#include "kit/camera.h"
#include "kit/graphics2d.h"
#include "kit/model.h"
#include "kit/model_renderer.h"
#include "kit/screenshot.h"
#include "kit/window.h"
#include "network/text.h"
#include "tests/support/picture.h"
#include "tests/support/test_support.h"
#include "tools/model_gen/gen_model.h"
#include "tools/model_gen/mesh_builder.h"

namespace {

namespace fs = std::filesystem;

// Taken from the environment on each call, with the current directory as the fallback, so running
// the test by hand from the run directory needs no setup. The tool, the models and the motions are
// looked up below it.
fs::path RunDir() { return fs::path(std::getenv("QLN_RUN_DIR") ? std::getenv("QLN_RUN_DIR") : "."); }

using qln::test::Picture;
using qln::test::ReadPng;

// The tolerance of 3 is inclusive and applies to each channel alone: against (112, 128, 150), a
// pixel (115, 125, 150) matches and (116, 128, 150) does not.
bool Near(const unsigned char* c, int r, int g, int b) {
  return std::abs(c[0] - r) <= 3 && std::abs(c[1] - g) <= 3 && std::abs(c[2] - b) <= 3;
}

// Counts pixels, not channels: the three absolute differences are added and the sum must exceed
// 24. A change of 8 in each channel gives 24 and is ignored, while 25 in one channel counts. The
// walk stops at the shorter buffer, so the count says nothing about pictures of unequal size;
// tests that depend on the size check it themselves.
int CountDifferent(const Picture& a, const Picture& b) {
  int n = 0;
  // Written as i + 2 < size() because size() - 2 would wrap to a huge number for an empty picture.
  for (size_t i = 0; i + 2 < a.rgb.size() && i + 2 < b.rgb.size(); i += 3)
    n += std::abs(a.rgb[i] - b.rgb[i]) + std::abs(a.rgb[i + 1] - b.rgb[i + 1]) +
             std::abs(a.rgb[i + 2] - b.rgb[i + 2]) > 24;
  return n;
}

// Returns stdout and stderr mixed, so callers can search for an error text without knowing which
// stream carries it. The exit status is lost here, since pclose runs as the deleter; tests that
// need the status call std::system instead. The result is an empty string if the pipe cannot be
// opened.
std::string RunCommand(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), pclose);
  if (!pipe) return out;
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), pipe.get())) out += buffer;
  return out;
}

// The tests run the built program as a separate process and judge it by its output, its exit
// status and the pictures it writes. gtest builds a new fixture for each test, so every test has a
// dir_ of its own and file names may repeat between tests.
class QlnModel : public ::testing::Test {
 protected:
  std::string Tool() const { return (RunDir() / "qln-model").string(); }
  std::string Model() const { return (RunDir() / "resources" / model_gen::kHumanoidFile).string(); }
  std::string Motion(const char* name) const { return (RunDir() / "resources/motions" / name).string(); }
  qln::test::TempDir dir_{true};
};

TEST_F(QlnModel, InfoDescribesTheDefaultCharacter) {
  const std::string out = RunCommand(Tool() + " info " + Model());
  // The newline at the end of each expected line pins the whole number: "bones: 63\n" is not found
  // in a line that says 630. The order of the lines is not checked.
  for (const char* line : {"format: PMX 2.0\n", "name: Velloa\n", "bones: 63\n", "ik chains: 4\n",
                           "rigid bodies: 44\n", "joints: 52\n",
                           "materials: 8\n", "morphs: 6 (vertex 6)\n", "textures: 1\n", "complexity rank: 2 of 5\n", "  velloa_body.bmp\n",
                           "motions attached by the loader: 0\n", "  walk: basic_walk.vmd (resources/motions)\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
  EXPECT_NE(RunCommand(Tool() + " info /no/such.pmx").find("cannot load"), std::string::npos);
}

TEST_F(QlnModel, RendersTheCharacterCentredStandingAndMidWalk) {
  const std::string stand = (dir_.path() / "stand.png").string();
  const std::string walk = (dir_.path() / "walk.png").string();
  // std::system gives 0 when the shell reports success. This is an ASSERT because the picture is
  // read afterwards and would not be there if the tool failed.
  ASSERT_EQ(std::system((Tool() + " render " + Model() + " --motion " + Motion("basic_stand.vmd") +
                         " --frame 15 --size 240x320 --out " + stand + " >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(std::system((Tool() + " render " + Model() + " --motion " + Motion("basic_walk.vmd") +
                         " --frame 6 --size 240x320 --out " + walk + " >/dev/null 2>&1").c_str()), 0);
  for (const auto& file : {stand, walk}) {
    const Picture p = ReadPng(file);
    ASSERT_EQ(p.width, 240) << file;
    ASSERT_EQ(p.height, 320) << file;
    // The tool's background is (112, 128, 150); the character covers the centre.
    int min_x = p.width, max_x = -1, min_y = p.height, max_y = -1, centre_hits = 0;
    // The bounding box starts inside out, so the first pixel that is not background sets both
    // ends. If the picture is all background, max_y - min_y stays at -1 - 320 = -321 and the
    // height check below fails.
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) {
        if (Near(p.At(x, y), 112, 128, 150)) continue;
        min_x = std::min(min_x, x), max_x = std::max(max_x, x);
        min_y = std::min(min_y, y), max_y = std::max(max_y, y);
        // Strictly less than 6 on both axes is a square of 11 x 11 = 121 pixels, of which more
        // than 100 must be covered.
        centre_hits += std::abs(x - p.width / 2) < 6 && std::abs(y - p.height / 2) < 6;
      }
    EXPECT_GT(centre_hits, 100) << file;
    // For 240x320 the middle of the box may be off by 19.2 pixels across and 25.6 down, and the
    // box must span more than 224 rows.
    EXPECT_NEAR((min_x + max_x) / 2.0, p.width / 2.0, p.width * 0.08) << file;
    EXPECT_NEAR((min_y + max_y) / 2.0, p.height / 2.0, p.height * 0.08) << file;
    EXPECT_GT(max_y - min_y, p.height * 0.7) << file;  // framed to fill the height
  }
  // Each picture could pass the checks above with the motion ignored; that the two differ shows
  // that the pose was applied.
  EXPECT_GT(CountDifferent(ReadPng(stand), ReadPng(walk)), 300);
  // A motion file that is not one fails clearly.
  const std::string bad = (dir_.path() / "bad.vmd").string();
  { std::FILE* f = std::fopen(bad.c_str(), "wb"); std::fputs("not a motion", f); std::fclose(f); }
  EXPECT_NE(std::system((Tool() + " render " + Model() + " --motion " + bad + " --out x.png >/dev/null 2>&1").c_str()), 0);
}

TEST_F(QlnModel, SelfShadowOnlyDarkensTheCharacterWhereItShadowsItself) {
  const std::string plain = (dir_.path() / "plain.png").string();
  const std::string shadowed = (dir_.path() / "shadowed.png").string();
  // Physics is off in both runs so that the pose is the same and the shadow option is the one
  // thing that differs. Hair that had moved would uncover lighter pixels and spoil the count of
  // brighter ones.
  const std::string render = Tool() + " render " + Model() + " --no-physics --size 240x320 --out ";
  ASSERT_EQ(std::system((render + plain + " >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(std::system((render + shadowed + " --self-shadow >/dev/null 2>&1").c_str()), 0);
  const Picture a = ReadPng(plain), b = ReadPng(shadowed);
  ASSERT_EQ(a.rgb.size(), b.rgb.size());
  int darker = 0, brighter = 0;
  for (size_t i = 0; i + 2 < a.rgb.size(); i += 3) {
    // Signed, unlike CountDifferent, because the direction matters here. From (200, 180, 160) to
    // (190, 172, 150) the sum goes from 540 to 512, a change of -28, which counts as darker; a
    // shift of up to 24 either way is ignored.
    const int change = (b.rgb[i] + b.rgb[i + 1] + b.rgb[i + 2]) - (a.rgb[i] + a.rgb[i + 1] + a.rgb[i + 2]);
    darker += change < -24;
    brighter += change > 24;
  }
  // Under the hair, the chin and the arms; a figure of some 20,000 pixels.
  EXPECT_GT(darker, 200);
  EXPECT_EQ(brighter, 0);
}

// The inside of the default character's mouth: a dark red of its own.
int MouthPixels(const Picture& p, int top, int bottom) {
  int n = 0;
  // Rows run from top up to but not including bottom and are clamped to the picture, so a range
  // that reaches past an edge is fine.
  for (int y = std::max(0, top); y < std::min(p.height, bottom); ++y)
    for (int x = 0; x < p.width; ++x) {
      const unsigned char* c = p.At(x, y);
      // Red must be above 90 and more than twice both others: (120, 40, 50) counts, while a skin
      // tone such as (220, 170, 150) does not, since 220 is less than 340. The channels are
      // promoted to int, so doubling them cannot overflow.
      n += c[0] > 90 && c[0] > 2 * c[1] && c[0] > 2 * c[2];
    }
  return n;
}

TEST_F(QlnModel, PhysicsChecksAModelAndRenderSimulatesUnlessTurnedOff) {
  // The default character under a run: every body stays sane, exit 0.
  const std::string out = (dir_.path() / "physics.txt").string();
  EXPECT_EQ(std::system((Tool() + " physics " + Model() + " --motion " + Motion("basic_run.vmd") +
                         " --seconds 2 > " + out).c_str()), 0);
  std::string text = qln::test::ReadFile(out);
  // rfind with position 0 tries a match at the very start and nowhere else, so this is a prefix
  // test. Two seconds make 120 frames, that is 60 steps per second; the rest of the line is left
  // out because it varies with the machine's speed.
  EXPECT_EQ(text.rfind("physics: 44 bodies, 52 joints, 120 frames, 0 non-finite, 0 escaped, ", 0), 0u) << text;
  EXPECT_NE(text.find(" ms per frame\n"), std::string::npos) << text;
  // A hair chain cut from its head falls away: one line per body, exit 1.
  ASSERT_TRUE(model_gen::WritePhysicsFixtures(dir_.path().string()));
  const int rc = std::system((Tool() + " physics " + (dir_.path() / "physics-missing-body.pmx").string() +
                              " --seconds 3 > " + out + " 2>&1").c_str());
  // std::system returns a wait status, not the exit code, so it has to be unpacked before it is
  // compared with 1.
  EXPECT_EQ(WEXITSTATUS(rc), 1);
  text = qln::test::ReadFile(out);
  EXPECT_NE(text.find("body 2 後髪1: escaped"), std::string::npos) << text;
  // The comma and space in front pin the count, so that 13 escaped would not pass for 3.
  EXPECT_NE(text.find(", 3 escaped, "), std::string::npos) << text;
  // Mid-run the skirt and hair hang otherwise than the pose alone has them.
  auto render = [&](const char* name, const char* options) {
    const std::string png = (dir_.path() / name).string();
    EXPECT_EQ(std::system((Tool() + " render " + Model() + " --motion " + Motion("basic_run.vmd") +
                           " --frame 20 --size 240x320 " + options + " --out " + png + " >/dev/null 2>&1").c_str()),
              0);
    return ReadPng(png);
  };
  // Both pictures are of the same frame of the same motion, so what differs is what the simulation
  // moved. The order in which the two calls run is unspecified, which does no harm because each
  // writes a file of its own.
  EXPECT_GT(CountDifferent(render("physics.png", ""), render("pose.png", "--no-physics")), 100);
}

TEST_F(QlnModel, FaceKeyOpensTheMouthUnlessMorphsAreOff) {
  model_gen::GenMotion talk;
  talk.model_name = "Velloa";
  // The weight rises from 0 at frame 0 to 1 at frame 10, so frame 5 lies between two keys and
  // tests that weights are interpolated rather than switched. The motion holds no bone keys, which
  // keeps the pose equal in all the pictures.
  talk.morph_keys = {{"あ", 0, 0.0f}, {"あ", 10, 1.0f}};
  const std::string vmd = (dir_.path() / "talk.vmd").string();
  {
    // The motion is binary and may hold zero bytes, so it is written by size and in binary mode.
    // It must be closed before the tool starts, or part of it could still sit in the buffer.
    const std::string bytes = model_gen::WriteVmd(talk);
    std::FILE* f = std::fopen(vmd.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  auto render = [&](const char* name, const char* options) {
    const std::string out = (dir_.path() / name).string();
    // Without physics: the hair settling between the frames must not count.
    EXPECT_EQ(std::system((Tool() + " render " + Model() + " --motion " + vmd + " --size 512x1024 --no-physics " +
                           options + " --out " + out + " >/dev/null 2>&1").c_str()), 0);
    return ReadPng(out);
  };
  const Picture open = render("open.png", "--frame 10");
  const Picture half = render("half.png", "--frame 5");
  const Picture closed = render("closed.png", "--frame 0");
  const Picture off = render("off.png", "--frame 10 --no-morphs");
  ASSERT_EQ(open.width, 512);
  // The head is within the top third of the picture.
  const int mouth_open = MouthPixels(open, 0, 340), mouth_half = MouthPixels(half, 0, 340);
  EXPECT_GT(mouth_open, mouth_half + 8);
  EXPECT_GT(mouth_half, MouthPixels(closed, 0, 340) + 8);
  // Frame 10 with morphs turned off must equal frame 0, where the weight is 0. Not one pixel may
  // differ, which works because the pose is the same and physics is off.
  EXPECT_EQ(CountDifferent(closed, off), 0);
}

TEST_F(QlnModel, TheModelsToonTextureShadesIt) {
  // The default character with a toon ramp of its own that is red all over,
  // beside one without any (the kit's own ramp then).
  const fs::path folder = dir_.path() / "models" / "velloa";
  // A private copy of the model and its body texture, so that a toon file can be added beside them
  // without touching the shared resources that other tests load.
  fs::create_directories(folder);
  fs::copy_file(RunDir() / "resources" / model_gen::kHumanoidFile, folder / "velloa.pmx");
  fs::copy_file(RunDir() / "resources/models/velloa/velloa_body.bmp", folder / "velloa_body.bmp");
  auto render = [&](const char* name) {
    const std::string out = (dir_.path() / name).string();
    EXPECT_EQ(std::system((Tool() + " render " + (folder / "velloa.pmx").string() + " --size 128x256 --out " +
                           out + " >/dev/null 2>&1").c_str()), 0);
    return ReadPng(out);
  };
  // This must be rendered before toon01.bmp is written below: both renders load the same model
  // file, and the presence of that texture is the one difference between them.
  const Picture plain = render("plain.png");
  model_gen::GenImage red{32, 32, std::vector<uint8_t>(32 * 32 * 4, 0)};
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) red.Set(x, y, {1.0f, 0.0f, 0.0f, 1.0f});
  {
    const std::string bmp = model_gen::WriteBmp(red);
    std::FILE* f = std::fopen((folder / "toon01.bmp").string().c_str(), "wb");
    std::fwrite(bmp.data(), 1, bmp.size(), f);
    std::fclose(f);
  }
  const Picture toon = render("toon.png");
  // Sums red and green over the figure and returns their ratio, so the share does not depend on
  // how many pixels the figure covers. A pixel of (200, 160, 140) alone gives 0.8. The floor of 1
  // under the division keeps a picture of pure background from dividing by zero.
  auto green_share = [](const Picture& p) {
    double red = 0, green = 0;
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) {
        const unsigned char* c = p.At(x, y);
        if (Near(c, 112, 128, 150)) continue;
        red += c[0];
        green += c[1];
      }
    return green / std::max(red, 1.0);
  };
  EXPECT_GT(green_share(plain), 0.5);
  EXPECT_LT(green_share(toon), 0.2);
}

// A window of this process, with the default character in front of the camera.
class InWindow : public ::testing::Test {
 protected:
  // Size, window mode and second instance are set before Init, which opens the window with them.
  // If an ASSERT fails here, gtest skips the test body but still runs TearDown.
  void SetUp() override {
    kit::SetGraphMode(kSize, kSize, 32, 60);
    kit::SetWindowed(true);
    kit::SetAllowSecondInstance(true);
    ASSERT_EQ(kit::Init(), 0);
    model_ = kit::LoadModel((RunDir() / "resources" / model_gen::kHumanoidFile).wstring());
    ASSERT_GE(model_, 0);
    kit::Camera& camera = kit::MainCamera();
    camera.SetScreenSize(kSize, kSize);
    camera.SetPerspective(0.7f);
    camera.SetNearFar(1.0f, 500.0f);
    camera.SetPositionAndTarget({0, 28, -22}, {0, 26, 0});  // a close-up of the head
  }
  void TearDown() override { kit::End(); }

  // Draws the fixture's model on white and returns the frame as it was saved to disk. White gives
  // the tests a known background to tell the figure from. The picture is saved before Flip, while
  // the frame just drawn is still the current one.
  Picture Shot(const char* name) {
    // A frame first: a window that has just opened may not show the first one.
    kit::ProcessMessages();
    kit::ClearScreen();
    kit::Flip();
    kit::ProcessMessages();
    kit::ClearScreen();
    kit::DrawBox(0, 0, kSize, kSize, kit::MakeColor(255, 255, 255), true);
    EXPECT_EQ(kit::DrawModel(model_), 0);
    const fs::path file = dir_.path() / name;
    EXPECT_EQ(kit::SaveScreenPng(0, 0, kSize, kSize, file.wstring()), 0);
    kit::Flip();
    return ReadPng(file);
  }

  // Shared by the window, the camera and the saved rectangle, so a screen position from the camera
  // is also a pixel position in the picture.
  static constexpr int kSize = 200;
  qln::test::TempDir dir_{true};
  int model_ = -1;
};

TEST_F(InWindow, MorphWeightsSetByNameChangeTheFace) {
  const Picture rest = Shot("rest.png");
  ASSERT_EQ(rest.width, kSize);
  EXPECT_EQ(kit::SetMorphWeight(model_, L"no such morph", 1.0f), -1);
  struct Case {
    const wchar_t* morph;
    bool opens_mouth;
  } cases[] = {{L"まばたき", false}, {L"あ", true}, {L"い", true}, {L"う", true}, {L"え", true}, {L"お", true}};
  for (const Case& c : cases) {
    ASSERT_EQ(kit::SetMorphWeight(model_, c.morph, 1.0f), 0);
    EXPECT_FLOAT_EQ(kit::GetMorphWeight(model_, c.morph), 1.0f);
    const Picture p = Shot("morph.png");
    EXPECT_GT(CountDifferent(rest, p), 4) << WideToUtf8(c.morph);
    // The blink has to change the picture but is not expected to show the inside of the mouth; the
    // vowels must do both.
    if (c.opens_mouth) EXPECT_GT(MouthPixels(p, 0, kSize), MouthPixels(rest, 0, kSize) + 2) << WideToUtf8(c.morph);
    // Put back before the next case, or its picture would show two morphs at once and could pass
    // on the strength of the earlier one.
    ASSERT_EQ(kit::SetMorphWeight(model_, c.morph, 0.0f), 0);
  }
  // With all the weights back at 0 the face must be pixel for pixel the one from the start, so
  // nothing of a morph may linger.
  EXPECT_EQ(CountDifferent(rest, Shot("again.png")), 0);
}

TEST_F(InWindow, LargerOutlineWidthChangesThePicture) {
  const Picture normal = Shot("normal.png");
  ASSERT_EQ(normal.width, kSize);
  for (int m = 0; m < kit::GetMaterialCount(model_); ++m) {
    // The widths are scaled rather than set, so a material whose outline width is 0 keeps none.
    EXPECT_EQ(kit::SetMaterialOutlineWidth(model_, m, kit::GetMaterialOutlineWidth(model_, m) * 8), 0);
    EXPECT_EQ(kit::SetMaterialOutlineDotWidth(model_, m, kit::GetMaterialOutlineDotWidth(model_, m) * 4), 0);
  }
  const Picture thick = Shot("thick.png");
  EXPECT_GT(CountDifferent(normal, thick), 200);
  // Without outlines the edge of the head is no longer dark.
  for (int m = 0; m < kit::GetMaterialCount(model_); ++m) {
    kit::SetMaterialOutlineWidth(model_, m, 0);
    kit::SetMaterialOutlineDotWidth(model_, m, 0);
  }
  const Picture none = Shot("none.png");
  // Counts pixels whose channels add up to less than 150: (40, 40, 40) gives 120 and counts, (60,
  // 60, 60) gives 180 and does not. The white background is far above that, so what is counted
  // lies on the figure.
  auto dark = [](const Picture& p) {
    int n = 0;
    for (size_t i = 0; i + 2 < p.rgb.size(); i += 3) n += p.rgb[i] + p.rgb[i + 1] + p.rgb[i + 2] < 150;
    return n;
  };
  EXPECT_GT(dark(thick), dark(normal));
  EXPECT_GT(dark(normal), dark(none));
}

TEST_F(InWindow, DrawsAgainAfterTheWindowIsReopened) {
  const Picture before = Shot("before.png");
  // The handle in model_ is kept and the model is not loaded again, nor is the camera set again:
  // both have to survive the closing of the window.
  kit::End();
  ASSERT_EQ(kit::Init(), 0);  // a new GL context: the model is uploaded again
  const Picture after = Shot("after.png");
  EXPECT_LT(CountDifferent(before, after), 20);
  // Two empty pictures would also agree with each other, so this makes sure that something was
  // drawn at the centre.
  EXPECT_FALSE(Near(after.At(kSize / 2, kSize / 2), 255, 255, 255));
}

// A strip of 300 quads along x, each on a bone of its own, and a motion that
// lifts the bones from 260 on: more bones than fit in uniforms, and bones in
// the second row of the bone texture.
TEST_F(InWindow, ManyBonesAreSkinnedByTheirOwnMatrices) {
  model_gen::GenModel strip;
  strip.name = "strip";
  model_gen::GenMaterial mat;
  mat.name = "m";
  mat.diffuse = {1, 0, 0, 1};
  mat.ambient = {0.4f, 0, 0};
  mat.edge = false;
  strip.materials = {mat};
  model_gen::MeshBuilder mb(strip, 1);
  const int n = 300;
  for (int i = 0; i < n; ++i) {
    // Each quad is 30 / 300 = 0.1 wide and starts where the one before it ends: quad 0 runs from
    // -15 to -14.9. The point x therefore lies at quad (x + 15) * 10, which ties the sample points
    // below to bones.
    const float x0 = -15.0f + 30.0f * i / n, x1 = -15.0f + 30.0f * (i + 1) / n;
    model_gen::GenBone bone;
    char name[8];
    std::snprintf(name, sizeof(name), "b%03d", i);
    bone.name = name;
    bone.position = {(x0 + x1) / 2, 20, 0};
    strip.bones.push_back(bone);
    mb.AddQuad(0, {x0, 21, 0}, {x1, 21, 0}, {x1, 19, 0}, {x0, 19, 0}, {0, 0, -1}, i, 1.0f);
  }
  mb.Finish();
  model_gen::GenMotion lift;
  // Bones 260 to 299 get one key each with an offset of 6 upwards; the bones before them have no
  // key and stay at height 20.
  for (int i = 260; i < n; ++i) {
    model_gen::GenBoneKey key;
    key.bone = strip.bones[i].name;
    key.position = {0, 6, 0};
    lift.keys.push_back(key);
  }
  const std::string image = model_gen::WritePmx(strip), motion = model_gen::WriteVmd(lift);
  struct Files {
    std::string motion;
    bool given = false;
  } files{motion};
  // The lambda captures nothing so that it can be passed as a plain callback; its state comes in
  // through data. It hands out the motion once and then returns -1, so no second motion is loaded.
  auto read = [](const wchar_t*, void** buffer, std::size_t* size, void* data) -> int {
    auto* f = static_cast<Files*>(data);
    if (f->given) return -1;
    f->given = true;
    *buffer = f->motion.data();
    *size = f->motion.size();
    return 0;
  };
  // Nothing to free: the buffer belongs to files, which lives until the end of the test.
  auto release = [](void*, void*) { return 0; };
  const int model = kit::LoadModelFromMemory(image.data(), image.size(), read, release, &files);
  ASSERT_GE(model, 0);
  ASSERT_EQ(kit::AttachAnimation(model, 0), 0);
  // The strip takes the place of the fixture's character, because Shot draws whatever model_
  // refers to.
  kit::DeleteModel(model_);
  model_ = model;
  // Aimed at height 23, halfway between the resting row at 20 and the lifted one at 26, and far
  // enough back to have both in the picture.
  kit::MainCamera().SetPositionAndTarget({0, 23, -45}, {0, 23, 0});
  // Checks the bone's position as the kit reports it, 20 + 6. If this holds and the picture is
  // wrong, the fault lies in the drawing.
  EXPECT_NEAR(kit::GetFramePosition(model, 280).y, 26.0f, 1e-4f);
  const Picture p = Shot("strip.png");
  auto red = [&](float x, float y) {  // world x, y on the strip's plane
    const kit::ScreenPoint s = kit::MainCamera().WorldToScreen({x, y, 0});
    EXPECT_TRUE(s.x >= 0 && s.x < kSize && s.y >= 0 && s.y < kSize) << x << "," << y;
    // Repeated after the EXPECT, which records a failure but carries on; without the return, At
    // would be asked for a pixel outside the picture.
    if (!(s.x >= 0 && s.x < kSize && s.y >= 0 && s.y < kSize)) return false;
    const unsigned char* c = p.At(static_cast<int>(s.x), static_cast<int>(s.y));
    return c[0] > 150 && c[1] < 80 && c[2] < 80;
  };
  // Each column is sampled at both heights. At x = -10, about quad 50, the strip must be at 20 and
  // absent at 26; at x = 12, about quad 270, it is the other way round. A bone that used another's
  // matrix would fail one of each pair.
  EXPECT_TRUE(red(-10, 20));   // bone 66: in place
  EXPECT_FALSE(red(-10, 26));
  EXPECT_TRUE(red(12, 26));    // bone 280: lifted by 6
  EXPECT_FALSE(red(12, 20));
}

TEST_F(InWindow, DuplicatesDrawWhereTheyArePlaced) {
  const Picture one = Shot("one.png");
  const int copy = kit::DuplicateModel(model_);
  ASSERT_GE(copy, 0);
  kit::SetModelPosition(model_, {-9, 0, 0});
  kit::SetModelPosition(copy, {9, 0, 0});
  // Spelled out instead of calling Shot, which draws model_ alone and clears the frame first; here
  // both models must land in the same frame.
  kit::ProcessMessages();
  kit::ClearScreen();
  kit::DrawBox(0, 0, kSize, kSize, kit::MakeColor(255, 255, 255), true);
  ASSERT_EQ(kit::DrawModel(model_), 0);
  ASSERT_EQ(kit::DrawModel(copy), 0);
  const fs::path file = dir_.path() / "two.png";
  ASSERT_EQ(kit::SaveScreenPng(0, 0, kSize, kSize, file.wstring()), 0);
  const Picture two = ReadPng(file);
  // The middle is empty now, both sides show a head (camera looks along +z:
  // world -x is on the left of the screen).
  auto white = [](const Picture& p, int x, int y) { return Near(p.At(x, y), 255, 255, 255); };
  // The single head covers the centre, so the white found there in the second picture comes from
  // moving the models apart and not from the framing.
  EXPECT_FALSE(white(one, kSize / 2, kSize / 2));
  EXPECT_TRUE(white(two, kSize / 2, kSize / 2));
  int left = 0, right = 0;
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x)
      if (!white(two, x, y)) (x < kSize / 2 ? left : right)++;
  EXPECT_GT(left, 500);
  EXPECT_GT(right, 500);
}

// A flat strip along x, its right half twisted by 120 degrees about x, the
// middle column half on each bone, seen from the front: blended as BDEF2
// the middle shrinks to a quarter of its width (a candy wrapper), as SDEF it
// keeps half of it (the rotations are blended, not the matrices).
TEST(SdefSkinning, KeepsTheWidthOfATwistedJoint) {
  constexpr int kSize = 160;
  kit::SetGraphMode(kSize, kSize, 32, 60);
  kit::SetWindowed(true);
  kit::SetAllowSecondInstance(true);
  ASSERT_EQ(kit::Init(), 0);
  kit::Camera& camera = kit::MainCamera();
  camera.SetScreenSize(kSize, kSize);
  camera.SetPerspective(0.8f);
  camera.SetNearFar(1.0f, 100.0f);
  camera.SetPositionAndTarget({0, 0, -10}, {0, 0, 0});
  // A corner at y = 1 stays at 1 on the first bone and goes to cos 120 = -0.5 on the second.
  // Averaging the positions gives (1 - 0.5) / 2 = 0.25, while half the rotation gives cos 60 =
  // 0.5.
  const std::vector<glm::mat4> skinning{
      glm::mat4(1.0f), glm::mat4_cast(glm::angleAxis(glm::radians(120.0f), glm::vec3(1, 0, 0)))};
  auto middle_height = [&](bool sdef) {
    kit::ModelData m;
    m.bones.resize(2);
    m.bones[1].parent = 0;
    for (int c = 0; c < 5; ++c)
      for (float y : {-1.0f, 1.0f}) {
        kit::Vertex v;
        v.position = glm::vec3(c - 2.0f, y, 0.0f);
        v.normal = glm::vec3(0, 0, -1);
        // Columns 0 and 1 follow the first bone, columns 3 and 4 the second; the middle column is
        // overwritten below to hang half on each.
        v.bones = {c < 2 ? 0 : 1, 0, 0, 0};
        if (c == 2) {
          v.bones = {0, 1, 0, 0};
          v.weights = {0.5f, 0.5f, 0.0f, 0.0f};
          v.sdef = sdef;
          v.sdef_r0 = glm::vec3(-1, 0, 0);
          v.sdef_r1 = glm::vec3(1, 0, 0);
        }
        m.vertices.push_back(v);
      }
    // Column c holds vertex 2c at the bottom and 2c + 1 at the top, so quad 1 becomes the
    // triangles 2, 3, 5 and 2, 5, 4.
    for (uint32_t c = 0; c < 4; ++c)
      for (uint32_t i : {0u, 1u, 3u, 0u, 3u, 2u}) m.indices.push_back(c * 2 + i);
    m.materials.resize(1);
    // A twist of 120 degrees turns the right half's back to the camera, and it has to be drawn all
    // the same.
    m.materials[0].double_sided = true;
    m.materials[0].index_count = static_cast<uint32_t>(m.indices.size());
    // Local to the lambda, so its destructor runs while the window is still open; kit::End comes
    // after both calls.
    kit::GpuModel gpu;
    kit::ModelDrawParams p;
    p.skinning = &skinning;
    p.view = camera.View();
    p.projection = camera.Projection();
    p.eye = glm::vec3(0, 0, -10);
    p.viewport_width = p.viewport_height = kSize;
    kit::ProcessMessages();
    kit::ClearScreen();
    kit::DrawBox(0, 0, kSize, kSize, kit::MakeColor(0, 0, 0), true);
    // The black background has to be drawn before the strip. gpu.Draw is called directly here, not
    // through kit::DrawModel, so pending 2D drawing is flushed by hand.
    kit::Flush2D();
    EXPECT_TRUE(gpu.Draw(m, std::vector<kit::TexturePixels>(kit::kSharedToons), p));
    qln::test::TempDir dir(true);
    const fs::path file = dir.path() / "strip.png";
    EXPECT_EQ(kit::SaveScreenPng(0, 0, kSize, kSize, file.wstring()), 0);
    kit::Flip();
    const Picture picture = ReadPng(file);
    int lit = 0;
    // The height of the strip is the number of lit rows in the one pixel column at the centre,
    // where the half-and-half vertices lie.
    for (int y = 0; y < picture.height; ++y) lit += picture.At(kSize / 2, y)[0] > 40;
    return lit;
  };
  const int blended = middle_height(false), sdef = middle_height(true);
  kit::End();
  // A minimum, so that the ratio below is not taken from an empty picture or a few stray pixels.
  EXPECT_GT(blended, 5);
  // The ideal ratio is 2; 1.5 leaves room for rounding to whole pixels. With 11 rows blended, 11 *
  // 3 / 2 is 16 in integers, so 17 are needed.
  EXPECT_GT(sdef, blended * 3 / 2);
}

}  // namespace
