// What a user drops on the window: model folders, single model files and
// .zip files of either are installed into the models folder; links, paths out
// of the drop, files that are not models and oversized drops are refused or
// skipped, and nothing outside the models folder is written.
#include "client/base/model_installer.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/language.h"
#include "tests/support/test_support.h"
#include "tests/world/world_fixture.h"
#include "tools/model_gen/gen_model.h"

namespace {

namespace fs = std::filesystem;
using qln::test::ReadFile;
using world_test::WriteText;

// A one-triangle model with a root and a head bone, textured by `texture`.
model_gen::GenModel Model(const std::string& name, const std::string& texture) {
  model_gen::GenModel m;
  m.name = name;
  // The author is read from this line: the tests expect 作者 out of it, which gives names such as
  // "char:ミク:作者式" and folders such as 作者式ミク. Changing the text changes nearly every expected name
  // below.
  m.comment = "モデリング：作者 です";
  m.vertices.resize(3);
  m.vertices[1].position = {1, 0, 0};
  m.vertices[2].position = {0, 1, 0};
  m.textures = {texture};
  m.indices = {0, 1, 2};
  model_gen::GenMaterial material;
  material.index_count = 3;
  // An index into `textures`, so the triangle uses the one file name passed in. No image is made
  // here; a test that wants the texture present writes it beside the model.
  material.texture = 0;
  m.materials.push_back(material);
  model_gen::GenBone root;
  root.name = "センター";
  root.position = {0.0f, 8.0f, 0.0f};
  model_gen::GenBone head;
  head.name = "頭";
  head.position = {0.0f, 13.0f, 0.0f};
  // Parent is an index into `bones`, so the root has to stay first in the list below.
  head.parent = 0;
  m.bones = {root, head};
  return m;
}

// A tiny picture that serves as a texture: 2 x 2 pixels of 4 channels is the 16 bytes assigned
// here, so the buffer has to grow with the width and height.
std::string Bmp() {
  model_gen::GenImage image;
  image.width = image.height = 2;
  image.rgba.assign(16, 200);
  return model_gen::WriteBmp(image);
}

// One member of a zip for WriteZip. `link` defaults to false, so an entry written with two values
// is a regular file whose content is `bytes`.
struct Entry {
  std::string path;
  std::string bytes;
  bool link = false;  // a symbolic link to `bytes`
};

// Paths are stored just as given, "../" and leading slashes included, which lets a test build
// archives that ordinary zip tools would not. The folder of `zip` must exist already, since
// libarchive creates only the file; each test writes other files under downloads_ first. A failed
// ASSERT leaves this function only, and the calling test runs on.
void WriteZip(const fs::path& zip, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, zip.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    if (e.link) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.bytes.c_str());
      archive_entry_set_perm(entry, 0777);
      archive_write_header(a, entry);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      // The size has to be known before the header is written, as the data that follows is held to
      // it.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.bytes.size()));
      archive_write_header(a, entry);
      archive_write_data(a, e.bytes.data(), e.bytes.size());
    }
    archive_entry_free(entry);
  }
  // Closing writes the zip's central directory, so the archive is complete only after this.
  archive_write_close(a);
  archive_write_free(a);
}

// Keeps drops, staging and models apart below one temporary folder, so a test can tell a file that
// was installed from one that strayed.
class ModelInstallerTest : public ::testing::Test {
 protected:
  // Builds a new installer for each drop, so successive installs in a test share only what is on
  // disk.
  ModelInstallResult Install(const fs::path& dropped, ModelInstallLimits limits = {}) {
    return ModelInstaller(models_.string(), staging_.string(), limits).Install(dropped.string());
  }
  // Every file below the models folder, relative to it.
  std::vector<std::string> Installed() const {
    std::vector<std::string> files;
    // The iterator would throw on a missing folder, and after nothing but refusals the models
    // folder may not exist.
    if (!fs::exists(models_)) return files;
    for (const auto& e : fs::recursive_directory_iterator(models_))
      if (!e.is_directory()) files.push_back(fs::relative(e.path(), models_).string());
    // Directory iteration has no defined order; sorting lets the tests compare against a fixed
    // list.
    std::sort(files.begin(), files.end());
    return files;
  }

  // Has to stay the first member: the paths below are initialised from it in order of declaration.
  qln::test::TempDir dir_;
  fs::path models_ = dir_.path() / "client/resources/models";
  fs::path staging_ = dir_.path() / "client/dropping";
  fs::path downloads_ = dir_.path() / "downloads";
};

TEST_F(ModelInstallerTest, EachKindOfDropIsInstalled) {
  const std::string pmd = model_gen::WritePmd(Model("ミク", "tex/skin.bmp"));
  const std::string pmx = model_gen::WritePmx(Model("Velloa", "skin.bmp"));
  WriteText(downloads_ / "folder/miku.pmd", pmd);
  WriteText(downloads_ / "folder/tex/skin.bmp", Bmp());
  WriteText(downloads_ / "folder/readme.txt", "read me");
  WriteText(downloads_ / "single/velloa.pmx", pmx);
  WriteText(downloads_ / "single/skin.bmp", Bmp());
  WriteText(downloads_ / "single/unrelated.txt", "not the model's");
  WriteZip(downloads_ / "zipped.zip", {{"Miku 2/miku.pmd", pmd}, {"Miku 2/tex/skin.bmp", Bmp()}});
  // A folder that is a model folder of this system already.
  WriteText(downloads_ / "ready/info.json", R"({"name": "char:Ready"})");
  WriteText(downloads_ / "ready/ready.pmx", pmx);

  const struct {
    fs::path dropped;
    std::vector<std::string> names;
  } cases[] = {
      {downloads_ / "folder", {"char:ミク:作者式"}},
      {downloads_ / "single/velloa.pmx", {"char:Velloa:作者式"}},
      {downloads_ / "zipped.zip", {"char:ミク:作者式"}},  // the same model again: same folder
      {downloads_ / "ready", {"char:Ready"}},
  };
  // The order matters: the zip comes after the folder drop of the same model and has to land in
  // the folder that one made.
  for (const auto& c : cases) {
    const ModelInstallResult result = Install(c.dropped);
    EXPECT_EQ(result.refusal, "") << c.dropped;
    EXPECT_EQ(result.installed, c.names) << c.dropped;
  }
  // The single file brings its texture but not unrelated.txt, while the folder drop brings its
  // read-me. That readme.txt is still there after the zip, which has none. The ready folder keeps
  // its own folder name and the name in its info.json, although the model inside is called Velloa.
  EXPECT_EQ(Installed(), (std::vector<std::string>{
                             "ready/info.json", "ready/ready.pmx", "作者式Velloa/info.json",
                             "作者式Velloa/skin.bmp", "作者式Velloa/velloa.pmx", "作者式ミク/info.json",
                             "作者式ミク/miku.pmd", "作者式ミク/readme.txt", "作者式ミク/tex/skin.bmp"}));
  EXPECT_EQ(ReadFile(models_ / "作者式ミク/miku.pmd"), pmd);
  // The drops are left as they were, and the staging folder is empty.
  EXPECT_TRUE(fs::exists(downloads_ / "folder/miku.pmd"));
  EXPECT_TRUE(fs::is_empty(staging_));
  EXPECT_EQ(ModelInstaller::Describe((downloads_ / "single/velloa.pmx").string(),
                                     {{"char:Velloa:作者式"}, ""}),
            "Installed char:Velloa:作者式");
}

TEST_F(ModelInstallerTest, NothingOutsideTheDropIsFollowedOrWritten) {
  const std::string pmd = model_gen::WritePmd(Model("Safe", "skin.bmp"));
  WriteText(dir_.path() / "secret.bmp", Bmp());
  WriteText(downloads_ / "linked/safe.pmd", pmd);
  fs::create_symlink(dir_.path() / "secret.bmp", downloads_ / "linked/skin.bmp");
  // This link leads to a folder that contains the link itself, so following it would copy the
  // whole test tree and come round again.
  fs::create_directory_symlink(dir_.path(), downloads_ / "linked/everything");
  // A single file whose texture name climbs out of its folder.
  WriteText(downloads_ / "climb/out.pmd", model_gen::WritePmd(Model("Out", "../secret.bmp")));
  WriteZip(downloads_ / "evil.zip", {{"../../escaped.pmd", pmd},
                                     {"/abs/escaped.pmd", pmd},
                                     {"m/link.bmp", "/etc/passwd", true},
                                     {"m/safe.pmd", pmd},
                                     {"m/con\x01trol.txt", "x"}});

  // A link among the files does not refuse the drop: the model is installed without skin.bmp,
  // although it names that texture.
  EXPECT_EQ(Install(downloads_ / "linked").installed, std::vector<std::string>{"char:Safe:作者式"});
  EXPECT_EQ(Install(downloads_ / "climb/out.pmd").installed, std::vector<std::string>{"char:Out:作者式"});
  EXPECT_EQ(Install(downloads_ / "evil.zip").installed, std::vector<std::string>{"char:Safe:作者式"});
  // The read-me of the zip comes along with its name cleaned.
  EXPECT_EQ(Installed(), (std::vector<std::string>{"作者式Out/info.json", "作者式Out/out.pmd",
                                                   "作者式Safe/con_trol.txt", "作者式Safe/info.json",
                                                   "作者式Safe/safe.pmd"}));
  // From the staging folder, client/dropping, two steps up is the test's root; from the models
  // folder, client/resources/models, it is client. Both places are checked.
  EXPECT_FALSE(fs::exists(dir_.path() / "escaped.pmd"));
  EXPECT_FALSE(fs::exists(dir_.path() / "client/escaped.pmd"));
  EXPECT_FALSE(fs::exists("/abs"));
}

TEST_F(ModelInstallerTest, WhatIsNotAModelIsRefusedWithTheReason) {
  WriteText(downloads_ / "notes.txt", "hello");
  // After the 3-byte magic and a 4-byte version, 8 of these 15 bytes remain for a 20-byte name,
  // hence the text field error expected below.
  WriteText(downloads_ / "broken.pmd", "Pmd this is not");
  WriteText(downloads_ / "empty/readme.txt", "no model here");
  WriteZip(downloads_ / "pictures.zip", {{"a.bmp", Bmp()}});
  WriteText(downloads_ / "fake.zip", "PK not really");
  WriteText(downloads_ / "big/big.pmd", model_gen::WritePmd(Model("Big", "skin.bmp")));
  WriteText(downloads_ / "big/skin.bmp", std::string(5000, 'b'));
  // A run of one letter deflates to far less than 4000 bytes, so the limit has to count unpacked
  // bytes. The content is no model either, yet the size is the reason expected.
  WriteZip(downloads_ / "bomb.zip", {{"m/m.pmd", std::string(5000, 'x')}});
  fs::create_directories(downloads_);
  // The target holds a model, so the link itself is the reason for refusal.
  fs::create_symlink(downloads_ / "big", downloads_ / "link");

  ModelInstallLimits small;
  small.bytes = 4000;
  const struct {
    fs::path dropped;
    std::string refusal;
    ModelInstallLimits limits;
  } cases[] = {
      {downloads_ / "notes.txt", "not a model: drop a model folder, a .pmd or .pmx file, or a .zip of one", {}},
      {downloads_ / "broken.pmd", "not a model that loads (PMD: unexpected end of file in text field)", {}},
      {downloads_ / "empty", "it holds no PMD or PMX model", {}},
      {downloads_ / "pictures.zip", "it holds no PMD or PMX model", {}},
      {downloads_ / "fake.zip", "not a readable .zip: Unrecognized archive format", {}},
      {downloads_ / "missing.pmd", "it cannot be found", {}},
      {downloads_ / "link", "it is a symbolic link", {}},
      {downloads_ / "big", "larger than 4000 bytes", small},
      {downloads_ / "bomb.zip", "larger than 4000 bytes", small},
  };
  for (const auto& c : cases) {
    const ModelInstallResult result = Install(c.dropped, c.limits);
    EXPECT_EQ(result.refusal, c.refusal) << c.dropped;
    EXPECT_TRUE(result.installed.empty()) << c.dropped;
  }
  // Checked once after all the cases: no refused drop may leave even a partial folder behind.
  EXPECT_EQ(Installed(), std::vector<std::string>{});
  // Only the file name of the drop is shown, not its path.
  EXPECT_EQ(ModelInstaller::Describe((downloads_ / "notes.txt").string(), {{}, "not a model: x"}),
            "Not installed: notes.txt: not a model: x");

  // The window says it in the client's language; the log line keeps English.
  UseLanguage("ja", std::string(std::getenv("QLN_RUN_DIR")) + "/resources/locale");
  // Installed and described while Japanese is active, because the result carries both texts:
  // `refusal` stays English and `refusal_shown` follows the language.
  const ModelInstallResult big = Install(downloads_ / "big", small);
  const std::string shown = ModelInstaller::Describe((downloads_ / "big").string(), big);
  // The language outlives the calls above, so English is set again before anything else depends on
  // it.
  UseLanguage("en", std::string(std::getenv("QLN_RUN_DIR")) + "/resources/locale");
  EXPECT_EQ(big.refusal, "larger than 4000 bytes");
  EXPECT_EQ(big.refusal_shown, "4000 bytes \u3088\u308A\u5927\u304D\u3044\u3067\u3059");
  EXPECT_NE(shown.find("big: 4000 bytes \u3088\u308A"), std::string::npos) << shown;
}

}  // namespace
