// The model table, name resolution, model loading with its read hook, and
// the model cache, on hand-made model folders in a fresh working folder.
#include "client/base/resource_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/world/field_player.h"
#include "client/world/player_character.h"
#include "kit/model.h"
#include "network/text.h"
#include "tests/world/world_fixture.h"

namespace {

namespace fs = std::filesystem;
using world_test::WriteText;

// Checks the path from a requested model name to a usable model: folders are scanned into a table,
// a name is resolved against it with fallbacks, the file and its motions are read through a hook,
// and the result is cached as a base that callers get duplicates of. The tests write folders below
// the working folder first and then call RebuildModelTable, since the table shows only what was
// there when it was built. The fixtures build on each other: the table tests use dummy files, the
// load tests a real model, and the background tests add a motion file that blocks the loader.
std::string Info(const std::string& name) { return "{\"name\": \"" + name + "\"}"; }

class ModelTableTest : public ::testing::Test {
 protected:
  // An empty file name leaves the folder with only its info.json.
  void Folder(const std::string& folder, const std::string& info, const std::string& file) {
    WriteText(models_ / folder / "info.json", info);
    if (!file.empty()) WriteText(models_ / folder / file, "not parsed by the table");
  }

  qln::test::TempDir dir_{true};
  // Relative, so it lies in the temporary working folder, where the resource manager looks as
  // well.
  fs::path models_ = "resources/models";
};

TEST_F(ModelTableTest, ListsSortedFoldersAndResolvesWithFallbacks) {
  // Created out of order: the listing is sorted by name.
  Folder("d_y", Info("char:A:y"), "y.pmx");
  Folder("c_x", Info("char:A:x"), "x.pmd");
  // The mark has to be skipped before parsing, or stage:S would be missing from the list.
  Folder("e_stage", "\xEF\xBB\xBF" + Info("stage:S"), "s.pmx");  // byte-order mark
  Folder("f_caps", Info("char:Caps"), "model.PMD");             // not a model file
  Folder("g_nameless", "{\"scale\": 3}", "n.pmx");
  Folder("h_broken", "{\"name\": ", "b.pmx");
  Folder("i_late", Info("char:Late"), "l.pmx");
  Folder("j_both", Info("char:Both"), "b.pmx");
  WriteText(models_ / "j_both" / "a.pmd", "first in the listing");
  WriteText(models_ / "j_both" / "a.txt", "not a model");

  ResourceManager::RebuildModelTable();
  // Order follows the folder names, not the model names: c_x comes before d_y, and char:Late after
  // stage:S. The folders f_caps, g_nameless and h_broken add nothing, and j_both adds one entry in
  // spite of its two model files.
  const std::vector<std::string> expected = {"char:A:x", "char:A:y", "stage:S", "char:Late",
                                             "char:Both"};
  EXPECT_EQ(ResourceManager::GetModelNames(), expected);
  // Only the info.json that does not parse is logged; a folder without a name or a model file is
  // passed over silently.
  EXPECT_EQ(world_test::LogLinesWith("ERROR: "), 1);
  EXPECT_EQ(world_test::LogLinesWith("h_broken/info.json"), 1);

  // An exact name wins. Otherwise parts are dropped from the end until something matches, and the
  // first listed model below that prefix is taken: char:A:z goes back to char:A and gives
  // char:A:x, and stage:T:U goes back two parts to stage and gives stage:S. A name with no match
  // at any level, such as other, comes back unchanged.
  struct Case {
    const wchar_t* request;
    const wchar_t* resolved;
  } cases[] = {
      {L"char:A:x", L"char:A:x"}, {L"char:A:y", L"char:A:y"}, {L"char:A", L"char:A:x"},
      {L"char", L"char:A:x"},     {L"char:A:z", L"char:A:x"}, {L"char:B", L"char:A:x"},
      {L"other", L"other"},       {L"stage:S", L"stage:S"},   {L"stage:T:U", L"stage:S"},
      {L"char:Caps", L"char:A:x"},
      // Reaching into a model's info tree ends at that model.
      {L"char:A:y:_info_:modelpath", L"char:A:y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResourceManager::ResolveModelName(c.request), c.resolved) << WideToUtf8(c.request);
  }

  // Rebuilding lists every name once; resolutions stay cached.
  ResourceManager::RebuildModelTable();
  EXPECT_EQ(ResourceManager::GetModelNames(), expected);
}

TEST_F(ModelTableTest, LaterFolderWithTheSameNameReplacesTheEarlier) {
  Folder("a", "{\"name\": \"char:Twin\", \"scale\": 1}", "a.pmx");
  Folder("b", "{\"name\": \"char:Twin\", \"scale\": 2}", "b.pmx");
  ResourceManager::RebuildModelTable();
  // The list keeps one entry for each folder, so the name shows twice although only the later
  // folder can be loaded.
  EXPECT_EQ(ResourceManager::GetModelNames(), (std::vector<std::string>{"char:Twin", "char:Twin"}));
  // The file does not parse: the model is cached as -1, with the info tree.
  const ModelHandle model = ResourceManager::LoadModel(L"char:Twin", false);
  EXPECT_EQ(model.handle, -1);
  EXPECT_EQ(model.info->get<int>("scale"), 2);
  // This key is not in the info.json written above; the resource manager adds it to the tree.
  EXPECT_EQ(model.info->get<std::string>("modelpath"), "./resources/models/b/b.pmx");
}

TEST_F(ModelTableTest, NoModelsFolderGivesAnEmptyHandle) {
  const ModelHandle model = ResourceManager::LoadModel(L"char:Anyone", false);
  EXPECT_EQ(model.handle, -1);
  // Callers may read info even when no model was found: the tree is empty, not null.
  ASSERT_TRUE(model.info);
  EXPECT_TRUE(model.info->empty());
  EXPECT_TRUE(ResourceManager::GetModelNames().empty());
}

// A real model with motions from the shared folder and a texture of its own.
class ModelLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path run = world_test::RunDir() / "resources";
    fs::create_directories("resources/models/velloa");
    fs::create_directories("resources/motions");
    fs::copy_file(run / "models/velloa/velloa.pmx", "resources/models/velloa/velloa.pmx");
    fs::copy_file(run / "models/velloa/velloa_body.bmp", "resources/models/velloa/velloa_body.bmp");
    // The walk motion is left out on purpose, so that a test can name a file that does not exist.
    for (const char* motion : {"basic_stand.vmd", "basic_run.vmd", "basic_wave.vmd"}) {
      fs::copy_file(run / "motions" / motion, fs::path("resources/motions") / motion);
    }
  }

  // Takes the inside of the motions object as JSON text. The order of its entries is the order in
  // which the read hook hands the files out.
  void Install(const std::string& motions) {
    WriteText("resources/models/velloa/info.json",
              "{\"name\": \"char:Velloa\", \"character\": {\"height\": 1.7, \"motions\": {" +
                  motions + "}}}");
    ResourceManager::RebuildModelTable();
  }

  qln::test::TempDir dir_{true};
};

TEST_F(ModelLoadTest, MissingMotionFileTakesNoAnimation) {
  Install(R"("stand": "basic_stand.vmd", "walk": "basic_walk.vmd", "run": "basic_run.vmd")");
  const ModelHandle model = ResourceManager::LoadModel(L"char:Velloa", false);
  ASSERT_NE(model.handle, -1);
  EXPECT_EQ(model.name, "char:Velloa");
  EXPECT_FLOAT_EQ(model.info->get<float>("character.height"), 1.7f);
  EXPECT_EQ(kit::GetAnimationCount(model.handle), 2);
  EXPECT_EQ(kit::FindAnimation(model.handle, L"stand"), 0);
  // Animation indexes count only the motions that were read: run is third in info.json but becomes
  // animation 1 because walk is missing.
  EXPECT_EQ(kit::FindAnimation(model.handle, L"run"), 1);
  EXPECT_EQ(kit::FindAnimation(model.handle, L"walk"), -1);
  ASSERT_TRUE(model.read_data);
  // The hook empties the file name of a motion it could not read, so that naming can skip it and
  // run does not get the name walk.
  EXPECT_EQ(model.read_data->motions[1].second, "");
  // A missing file uses up its turn too, so all three entries have been passed.
  EXPECT_EQ(model.read_data->next_motion, 3u);
  EXPECT_EQ(kit::GetTextureCount(model.handle), 1);
}

TEST_F(ModelLoadTest, EveryCallerGetsADuplicateOfOneBase) {
  Install(R"("stand": "basic_stand.vmd")");
  const ModelHandle first = ResourceManager::LoadModel(L"char:Velloa", false);
  // The shorter name resolves to the same model, so it has to share the cached base as well.
  const ModelHandle second = ResourceManager::LoadModel(L"char", false);
  ASSERT_NE(first.handle, -1);
  ASSERT_NE(second.handle, -1);
  EXPECT_NE(first.handle, second.handle);
  EXPECT_FALSE(first.loading);
  // The duplicates differ in handle only; the info tree and the read data are shared.
  EXPECT_EQ(first.info, second.info);
  EXPECT_EQ(first.read_data, second.read_data);
  // A deleted duplicate leaves the base and the other duplicate alone.
  EXPECT_EQ(kit::DeleteModel(first.handle), 0);
  EXPECT_EQ(kit::FindAnimation(second.handle, L"stand"), 0);
  // Loaded after the deletion, so this duplicate can only come from a base that is still alive.
  const ModelHandle third = ResourceManager::LoadModel(L"char:Velloa", false);
  EXPECT_EQ(kit::FindAnimation(third.handle, L"stand"), 0);
}

// A motion file that is a named pipe holds the background load in the read
// hook until the test opens the pipe's other end.
class BackgroundLoadTest : public ModelLoadTest {
 protected:
  void SetUp() override {
    ModelLoadTest::SetUp();
    // Opening a pipe for reading blocks until someone opens it for writing, and that is what stops
    // the loader in the middle of the model.
    ASSERT_EQ(::mkfifo(kGate, 0600), 0);
    // The gate stands between two real motions, so the load is held after stand and before run.
    Install(R"("stand": "basic_stand.vmd", "gate": "gate.vmd", "run": "basic_run.vmd")");
  }
  // A failed test must not leave the kit's loading thread held.
  void TearDown() override {
    // A non-blocking open for writing fails when no reader is waiting, so this does not hang if
    // the load has already finished or never began.
    const int fd = ::open(kGate, O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    kit::WaitForModelLoads();
  }
  // The held read gets an empty pipe: that motion counts as missing.
  void OpenGate() {
    // The loader may not have reached the pipe yet, and until it does the open fails; hence the
    // retries.
    ASSERT_TRUE(qln::test::WaitFor([] {
      const int fd = ::open(kGate, O_WRONLY | O_NONBLOCK);
      if (fd < 0) return false;
      ::close(fd);
      return true;
    }));
    kit::WaitForModelLoads();
  }
  static constexpr const char* kGate = "resources/models/velloa/gate.vmd";
};

TEST_F(BackgroundLoadTest, CallersGetTheBaseUntilDoneThenNamedDuplicates) {
  const ModelHandle first = ResourceManager::LoadModel(L"char:Velloa", true);
  ASSERT_NE(first.handle, -1);
  EXPECT_TRUE(first.loading);
  // Asking for a foreground load does not wait for the one under way: the caller gets the
  // unfinished base, marked as loading.
  const ModelHandle again = ResourceManager::LoadModel(L"char:Velloa", false);
  EXPECT_TRUE(again.loading);
  EXPECT_EQ(again.handle, first.handle);
  OpenGate();
  // Nobody has named the motions of the finished load yet; the cache does.
  const ModelHandle later = ResourceManager::LoadModel(L"char:Velloa", false);
  EXPECT_FALSE(later.loading);
  EXPECT_NE(later.handle, first.handle);
  EXPECT_EQ(kit::FindAnimation(later.handle, L"stand"), 0);
  // The gate motion came out empty and takes no index, so run follows stand directly.
  EXPECT_EQ(kit::FindAnimation(later.handle, L"run"), 1);
}

TEST_F(BackgroundLoadTest, CharactersTakeOverABaseOnceItHasLoaded) {
  const ModelHandle base = ResourceManager::LoadModel(L"char:Velloa", true);
  ASSERT_TRUE(base.loading);
  auto timer = std::make_shared<Timer>();
  CharacterState remote;
  remote.model = ResourceManager::LoadModel(L"char:Velloa", false);
  ASSERT_TRUE(remote.model.loading);
  PlayerCharacter character(&remote, nullptr, timer);
  CharacterState local;
  FieldPlayer player(&local, nullptr, timer);
  player.SetModel(L"char:Velloa");
  // The player keeps the base apart as pending until it is ready, while the remote character holds
  // it in its state from the start.
  EXPECT_EQ(player.model().handle, -1);
  EXPECT_EQ(player.pending_model().handle, base.handle);
  character.Update();
  player.Update();
  EXPECT_EQ(remote.model.handle, base.handle) << "still loading";

  OpenGate();
  character.Update();
  player.Update();
  for (const int handle : {remote.model.handle, player.model().handle}) {
    // A character deletes the model it owns, so it must end up with a duplicate and never with the
    // shared base.
    EXPECT_NE(handle, base.handle);
    EXPECT_EQ(kit::FindAnimation(handle, L"run"), 1);
  }
  EXPECT_FALSE(remote.model.loading);
  EXPECT_EQ(player.pending_model().handle, -1);
  EXPECT_EQ(player.run_anim(), 1);
}

TEST_F(ModelLoadTest, UnknownNameLoadsTheFallbackModel) {
  Install(R"("stand": "basic_stand.vmd")");
  fs::copy("resources/models/velloa", "resources/models/unknown");
  // Overwrites the copied info.json, which would otherwise give both folders the same name.
  WriteText("resources/models/unknown/info.json", R"({"name": "char:アンノウン:Tavrine式"})");
  ResourceManager::RebuildModelTable();
  // No part of this name matches, so resolving leaves it as it is and LoadModel turns to its fixed
  // fallback name.
  const ModelHandle model = ResourceManager::LoadModel(L"nobody", false);
  ASSERT_NE(model.handle, -1);
  EXPECT_EQ(model.name, "char:アンノウン:Tavrine式");
}

// The read hook reads only from the model's folder and the two shared ones.
TEST_F(ModelLoadTest, ReadHookKeepsRequestsInsideTheResourceFolders) {
  WriteText("resources/models/velloa/sub/own.bmp", "own");
  WriteText("resources/textures/shared.bmp", "shared");
  WriteText("resources/secret.txt", "secret");
  // The file really exists, so the -1 for its absolute path comes from the path check and not from
  // a missing file. The same holds for secret.txt, two levels above the model folder.
  WriteText("/tmp/../tmp/qln_world_absolute.txt", "absolute");

  ReadFuncData data;
  data.model_dir = L"./resources/models/velloa";
  // Both kinds of slash work, and a file not found in the model's folder is looked for in the
  // shared ones. Paths that climb out are refused however they are written:
  // sub/../../../secret.txt goes down one level and up three, ending at resources/secret.txt.
  struct Case {
    const wchar_t* requested;
    int rc;
    const char* content;
  } cases[] = {
      {L"sub\\own.bmp", 0, "own"},
      {L"sub/own.bmp", 0, "own"},
      {L"shared.bmp", 0, "shared"},
      {L"missing.bmp", -1, ""},
      {L"../../secret.txt", -1, ""},
      {L"..\\..\\secret.txt", -1, ""},
      {L"sub/../../../secret.txt", -1, ""},
      {L"/tmp/qln_world_absolute.txt", -1, ""},
  };
  for (const auto& c : cases) {
    // Starts as a non-null dummy, so the null check below proves that a failed read clears it.
    void* buffer = reinterpret_cast<void*>(1);
    std::size_t size = 0;
    ASSERT_EQ(ResourceManager::ReadFile(c.requested, &buffer, &size, &data), c.rc)
        << WideToUtf8(c.requested);
    if (c.rc == 0) {
      EXPECT_EQ(std::string(static_cast<char*>(buffer), size), c.content);
      ResourceManager::ReleaseFile(buffer, &data);
    } else {
      EXPECT_EQ(buffer, nullptr);
    }
  }
  // This file lies outside the temporary folder and would outlive the test.
  fs::remove("/tmp/qln_world_absolute.txt");

  // Motion names from info.json go through the same check; a refused one
  // uses up its turn like a missing file.
  data.motions = {{"stand", "basic_stand.vmd"}, {"evil", "../secret.txt"}, {"run", "basic_run.vmd"}};
  std::vector<int> results;
  // The number in the requested name does not choose the motion; next_motion does. The third
  // request, model001L.vmd, therefore gets the third entry, run.
  for (const wchar_t* request : {L"model000.vmd", L"model001.vmd", L"model001L.vmd"}) {
    void* buffer = nullptr;
    std::size_t size = 0;
    results.push_back(ResourceManager::ReadFile(request, &buffer, &size, &data));
    if (buffer) ResourceManager::ReleaseFile(buffer, &data);
  }
  EXPECT_EQ(results, (std::vector<int>{0, -1, 0}));
  EXPECT_EQ(data.motions[1].second, "");
  // Three, although the cases above read through the same data: only motion requests advance the
  // counter.
  EXPECT_EQ(data.next_motion, 3u);
}

}  // namespace
