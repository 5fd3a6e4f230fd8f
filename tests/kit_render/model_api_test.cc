// The kit's model handles without a window: loading through the callbacks,
// the motion request order, background loading, duplicates, animations,
// placement, queries and collision against the generated models.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kit/camera.h"
#include "kit/model.h"
#include "network/text.h"
#include "tests/support/test_support.h"
#include "tools/model_gen/gen_model.h"

namespace {

namespace fs = std::filesystem;

fs::path Resources() {
  return fs::path(std::getenv("QLN_RUN_DIR") ? std::getenv("QLN_RUN_DIR") : ".") / "resources";
}

// A stand-in for the client's resource manager: hands out the listed motion
// files for motion requests while the list lasts (a missing file uses up its
// request), then serves other names from a folder. Records every request.
struct FakeResources {
  std::vector<std::string> motions;  // file names below resources/motions
  size_t next_motion = 0;
  fs::path folder;
  std::vector<std::string> requests;
  int released = 0;
  // When set, the first request waits until `go` is true.
  std::mutex mutex;
  std::condition_variable cv;
  bool hold = false;
  bool go = false;

  static int Read(const wchar_t* name, void** buffer, std::size_t* size, void* data) {
    auto* self = static_cast<FakeResources*>(data);
    {
      std::unique_lock<std::mutex> lock(self->mutex);
      self->cv.wait(lock, [self] { return !self->hold || self->go; });
    }
    const std::string request = WideToUtf8(name);
    self->requests.push_back(request);
    fs::path path = self->folder / request;
    if (self->next_motion < self->motions.size())
      path = Resources() / "motions" / self->motions[self->next_motion++];
    std::string bytes = qln::test::ReadFile(path);
    if (bytes.empty()) return -1;
    char* copy = new char[bytes.size()];
    std::copy(bytes.begin(), bytes.end(), copy);
    *buffer = copy;
    *size = bytes.size();
    return 0;
  }
  static int Release(void* buffer, void* data) {
    delete[] static_cast<char*>(buffer);
    ++static_cast<FakeResources*>(data)->released;
    return 0;
  }
};

std::string VelloaImage() { return qln::test::ReadFile(Resources() / model_gen::kHumanoidFile); }

int LoadVelloa(FakeResources& files) {
  files.folder = Resources() / "models/velloa";
  const std::string image = VelloaImage();
  return kit::LoadModelFromMemory(image.data(), image.size(), FakeResources::Read,
                                  FakeResources::Release, &files);
}

int Frame(int model, const char* name) {
  for (int i = 0; i < kit::GetFrameCount(model); ++i)
    if (kit::GetFrameName(model, i) == Utf8ToWide(name)) return i;
  return -1;
}

void ExpectNear(const glm::vec3& a, const glm::vec3& b, float tolerance) {
  EXPECT_NEAR(a.x, b.x, tolerance);
  EXPECT_NEAR(a.y, b.y, tolerance);
  EXPECT_NEAR(a.z, b.z, tolerance);
}

class ModelApi : public ::testing::Test {
 protected:
  qln::test::TempDir dir_{true};  // the log file goes here
};

TEST_F(ModelApi, MotionsAreRequestedInOrderAndAMissingOneIsSkipped) {
  FakeResources files;
  files.motions = {"basic_stand.vmd", "no_such_walk.vmd", "basic_run.vmd"};
  const int model = LoadVelloa(files);
  ASSERT_GE(model, 0);
  // 000 takes stand; 001 finds walk missing, 001L takes run; then the list is
  // used up, both 002 names fail and the texture follows, then the shared
  // toon ramp its materials name.
  EXPECT_EQ(files.requests,
            (std::vector<std::string>{"Velloa000.vmd", "Velloa001.vmd", "Velloa001L.vmd", "Velloa002.vmd",
                                      "Velloa002L.vmd", "velloa_body.bmp", "toon01.bmp"}));
  EXPECT_EQ(files.released, 3);  // two motions and the texture
  ASSERT_EQ(kit::GetAnimationCount(model), 2);
  EXPECT_EQ(kit::GetAnimationName(model, 1), L"Velloa001L.vmd");
  EXPECT_EQ(kit::GetTextureCount(model), 1);
  EXPECT_EQ(kit::GetTextureFileName(model, 0), L"velloa_body.bmp");
}

TEST_F(ModelApi, FileLoadTakesNumberedMotionsFromTheFolder) {
  const fs::path folder = dir_.path() / "m";
  fs::create_directories(folder);
  fs::copy_file(Resources() / model_gen::kHumanoidFile, folder / "girl.pmx");
  fs::copy_file(Resources() / "motions/basic_stand.vmd", folder / "girl000.vmd");
  fs::copy_file(Resources() / "motions/basic_walk.vmd", folder / "girl001L.vmd");
  fs::copy_file(Resources() / "motions/basic_run.vmd", folder / "girl003.vmd");  // after a gap
  const int model = kit::LoadModel((folder / "girl.pmx").wstring());
  ASSERT_GE(model, 0);
  ASSERT_EQ(kit::GetAnimationCount(model), 2);
  EXPECT_EQ(kit::GetAnimationName(model, 0), L"girl000.vmd");
  EXPECT_EQ(kit::GetAnimationName(model, 1), L"girl001L.vmd");
}

TEST_F(ModelApi, DuplicatesShareNamesAndOwnTheirState) {
  FakeResources files;
  files.motions = {"basic_stand.vmd", "basic_walk.vmd"};
  const int base = LoadVelloa(files);
  ASSERT_GE(base, 0);
  ASSERT_EQ(kit::RenameAnimation(base, 0, L"stand"), 0);
  const int copy = kit::DuplicateModel(base);
  ASSERT_GE(copy, 0);
  EXPECT_NE(copy, base);
  EXPECT_EQ(kit::FindAnimation(copy, L"stand"), 0);
  ASSERT_EQ(kit::RenameAnimation(copy, 1, L"walk"), 0);  // shared: the base sees it
  EXPECT_EQ(kit::FindAnimation(base, L"walk"), 1);
  EXPECT_EQ(kit::FindAnimation(base, L"run"), -1);

  kit::SetModelPosition(copy, {1, 2, 3});
  kit::SetMaterialOutlineWidth(copy, 0, 7.0f);
  EXPECT_EQ(kit::GetModelPosition(base), glm::vec3(0.0f));
  EXPECT_NE(kit::GetMaterialOutlineWidth(base, 0), 7.0f);
  EXPECT_EQ(kit::GetMaterialOutlineWidth(copy, 0), 7.0f);
  const int attachment = kit::AttachAnimation(copy, 1);
  EXPECT_EQ(attachment, 0);
  EXPECT_EQ(kit::GetAnimationTime(base, attachment), -1.0f);  // not attached there
}

TEST_F(ModelApi, BackgroundLoadReportsLoadingUntilDone) {
  FakeResources files;
  files.motions = {"basic_stand.vmd"};
  files.hold = true;
  kit::SetBackgroundLoading(true);
  const int model = LoadVelloa(files);
  kit::SetBackgroundLoading(false);
  ASSERT_GE(model, 0);
  EXPECT_EQ(kit::IsModelLoading(model), 1);
  EXPECT_EQ(kit::DuplicateModel(model), -1);
  EXPECT_EQ(kit::GetFrameCount(model), -1);
  {
    std::lock_guard<std::mutex> lock(files.mutex);
    files.go = true;
  }
  files.cv.notify_all();
  kit::WaitForModelLoads();
  EXPECT_EQ(kit::IsModelLoading(model), 0);
  EXPECT_EQ(kit::GetAnimationCount(model), 1);
  EXPECT_GE(kit::DuplicateModel(model), 0);
}

TEST_F(ModelApi, BadFilesLoadAsMinusOne) {
  const std::string good = VelloaImage();
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty-ish", "Pmd"},
      {"garbage", std::string(4096, '\x5a')},
      {"MV1", "MV11" + std::string(64, '\0')},
      {"binary .x", "xof 0302bin 0032" + std::string(64, '\0')},
  };
  for (size_t cut : {8u, 100u, 5000u, 100000u}) cases.push_back({"cut at " + std::to_string(cut), good.substr(0, cut)});
  for (const auto& [what, bytes] : cases) {
    FakeResources files;
    EXPECT_EQ(kit::LoadModelFromMemory(bytes.data(), bytes.size(), FakeResources::Read, FakeResources::Release,
                                       &files),
              -1)
        << what;
  }
  EXPECT_EQ(kit::LoadModel(L"/no/such/model.pmx"), -1);
  // In the background the handle exists, finishes, and is dead.
  kit::SetBackgroundLoading(true);
  const int model = kit::LoadModelFromMemory(cases[1].second.data(), cases[1].second.size(), nullptr, nullptr, nullptr);
  kit::SetBackgroundLoading(false);
  ASSERT_GE(model, 0);
  kit::WaitForModelLoads();
  EXPECT_EQ(kit::IsModelLoading(model), 0);
  EXPECT_EQ(kit::GetFrameCount(model), -1);
  EXPECT_EQ(kit::DuplicateModel(model), -1);
}

TEST_F(ModelApi, ATextureClaimingAHugeSizeIsRefusedAndTheModelStillLoads) {
  // A BMP header for 20000 x 20000 pixels and no pixels.
  std::string bmp = "BM";
  auto u32 = [&](uint32_t v) { bmp.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { bmp.append(reinterpret_cast<const char*>(&v), 2); };
  u32(54); u32(0); u32(54); u32(40); u32(20000); u32(20000); u16(1); u16(24);
  u32(0); u32(0); u32(2835); u32(2835); u32(0); u32(0);
  {
    std::ofstream out(dir_.path() / "velloa_body.bmp", std::ios::binary);
    out << bmp;
  }
  FakeResources files;
  const std::string image = VelloaImage();
  files.folder = dir_.path();
  const int model = kit::LoadModelFromMemory(image.data(), image.size(), FakeResources::Read,
                                             FakeResources::Release, &files);
  EXPECT_GE(model, 0);
  EXPECT_NE(qln::test::ReadFile(dir_.path() / "qln_log.txt").find("velloa_body.bmp is too large"),
            std::string::npos);
}

TEST_F(ModelApi, InvalidHandlesAreQuietNoOps) {
  for (int h : {-1, 12345}) {
    EXPECT_EQ(kit::IsModelLoading(h), -1);
    EXPECT_EQ(kit::DuplicateModel(h), -1);
    EXPECT_EQ(kit::AttachAnimation(h, 0), -1);
    EXPECT_EQ(kit::DetachAnimation(h, 0), -1);
    EXPECT_EQ(kit::SetAnimationTime(h, 0, 1.0f), -1);
    EXPECT_EQ(kit::GetAnimationTotalTime(h, 0), -1.0f);
    EXPECT_EQ(kit::FindAnimation(h, L"stand"), -1);
    EXPECT_EQ(kit::RenameAnimation(h, 0, L"x"), -1);
    EXPECT_EQ(kit::SetModelPosition(h, {1, 1, 1}), -1);
    EXPECT_EQ(kit::GetMaterialCount(h), -1);
    EXPECT_EQ(kit::SetMaterialOutlineDotWidth(h, 0, 1.0f), -1);
    EXPECT_EQ(kit::GetFrameCount(h), -1);
    EXPECT_EQ(kit::GetTextureFileName(h, 0), L"");
    EXPECT_EQ(kit::SetupCollision(h), -1);
    EXPECT_FALSE(kit::TestCollisionLine(h, -1, {0, 1, 0}, {0, -1, 0}).hit);
    EXPECT_EQ(kit::DrawModel(h), -1);
  }
}

class Animated : public ModelApi {
 protected:
  void SetUp() override {
    files_.motions = {"basic_stand.vmd", "basic_walk.vmd", "basic_run.vmd"};
    model_ = LoadVelloa(files_);
    ASSERT_GE(model_, 0);
    ASSERT_EQ(kit::GetAnimationCount(model_), 3);
  }
  FakeResources files_;
  int model_ = -1;
};

TEST_F(Animated, TimesAndTotals) {
  const int walk = kit::AttachAnimation(model_, 1);
  ASSERT_GE(walk, 0);
  EXPECT_EQ(kit::GetAnimationTime(model_, walk), 0.0f);
  EXPECT_EQ(kit::GetAnimationBlendRate(model_, walk), 1.0f);
  EXPECT_EQ(kit::GetAnimationTotalTime(model_, walk), 24.0f);
  EXPECT_EQ(kit::SetAnimationTime(model_, walk, 12.5f), 0);
  EXPECT_EQ(kit::GetAnimationTime(model_, walk), 12.5f);
  const int run = kit::AttachAnimation(model_, 2);
  EXPECT_EQ(kit::GetAnimationTotalTime(model_, run), 16.0f);
  EXPECT_EQ(kit::DetachAnimation(model_, walk), 0);
  EXPECT_EQ(kit::DetachAnimation(model_, walk), -1);
  EXPECT_EQ(kit::GetAnimationTime(model_, walk), -1.0f);
  EXPECT_EQ(kit::AttachAnimation(model_, 0), walk);  // the free slot is reused
  EXPECT_EQ(kit::AttachAnimation(model_, 3), -1);
}

TEST_F(Animated, PosesMadeOnThePoolAreThoseOfTheCallingThread) {
  kit::MainCamera().SetPositionAndTarget({0, 20, -150}, {0, 10, 0});
  std::vector<int> models, alone;
  for (int n = 0; n < 12; ++n) {
    for (std::vector<int>* list : {&models, &alone}) {
      const int m = kit::DuplicateModel(model_);
      kit::SetModelPosition(m, {n * 4.0f - 24.0f, 0, 0});
      kit::SetAnimationTime(m, kit::AttachAnimation(m, 1), n * 1.7f);
      list->push_back(m);
    }
  }
  kit::PoseModels(models);
  for (int n = 0; n < 12; ++n)
    for (int bone = 0; bone < kit::GetFrameCount(model_); ++bone) {
      const glm::vec3 a = kit::GetFramePosition(models[n], bone), b = kit::GetFramePosition(alone[n], bone);
      ASSERT_LT(glm::length(a - b), 1e-4f) << "model " << n << " bone " << bone;
    }
}

TEST_F(Animated, LegIkPutsTheAnkleOnItsTargetWithTheKneeForward) {
  const int walk = kit::AttachAnimation(model_, 1);
  const int ankle = Frame(model_, "左足首"), ik = Frame(model_, "左足ＩＫ");
  const int knee = Frame(model_, "左ひざ"), hip = Frame(model_, "左足");
  for (float t : {0.0f, 6.0f, 12.0f, 18.0f}) {
    kit::SetAnimationTime(model_, walk, t);
    // Forward is -z: the knee sits in front of the line from hip to ankle.
    const glm::vec3 h = kit::GetFramePosition(model_, hip), a = kit::GetFramePosition(model_, ankle);
    const glm::vec3 k = kit::GetFramePosition(model_, knee);
    const float s = (k.y - h.y) / (a.y - h.y);
    EXPECT_LT(k.z, h.z + s * (a.z - h.z) + 0.01f) << "frame " << t;
    EXPECT_LT(glm::distance(a, kit::GetFramePosition(model_, ik)), 0.1f) << "frame " << t;
  }
  // Mid-swing the foot is lifted well within reach: the ankle is on target.
  kit::SetAnimationTime(model_, walk, 18.0f);
  ExpectNear(kit::GetFramePosition(model_, ankle), kit::GetFramePosition(model_, ik), 0.02f);
  // At frame 0 the left foot is forward, 4.5 units ahead of its rest place.
  kit::SetAnimationTime(model_, walk, 0.0f);
  EXPECT_NEAR(kit::GetFramePosition(model_, ik).z, 0.35f - 4.5f, 1e-3f);
}

TEST_F(Animated, BlendWeightsMixTwoPoses) {
  const int center = Frame(model_, "センター");
  const int walk = kit::AttachAnimation(model_, 1);
  const int run = kit::AttachAnimation(model_, 2);
  auto at = [&](float w_walk, float w_run) {
    kit::SetAnimationBlendRate(model_, walk, w_walk);
    kit::SetAnimationBlendRate(model_, run, w_run);
    return kit::GetFramePosition(model_, center).y;
  };
  // Walk frame 6 lowers the centre by 1.1, run frame 0 by 1.7.
  kit::SetAnimationTime(model_, walk, 6.0f);
  const float rest = 13.0f;
  EXPECT_NEAR(at(1, 0), rest - 1.1f, 1e-3f);
  EXPECT_NEAR(at(0, 1), rest - 1.7f, 1e-3f);
  EXPECT_NEAR(at(0.5f, 0.5f), rest - 1.4f, 1e-3f);
  EXPECT_NEAR(at(0.25f, 0.75f), rest - 1.55f, 1e-3f);
}

TEST_F(Animated, PlacementMovesFramesAndFacingFollowsTheWorldConvention) {
  const int toe = Frame(model_, "左つま先"), root = Frame(model_, "全ての親");
  const glm::vec3 rest_toe = kit::GetFramePosition(model_, toe);
  kit::SetModelPosition(model_, {100, 5, -20});
  kit::SetModelRotation(model_, {0, 1.5707963f, 0});
  kit::SetModelScale(model_, {2, 2, 2});
  ExpectNear(kit::GetFramePosition(model_, root), {100, 5, -20}, 1e-4f);
  // Facing f looks along -(sin f, cos f): at f = 90 degrees the toes point to -x.
  const glm::vec3 toe_now = kit::GetFramePosition(model_, toe);
  ExpectNear(toe_now, glm::vec3(100 + 2 * rest_toe.z, 5 + 2 * rest_toe.y, -20 - 2 * rest_toe.x), 1e-3f);
  EXPECT_EQ(kit::GetModelRotation(model_), glm::vec3(0, 1.5707963f, 0));
  // The local matrix of a root frame carries its translation in m[3].
  const glm::mat4 local = kit::GetFrameLocalMatrix(model_, Frame(model_, "センター"));
  EXPECT_EQ(local[3][1], 13.0f);
}

class StageCollision : public ModelApi {
 protected:
  void SetUp() override {
    stage_ = kit::LoadModel((Resources() / model_gen::kStageFile).wstring());
    ASSERT_GE(stage_, 0);
    kit::SetModelScale(stage_, glm::vec3(model_gen::kStageScale));
    ASSERT_EQ(kit::SetupCollision(stage_, -1, 128, 64, 128), 0);
  }
  float FloorAt(float x, float z, float from = 500) {
    auto hit = kit::TestCollisionLine(stage_, -1, {x, from, z}, {x, -100, z});
    return hit.hit ? hit.position.y : -1000;
  }
  int stage_ = -1;
};

TEST_F(StageCollision, FloorsStepsAndCeilingAreWhereTheBriefWantsThem) {
  const float s = model_gen::kStageScale;
  EXPECT_NEAR(FloorAt(0, 0), 0.0f, 1e-3f);
  EXPECT_NEAR(FloorAt(7 * s, -7 * s), 0.3f * s, 1e-3f);   // low step: below 0.6 units
  EXPECT_NEAR(FloorAt(15 * s, -7 * s), 1.0f * s, 1e-3f);  // high step: above
  EXPECT_NEAR(FloorAt(-15 * s, 4 * s), 1.0f * s, 1e-2f);  // halfway up the gentle ramp
  EXPECT_NEAR(FloorAt(-8.5f * s, 7.4f * s), 1.0f * s, 1e-2f);  // halfway up the steep one
  // The nearest of two hits: from above the roof the roof comes first, from
  // under it the upper floor.
  EXPECT_NEAR(FloorAt(-13 * s, 16 * s), 5.0f * s, 1e-3f);
  EXPECT_NEAR(FloorAt(-13 * s, 16 * s, 4 * s), 2.0f * s, 1e-3f);
  auto up = kit::TestCollisionLine(stage_, -1, {-13 * s, 2.5f * s, 16 * s}, {-13 * s, 8 * s, 16 * s});
  ASSERT_TRUE(up.hit);
  EXPECT_NEAR(up.position.y, 4.6f * s, 1e-3f);
  // Every start point stands on open ground.
  for (auto [x, z] : {std::pair{0.f, 0.f}, {-60.f, -120.f}, {80.f, -300.f}, {-300.f, -300.f}, {300.f, 100.f}})
    EXPECT_NEAR(FloorAt(x, z), 0.0f, 1e-3f) << x << "," << z;
}

TEST_F(StageCollision, CapsuleFindsTheWallCorner) {
  const float s = model_gen::kStageScale;
  // A character-sized capsule standing in the inside corner of the L wall.
  const glm::vec3 foot{10.9f * s, 0.05f * s, 10.9f * s};
  auto polygons = kit::TestCollisionCapsule(stage_, -1, foot + glm::vec3(0, 1 * s, 0),
                                            foot + glm::vec3(0, 1.5f * s, 0), 0.4f * s);
  bool x_wall = false, z_wall = false;
  for (const auto& t : polygons.triangles) {
    x_wall |= std::fabs(t.normal.x) > 0.99f;
    z_wall |= std::fabs(t.normal.z) > 0.99f;
    EXPECT_LT(std::fabs(t.normal.y), 0.01f);  // the capsule floats above the floor
  }
  EXPECT_TRUE(x_wall);
  EXPECT_TRUE(z_wall);
  kit::FreeCollisionPolygons(polygons);
  EXPECT_TRUE(polygons.triangles.empty());
  // In the middle of the square nothing is touched.
  EXPECT_TRUE(kit::TestCollisionCapsule(stage_, -1, {0, 1 * s, 0}, {0, 1.5f * s, 0}, 0.4f * s).triangles.empty());
}

}  // namespace
