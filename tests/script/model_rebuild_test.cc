// Model.rebuild installs a model folder dropped in while the client runs and
// lists it in Model.all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/cards/card.h"
#include "tests/script/script_test_support.h"
#include "tools/model_gen/gen_model.h"

namespace {

namespace fs = std::filesystem;
using script_test::Eval;

TEST(ModelRebuildTest, InstallsDroppedFoldersBeforeListing) {
  script_test::ScratchDir dir;
  auto card = std::make_shared<Card>(std::make_shared<ManagerAccessor>(), "", CardMetadata{},
                                     std::vector<std::string>{}, script_test::LibraryDir());
  // Nothing has been dropped in yet, so an empty list here means that the entry found later must
  // come from the dropped file.
  EXPECT_EQ(Eval(card->environment(), "Model.rebuild(); Model.all().length"), "0");

  model_gen::GenModel model = model_gen::BuildHumanoid(false);
  model.name = "Late";
  model.comment = "モデリング：Someone";
  fs::create_directories("resources/models/download");
  // The stream is a temporary that is flushed and closed at the end of the statement, before the
  // script reads the file.
  std::ofstream("resources/models/download/late.pmd", std::ios::binary)
      << model_gen::WritePmd(model);
  // Late is the model's name and Someone the text after the full-width colon in its comment.
  EXPECT_EQ(Eval(card->environment(), "Model.rebuild(); JSON.stringify(Model.all())"),
            "[\"char:Late:Someone式\"]");
  EXPECT_TRUE(fs::exists("resources/models/Someone式Late/info.json"));
}

}  // namespace
