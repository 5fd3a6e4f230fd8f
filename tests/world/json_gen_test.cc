// Installing dropped model folders: the generated folders, names, heights and
// info.json bytes, and what is kept when something cannot be installed.
#include "client/base/json_gen.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "client/base/resource_manager.h"
#include "tests/world/world_fixture.h"
#include "tools/model_gen/gen_model.h"

namespace {

namespace fs = std::filesystem;
using qln::test::ReadFile;
using world_test::WriteText;

// A one-triangle PMD with a root frame at root_y and a head frame five
// above it, hanging from the root; one material per texture.
std::string MakeModel(const std::string& name, const std::string& comment, float root_y,
                      const std::vector<std::string>& textures = {}) {
  model_gen::GenModel m;
  m.name = name;
  m.comment = comment;
  m.vertices.resize(3);
  m.vertices[1].position = {1, 0, 0};
  m.vertices[2].position = {0, 1, 0};
  m.textures = textures;
  // With no textures there is still one material, so the model can be drawn and loaded; its
  // texture index is then -1.
  const std::size_t materials = std::max<std::size_t>(textures.size(), 1);
  for (std::size_t i = 0; i < materials; ++i) {
    // Each material draws the same triangle through its own three indices, so the index list stays
    // as long as the sum of the index_count values: two textures give 6 indices.
    m.indices.insert(m.indices.end(), {0, 1, 2});
    model_gen::GenMaterial material;
    material.index_count = 3;
    material.texture = i < textures.size() ? static_cast<int>(i) : -1;
    m.materials.push_back(material);
  }
  model_gen::GenBone root;
  root.name = "センター";
  root.position = {0.5f, root_y, 0.0f};
  model_gen::GenBone head;
  head.name = "頭";
  head.position = {0.5f, root_y + 5.0f, 0.0f};
  // The parent is an index into m.bones, so root must stay first in the list below.
  head.parent = 0;
  m.bones = {root, head};
  return model_gen::WritePmd(m);
}

// A 2 × 2 image takes 4 bytes a pixel, hence the 16 bytes. The content is the same on each call,
// so tests can compare an installed texture with a fresh Bmp().
std::string Bmp() {
  model_gen::GenImage image;
  image.width = image.height = 2;
  image.rgba.assign(16, 200);
  return model_gen::WriteBmp(image);
}

// Takes off the UTF-8 byte order mark before parsing. Broken JSON makes read_json throw, which
// fails the calling test. The tree keeps numbers as their text, so a height can be compared as
// "1.50", trailing zero included.
boost::property_tree::ptree ParseInfo(const fs::path& path) {
  std::string text = ReadFile(path);
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  std::istringstream in(text);
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(in, tree);
  return tree;
}

// Lists the direct children only, by name. Directory order is unspecified, so the names are sorted
// by bytes and expected lists must be written in that order. A folder that does not exist throws.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// models_ is a relative path and so follows the current directory. That lets a test open another
// TempDir and go on using Drop() and models_ there.
class JsonGenTest : public ::testing::Test {
 protected:
  void Drop(const std::string& folder, const std::string& file, const std::string& bytes) {
    WriteText(models_ / folder / file, bytes);
  }

  qln::test::TempDir dir_{true};
  fs::path models_ = "resources/models";
};

// These functions work on text alone, so no fixture is needed. In the author cases the name runs
// from the colon to the first space, line break or full stop. A comment without the modelling word
// gives "Unknown", while the word without a name after it gives an empty string.
TEST(JsonGenText, AuthorsAndFolderParts) {
  const struct {
    std::string comment, author;
  } authors[] = {
      {"モデリング：Xさん 以下略", "Xさん"},
      {"作者不明のモデル", "Unknown"},
      {"モデリング：Y\n改変：Z", "Y"},
      {"モデリング：Z.改変", "Z"},
      {"モデリング Z", ""},                      // no colon
      {"改変：A\nモデリング：B", "B"},           // the colon after the word counts
      {"モデリング：", ""},
  };
  for (const auto& c : authors) EXPECT_EQ(json_gen::AuthorFromComment(c.comment), c.author) << c.comment;

  // The limit is 100 bytes, not characters: 99 letters and one three-byte character make 102, so
  // that character goes as a whole and 99 bytes remain. The two-byte control character U+0085
  // becomes a single underscore, and an empty part still gives a usable folder name.
  const struct {
    std::string text, part;
  } parts[] = {
      {"ミク", "ミク"},
      {"a/b\\c", "a_b_c"},
      {"..", "__"},
      {"...", "__."},
      {".", "_"},
      {"", "_"},
      {"x\ty\x7F", "x_y_"},
      {"c1\xC2\x85", "c1_"},
      {std::string(99, 'a') + "あ", std::string(99, 'a')},  // not cut inside a character
      {std::string(120, 'b'), std::string(100, 'b')},
  };
  for (const auto& c : parts) EXPECT_EQ(json_gen::SafeFolderPart(c.text), c.part) << c.text;

  // The cases fit a fifth of the value, cut down to one decimal and printed with two: 7.93 / 5 =
  // 1.586 gives 1.50, and 1.55 / 5 = 0.31 gives 0.30.
  const struct {
    double top;
    const char* height;
  } heights[] = {{7.93, "1.50"}, {0.0, "0.00"}, {7.6, "1.50"}, {1.55, "0.30"}, {20.0, "4.00"}, {76.0, "15.20"}};
  for (const auto& c : heights) EXPECT_EQ(json_gen::FormatHeight(c.top), c.height) << c.top;
}

TEST_F(JsonGenTest, InfoFileBytes) {
  Drop("Foo", "model.pmd", MakeModel("ミク", "モデリング：Xさん 以下略", 7.93f));
  JsonGen();
  EXPECT_EQ(ReadFile(models_ / "Xさん式ミク" / "info.json"),
            "\xEF\xBB\xBF{\r\n"
            "\t\"name\": \"char:ミク:Xさん式\",\r\n"
            "\t\"character\":\r\n"
            "\t\t{\r\n"
            "\t\t\t\"height\":1.50,\r\n"
            "\t\t\t\"motions\":\r\n"
            "\t\t\t\t{\r\n"
            "\t\t\t\t\t\"stand\":\"basic_stand.vmd\",\r\n"
            "\t\t\t\t\t\"walk\": \t\"basic_walk.vmd\",\r\n"
            "\t\t\t\t\t\"run\":\t\"basic_run.vmd\"\r\n"
            "\t\t\t\t}\r\n"
            "\t\t}\r\n"
            "}");
}

TEST_F(JsonGenTest, NamesAndHeightsFromTheHeader) {
  // The folder puts the author before the model name, the display name puts it after. A root below
  // the ground gives height 0.00 rather than a negative one.
  const struct {
    std::string comment;
    float root_y;
    std::string folder, name, height;
  } cases[] = {
      {"モデリング：X 以下略", 7.93f, "X式N", "char:N:X式", "1.50"},
      {"説明だけ", 7.93f, "Unknown式N", "char:N:Unknown式", "1.50"},
      {"モデリング：Y\r\n改変：Z", 7.93f, "Y式N", "char:N:Y式", "1.50"},
      {"モデリング：X 以下略", -1.0f, "X式N", "char:N:X式", "0.00"},
  };
  for (const auto& c : cases) {
    // Each case needs an empty models folder. The first and last cases differ in their model but
    // share the target X式N, so in one folder the later one would be numbered "X式N (2)".
    qln::test::TempDir dir(true);
    Drop("Foo", "model.pmd", MakeModel("N", c.comment, c.root_y, {"tex.bmp"}));
    Drop("Foo", "tex.bmp", Bmp());
    Drop("Foo", "readme.txt", "read me");
    Drop("Foo", "other.vmd", "not installed");
    JsonGen();
    // The model, the texture it names and the read-me move to the new folder. The motion file does
    // not, yet it does not keep the dropped folder either.
    EXPECT_FALSE(fs::exists(models_ / "Foo")) << c.comment;
    ASSERT_EQ(Entries(models_), std::vector<std::string>{c.folder}) << c.comment;
    const std::vector<std::string> files = {"info.json", "model.pmd", "readme.txt", "tex.bmp"};
    EXPECT_EQ(Entries(models_ / c.folder), files);
    const auto info = ParseInfo(models_ / c.folder / "info.json");
    EXPECT_EQ(info.get<std::string>("name"), c.name);
    EXPECT_EQ(info.get<std::string>("character.height"), c.height);
    EXPECT_EQ(info.get<std::string>("character.motions.walk"), "basic_walk.vmd");
  }
}

TEST_F(JsonGenTest, FoldersLeftAloneOrKept) {
  // Two models in one folder, each with its own height.
  Drop("Pair", "a.pmd", MakeModel("A", "モデリング：P", 7.93f));
  Drop("Pair", "b.pmd", MakeModel("B", "モデリング：P", 20.0f));
  // Already installed: untouched.
  Drop("Done", "info.json", "{\"name\": \"char:Done\"}");
  Drop("Done", "c.pmd", MakeModel("C", "モデリング：Q", 1.0f));
  // Named like its own target: gets its info.json and stays.
  Drop("R式D", "d.pmd", MakeModel("D", "モデリング：R", 7.93f));
  // Source and target are the same folder here, so the clean-up after an install must not remove
  // it.
  Drop("R式D", "readme.txt", "stays");
  // Nothing to install.
  Drop("Empty", "notes.txt", "no model");
  JsonGen();

  // Pair is gone because both of its models were installed, each into a folder of its own.
  EXPECT_EQ(Entries(models_), (std::vector<std::string>{"Done", "Empty", "P式A", "P式B", "R式D"}));
  EXPECT_EQ(ParseInfo(models_ / "P式A" / "info.json").get<std::string>("character.height"), "1.50");
  EXPECT_EQ(ParseInfo(models_ / "P式B" / "info.json").get<std::string>("character.height"), "4.00");
  EXPECT_EQ(Entries(models_ / "Done"), (std::vector<std::string>{"c.pmd", "info.json"}));
  EXPECT_EQ(ReadFile(models_ / "Done" / "info.json"), "{\"name\": \"char:Done\"}");
  EXPECT_EQ(Entries(models_ / "R式D"), (std::vector<std::string>{"d.pmd", "info.json", "readme.txt"}));
  EXPECT_EQ(ParseInfo(models_ / "R式D" / "info.json").get<std::string>("name"), "char:D:R式");

  // The model table lists what was made.
  GenerateModelInfoAndRebuildTable();
  // The table has to be rebuilt first to take in the new info.json files. Done is listed under the
  // name in its own file.
  const auto names = ResourceManager::GetModelNames();
  for (const char* name : {"char:A:P式", "char:B:P式", "char:Done", "char:D:R式"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

TEST_F(JsonGenTest, CraftedNamesStayInsideTheModelsFolder) {
  Drop("Evil", "model.pmd", MakeModel("../../../x", "モデリング：a/b\\c\t\"q\"", 7.93f,
                                      {"..\\..\\..\\stolen.bmp"}));
  JsonGen();
  // The working directory holds nothing but the log and resources, so no path built from the names
  // climbed out of the models folder.
  EXPECT_EQ(Entries("."), (std::vector<std::string>{"qln_log.txt", "resources"}));
  const std::vector<std::string> folders = Entries(models_);
  ASSERT_EQ(folders.size(), 1u);
  // Slashes, the backslash and the tab each become one underscore, while quotes stay. Each "../"
  // of the model name turns into three underscores, nine in all before the x.
  EXPECT_EQ(folders[0], "a_b_c_\"q\"式_________x");
  // The display name keeps the real text.
  EXPECT_EQ(ParseInfo(models_ / folders[0] / "info.json").get<std::string>("name"),
            "char:../../../x:a/b\\c\t\"q\"式");
  // The refused texture is logged but does not count as a failed install: the single folder found
  // above means Evil was removed.
  EXPECT_EQ(world_test::LogLinesWith("lies outside its folder"), 1);
}

TEST_F(JsonGenTest, TexturesInSubfoldersAndSymbolicLinks) {
  fs::create_directories("outside/dir");
  WriteText("outside/dir/keep.txt", "keep");
  WriteText("outside/file.txt", "keep too");
  // One texture path uses a backslash and one a slash; both must be read as subfolders, although a
  // backslash is an ordinary file name character on Linux.
  Drop("Foo", "model.pmd", MakeModel("N", "モデリング：X", 7.93f, {"tex\\face.bmp", "tex/deep/eye.bmp"}));
  Drop("Foo", "tex/face.bmp", Bmp());
  Drop("Foo", "tex/deep/eye.bmp", Bmp());
  // The link targets are absolute because a relative target would be looked up from the folder
  // that holds the link.
  fs::create_directory_symlink(fs::absolute("outside/dir"), models_ / "Foo" / "dir_link");
  fs::create_symlink(fs::absolute("outside/file.txt"), models_ / "Foo" / "tex" / "file_link");
  JsonGen();

  EXPECT_EQ(ReadFile(models_ / "X式N" / "tex" / "face.bmp"), Bmp());
  EXPECT_EQ(ReadFile(models_ / "X式N" / "tex" / "deep" / "eye.bmp"), Bmp());
  // symlink_status does not follow links, so even a dangling link called Foo would be noticed.
  // Removing the dropped folder must delete the links themselves and leave what they point to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(models_ / "Foo")));
  EXPECT_EQ(ReadFile("outside/dir/keep.txt"), "keep");
  EXPECT_EQ(ReadFile("outside/file.txt"), "keep too");
}

TEST_F(JsonGenTest, KeepsTheDroppedFolderWhenSomethingWasNotInstalled) {
  // The target already holds a different read-me: not overwritten, so the
  // dropped folder keeps the only copy of this one.
  Drop("Foo", "model.pmd", MakeModel("N", "モデリング：X", 7.93f));
  Drop("Foo", "readme.txt", "new text");
  // The target exists but holds no model yet, so the install goes into it instead of a numbered
  // folder.
  WriteText(models_ / "X式N" / "readme.txt", "the user's own");
  // Broken model files are left in place; the good one is still installed.
  Drop("Mixed", "broken.pmd", "Pmd" + std::string(400, 'x'));  // a header, no model
  Drop("Mixed", "short.pmd", "Pmd");
  Drop("Mixed", "good.pmd", MakeModel("G", "モデリング：Y", 7.93f));
  JsonGen();

  EXPECT_EQ(ReadFile(models_ / "X式N" / "readme.txt"), "the user's own");
  EXPECT_EQ(ReadFile(models_ / "Foo" / "readme.txt"), "new text");
  EXPECT_TRUE(fs::exists(models_ / "X式N" / "info.json"));
  EXPECT_EQ(Entries(models_ / "Mixed"), (std::vector<std::string>{"broken.pmd", "good.pmd", "short.pmd"}));
  EXPECT_EQ(Entries(models_ / "Y式G"), (std::vector<std::string>{"good.pmd", "info.json"}));
  // short.pmd ends after three bytes and fails at the header. broken.pmd is long enough to pass
  // that step and fails when the model is loaded, so each message appears once. The two kept
  // folders are Foo and Mixed.
  EXPECT_EQ(world_test::LogLinesWith("Cannot read the header of"), 1);
  EXPECT_EQ(world_test::LogLinesWith("Cannot load model"), 1);
  EXPECT_EQ(world_test::LogLinesWith(" kept: "), 2);

  // Running again installs the same model into the same folder, no copy.
  JsonGen();
  // good.pmd is still in Mixed, so the second run meets it again and must recognise the identical
  // model in Y式G.
  EXPECT_FALSE(fs::exists(models_ / "Y式G (2)"));
  EXPECT_TRUE(fs::exists(models_ / "Mixed"));
}

TEST_F(JsonGenTest, KeepsTheDroppedFolderWhenTheInfoFileCannotBeWritten) {
  // A folder in the way of info.json stops even root from writing it.
  Drop("Foo", "model.pmd", MakeModel("N", "モデリング：X", 7.93f));
  fs::create_directories(models_ / "X式N" / "info.json");
  JsonGen();
  EXPECT_TRUE(fs::exists(models_ / "Foo" / "model.pmd"));
  // Without its info.json the model must not be left in the target either, and the dropped folder
  // stays as the source for another attempt.
  EXPECT_FALSE(fs::exists(models_ / "X式N" / "model.pmd"));
  EXPECT_EQ(world_test::LogLinesWith("Cannot write"), 1);
  EXPECT_EQ(world_test::LogLinesWith(" kept: "), 1);
}

TEST_F(JsonGenTest, SameNameDifferentModelsGetTheirOwnFolders) {
  Drop("One", "model.pmd", MakeModel("N", "モデリング：X", 7.93f));
  Drop("Two", "model.pmd", MakeModel("N", "モデリング：X", 20.0f));
  Drop("Three", "model.pmd", MakeModel("N", "モデリング：X", 7.93f));  // the same as One
  JsonGen();
  // Folders are taken in sorted order: One gets the plain name, Three finds its own model there
  // and reuses it, and Two differs and gets the number. In another order Two could take the plain
  // name and the heights below would swap.
  EXPECT_EQ(Entries(models_), (std::vector<std::string>{"X式N", "X式N (2)"}));
  // One and Three are the same file; Two sorts last.
  EXPECT_EQ(ParseInfo(models_ / "X式N" / "info.json").get<std::string>("character.height"), "1.50");
  EXPECT_EQ(ParseInfo(models_ / "X式N (2)" / "info.json").get<std::string>("character.height"), "4.00");
}

}  // namespace
