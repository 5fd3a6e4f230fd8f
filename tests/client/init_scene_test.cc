// The loading scene's steps that prepare the world: the outline factor from
// config.json, dropped-in models and the model table.
#include "client/scene/init.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "client/base/resource_manager.h"
#include "client/world/character.h"
#include "tests/support/test_support.h"
#include "tools/model_gen/gen_model.h"

namespace {

TEST(InitSceneTest, LoadingSetsTheOutlineFactorAndBuildsTheModelTable) {
  qln::test::TempDir dir(true);
  std::ofstream("config.json") << R"({"edge_size": 2.5})";
  std::filesystem::create_directories("resources/models/a");
  std::ofstream("resources/models/a/info.json") << R"({"name": "char:A"})";
  std::ofstream("resources/models/a/a.pmx") << "not loaded here";
  // A character folder dropped in without an info.json.
  model_gen::GenModel dropped = model_gen::BuildHumanoid(false);
  dropped.name = "Dropped";
  dropped.comment = "モデリング：Someone\n";
  std::filesystem::create_directories("resources/models/download");
  std::ofstream("resources/models/download/dropped.pmd", std::ios::binary)
      << model_gen::WritePmd(dropped);
  {
    scene::Init init;
    init.Begin();
    init.End();  // waits for the loading thread
    init.Update();  // rethrows what the loading thread hit
  }
  EXPECT_FLOAT_EQ(GetOutlineFactor(), 2.5f);
  EXPECT_EQ(ResourceManager::GetModelNames(),
            (std::vector<std::string>{"char:Dropped:Someone式", "char:A"}));
  EXPECT_FALSE(std::filesystem::exists("resources/models/download"));
}

}  // namespace
