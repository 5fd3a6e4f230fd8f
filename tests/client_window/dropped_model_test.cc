// A character folder dropped into a real client's models folder is installed
// when the client starts, and a card finds it in the model list.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/test_support.h"
#include "tests/support/world_clients.h"
#include "tools/model_gen/gen_model.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qln::test::WorldClient;

TEST(DroppedModelTest, IsInstalledAtStartAndListed) {
  qln::test::TempDir dir;
  WorldClient client(dir.path() / "client",
                     {"alice", "char:Velloa", qln::test::FreeTcpAndUdpPort(), false});
  // The run folder's resources, but a models folder of this client's own.
  const fs::path run_resources = fs::read_symlink(client.dir() / "resources");
  // Removes only the link, whose target was read just above. With the link still there, the
  // folders made below would land in the shared run folder.
  fs::remove(client.dir() / "resources");
  const fs::path models = client.dir() / "resources" / "models";
  fs::create_directories(models);
  // "models" is left out because a real folder already has that name here, and creating a link
  // over it would throw.
  for (const auto& entry : fs::directory_iterator(run_resources))
    if (entry.path().filename() != "models")
      fs::create_directory_symlink(entry.path(), client.dir() / "resources" / entry.path().filename());
  // Each model is linked singly, so the folder around them is real and what the install adds or
  // removes directly in it stays with this client.
  for (const auto& entry : fs::directory_iterator(run_resources / "models"))
    fs::create_directory_symlink(entry.path(), models / entry.path().filename());

  model_gen::GenModel model = model_gen::BuildHumanoid(false);
  model.name = "Dropped";
  // The name after the colon on the second line comes back as "Someone式", both in the listed id
  // and in the installed folder's name.
  model.comment = "Dropped\nモデリング：Someone\n";
  fs::create_directories(models / "download");
  std::ofstream(models / "download" / "dropped.pmd", std::ios::binary) << model_gen::WritePmd(model);
  std::ofstream(models / "download" / "readme.txt") << "read me";

  fs::remove(client.dir() / "cards");
  fs::create_directories(client.dir() / "cards" / "list");
  // The card prints once, as it loads, so the dropped model has to be in the list by then.
  std::ofstream(client.dir() / "cards" / "list" / "main.js")
      << "/***MetaData***\n{\"name\": \"list\"}\n***MetaData***/\n"
         "Script.print('models ' + JSON.stringify(Model.all()));";

  ASSERT_TRUE(client.Start()) << client.Logs();
  ASSERT_TRUE(qln::test::WaitFor(
      [&] { return client.ClientOutput().find("models [") != std::string::npos; }, 60s))
      << client.Logs();
  EXPECT_NE(client.ClientOutput().find("\"char:Dropped:Someone式\""), std::string::npos)
      << client.Logs();
  // The whole download folder goes: the readme moves along with the model, and both keep their
  // file names.
  EXPECT_FALSE(fs::exists(models / "download"));
  EXPECT_TRUE(fs::exists(models / "Someone式Dropped" / "dropped.pmd"));
  EXPECT_TRUE(fs::exists(models / "Someone式Dropped" / "readme.txt"));
}

}  // namespace
