// The picker's list: every character of the model table with its author and
// read-me, nothing but characters, and search by words over name, title and
// author.
#include "client/base/model_catalog.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/resource_manager.h"
#include "tests/support/test_support.h"
#include "tests/world/world_fixture.h"
#include "tools/model_gen/gen_model.h"

namespace {

namespace fs = std::filesystem;
using world_test::WriteText;

std::string Model(const std::string& name, const std::string& comment) {
  model_gen::GenModel m;
  m.name = name;
  m.comment = comment;
  m.vertices.resize(3);
  m.indices = {0, 1, 2};
  model_gen::GenMaterial material;
  material.index_count = 3;
  m.materials.push_back(material);
  return model_gen::WritePmx(m);
}

TEST(ModelCatalogTest, ListsTheCharactersAndFindsThemByWords) {
  qln::test::TempDir dir(true);
  const fs::path models = "resources/models";
  WriteText(models / "a/info.json", R"({"name": "char:Velloa"})");
  WriteText(models / "a/a.pmx", Model("Velloa", "モデリング：Quillane"));
  WriteText(models / "a/readme.txt", "Hello\r\nfrom Velloa");
  WriteText(models / "b/info.json", R"({"name": "char:ミク:Xさん式"})");
  WriteText(models / "b/b.pmx", Model("ミク", "モデリング：Xさん 以下略"));
  // A read-me in CP932, as such models come.
  WriteText(models / "b/説明.txt", "\x83\x7E\x83\x4E");  // ミク
  WriteText(models / "c/info.json", R"({"name": "stage:Town"})");
  WriteText(models / "c/c.pmx", Model("Town", ""));
  WriteText(models / "d/info.json", R"({"name": "char:Nameless"})");
  WriteText(models / "d/d.pmx", Model("Nameless", "no author line"));
  ResourceManager::RebuildModelTable();

  const ModelCatalog catalog = ModelCatalog::FromModelTable();
  ASSERT_EQ(catalog.entries().size(), 3u);  // the stage is no look
  const CatalogEntry& velloa = catalog.entries()[0];
  EXPECT_EQ(velloa.name, "char:Velloa");
  EXPECT_EQ(velloa.title, "Velloa");
  EXPECT_EQ(velloa.author, "Quillane");
  EXPECT_EQ(velloa.readme, "Hello\nfrom Velloa");
  const CatalogEntry& miku = catalog.entries()[1];
  EXPECT_EQ(miku.title, "ミク");
  EXPECT_EQ(miku.author, "Xさん");
  EXPECT_EQ(miku.readme, "ミク");
  EXPECT_EQ(catalog.entries()[2].author, "Unknown");

  const struct {
    std::string query;
    std::vector<std::size_t> found;
  } searches[] = {
      {"", {0, 1, 2}},
      {"   ", {0, 1, 2}},
      {"velloa", {0}},
      {"VELL", {0}},
      {"quillane velloa", {0}},  // every word, in name or author
      {"quillane miku", {}},
      {"ミク", {1}},
      {"xさん", {1}},
      {"char:", {0, 1, 2}},
      {"unknown", {2}},
      {"town", {}},
  };
  for (const auto& s : searches) EXPECT_EQ(catalog.Search(s.query), s.found) << s.query;

  // A changed file changes the stamp, so its picture is drawn again.
  const std::string before = ModelCatalog::Describe("char:Velloa", (models / "a/a.pmx").string()).stamp;
  WriteText(models / "a/a.pmx", Model("Velloa", "モデリング：Quillane 2"));
  EXPECT_NE(ModelCatalog::Describe("char:Velloa", (models / "a/a.pmx").string()).stamp, before);
}

}  // namespace
