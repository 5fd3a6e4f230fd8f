// A model as a bundle: what packing takes, that unpacking gives the same
// files back, the hash cache, and a stranger's bundles that must be refused
// without a file written anywhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "client/base/model_bundle.h"
#include "network/command.h"
#include "tests/support/test_support.h"
#include "tools/model_gen/gen_model.h"

namespace {

namespace fs = std::filesystem;
using qln::test::ReadFile;
using qln::test::TempDir;

const char kInfo[] = R"({"name": "char:Rose:Quillane式", "character": {"height": 1.5}})";

// A humanoid whose texture lies in a sub-folder, an info.json, and a file
// the model does not name.
fs::path WriteModel(const fs::path& folder) {
  // The generated model's texture list is replaced, so that packing has to follow a relative path
  // into a sub-folder and unpacking has to create that folder.
  model_gen::GenModel model = model_gen::BuildHumanoid(false);
  model.textures = {"tex/body.bmp"};
  fs::create_directories(folder / "tex");
  std::ofstream(folder / "rose.pmx", std::ios::binary) << model_gen::WritePmx(model);
  std::ofstream(folder / "tex" / "body.bmp", std::ios::binary)
      << model_gen::WriteBmp(model_gen::BuildBodyTexture(false));
  std::ofstream(folder / "info.json") << kInfo;
  std::ofstream(folder / "notes.txt") << "not in the bundle";
  return folder / "rose.pmx";
}

// Writes the format by hand: the magic, the number of files, then name and content for each in the
// order given. Two files give magic, 2, name, content, name, content. Nothing is sorted or checked
// here, which lets the tests build bundles that Unpack must refuse.
std::string Bundle(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string bytes = model_bundle::kMagic;
  network::AppendU32(bytes, static_cast<std::uint32_t>(files.size()));
  for (const auto& [name, content] : files) {
    network::AppendString(bytes, name);
    network::AppendString(bytes, content);
  }
  return bytes;
}

TEST(ModelBundle, UnpacksToTheFilesItPackedAndItsHashFollowsTheirContent) {
  TempDir dir;
  const fs::path model = WriteModel(dir.path() / "rose");
  const auto bundle = model_bundle::Pack(model.string());
  ASSERT_TRUE(bundle);
  const std::string hash = model_bundle::Hash(*bundle);
  EXPECT_EQ(hash.size(), 32u);
  // Packing unchanged files twice must give identical bytes, or the same model would get a
  // different hash each time.
  EXPECT_EQ(model_bundle::Pack(model.string()), bundle);

  const fs::path to = dir.path() / "cache" / "models" / "x";
  // None of the folders above the target exist yet, so Unpack has to create them. An empty string
  // means success; anything else is the reason for refusing.
  ASSERT_EQ(model_bundle::Unpack(*bundle, to.string()), "");
  for (const char* name : {"rose.pmx", "tex/body.bmp", "info.json"}) {
    EXPECT_EQ(ReadFile(to / name), ReadFile(dir.path() / "rose" / name)) << name;
  }
  EXPECT_FALSE(fs::exists(to / "notes.txt"));
  EXPECT_EQ(model_bundle::ModelFileIn(to.string()), (to / "rose.pmx").string());
  // An existing target is refused even for the same bundle, so a folder once unpacked is not
  // written over.
  EXPECT_EQ(model_bundle::Unpack(*bundle, to.string()), "already there");

  ModelHashCache cache((dir.path() / "hashes.txt").string());
  EXPECT_EQ(cache.HashOf(model.string()), hash);
  // A new cache object on the same list file has to agree with the first one.
  EXPECT_EQ(ModelHashCache((dir.path() / "hashes.txt").string()).HashOf(model.string()), hash);
  // Only info.json changes while the model file stays as it was, so a cache that looked at the
  // model file alone would return the old hash here.
  std::ofstream(dir.path() / "rose" / "info.json") << R"({"name": "char:Rose:Other"})";
  const std::string changed = cache.HashOf(model.string());
  EXPECT_EQ(changed, model_bundle::Hash(*model_bundle::Pack(model.string())));
  EXPECT_NE(changed, hash);
}

TEST(ModelBundle, RefusesAStrangersBundleThatLeadsOutHoldsOtherFilesOrDoesNotLoad) {
  TempDir dir;
  const std::string model = model_gen::WritePmx(model_gen::BuildHumanoid(false));
  const std::string image = model_gen::WriteBmp(model_gen::BuildBodyTexture(false));
  const std::string good = Bundle({{"info.json", kInfo}, {"rose.pmx", model}});
  // The unchanged bundle must unpack, otherwise the refusals below would prove nothing: each case
  // differs from it in one respect.
  ASSERT_EQ(model_bundle::Unpack(good, (dir.path() / "good").string()), "");
  // Names stand in byte order in every row except "out of order", so that order is not what gets
  // the other rows refused; "../evil.bmp", for example, sorts before "info.json". The limits are
  // the total size, then the number of files. "over the limit" allows one byte less than the
  // bundle has, and "too many files" allows 64 MiB but one file where there are two.
  struct Case {
    const char* what;
    std::string bundle;
    ModelBundleLimits limits;
  } cases[] = {
      {"a path out", Bundle({{"../evil.bmp", image}, {"info.json", kInfo}, {"rose.pmx", model}}), {}},
      {"out below", Bundle({{"info.json", kInfo}, {"rose.pmx", model}, {"tex/../../evil.bmp", image}}), {}},
      {"absolute", Bundle({{"/tmp/evil.bmp", image}, {"info.json", kInfo}, {"rose.pmx", model}}), {}},
      {"backslash", Bundle({{"info.json", kInfo}, {"rose.pmx", model}, {"tex\\evil.bmp", image}}), {}},
      {"not an image", Bundle({{"evil.sh", "#!/bin/sh\n"}, {"info.json", kInfo}, {"rose.pmx", model}}), {}},
      {"two models", Bundle({{"a.pmx", model}, {"info.json", kInfo}, {"rose.pmx", model}}), {}},
      {"no info", Bundle({{"rose.pmx", model}}), {}},
      {"bad info", Bundle({{"info.json", "{"}, {"rose.pmx", model}}), {}},
      {"not a model", Bundle({{"info.json", kInfo}, {"rose.pmx", "PMX garbage"}}), {}},
      {"out of order", Bundle({{"rose.pmx", model}, {"info.json", kInfo}}), {}},
      {"cut short", good.substr(0, good.size() - 10), {}},
      {"over the limit", good, {good.size() - 1, 1024}},
      {"too many files", good, {64 << 20, 1}},
      {"not a bundle", "PK\x03\x04" + good, {}},
  };
  for (const Case& c : cases) {
    const fs::path to = dir.path() / "cache" / c.what;
    EXPECT_NE(model_bundle::Unpack(c.bundle, to.string(), c.limits), "") << c.what;
    // A refusal must not leave a half-written folder, because the next Unpack to that place would
    // find it already there.
    EXPECT_FALSE(fs::exists(to)) << c.what;
  }
  // Places where a path that climbs out could land: from cache/<case>, both "../evil.bmp" and
  // "tex/../../evil.bmp" resolve to cache/evil.bmp.
  for (const char* stray : {"evil.bmp", "cache/evil.bmp", "evil.sh"}) {
    EXPECT_FALSE(fs::exists(dir.path() / stray)) << stray;
  }
  EXPECT_FALSE(fs::exists("/tmp/evil.bmp"));
}

}  // namespace
