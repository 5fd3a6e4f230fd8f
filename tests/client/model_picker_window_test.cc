// The avatar picker in a real window: it lists the installed characters with
// pictures drawn from the models and cached on disk, finds them by search,
// and a click wears the model (the account changes and is saved at once). A
// model that cannot be drawn is marked once and not tried again.
#include <stb_image.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "client/base/input_state.h"
#include "client/base/resource_manager.h"
#include "client/managers/account_manager.h"
#include "client/managers/manager_accessor.h"
#include "client/scene/model_picker.h"
#include "kit/font.h"
#include "kit/graphics2d.h"
#include "kit/screenshot.h"
#include "kit/window.h"
#include "tests/support/test_support.h"
#include "tools/model_gen/gen_model.h"

namespace fs = std::filesystem;

namespace {

constexpr int kW = 800, kH = 600;

void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// One frame of the picker with the mouse at (x, y), the left button down
// when `press`.
void Frame(scene::ModelPicker& picker, int x, int y, bool press) {
  kit::ProcessMessages();
  RawInput raw;
  raw.mouse_x = x;
  raw.mouse_y = y;
  raw.mouse_buttons = press ? 1 : 0;
  InputState::Global().Apply(raw);
  InputSnapshot input = InputState::Global().Snapshot();
  picker.Update(&input);
  kit::ClearScreen();
  kit::DrawBox(0, 0, kW, kH, kit::MakeColor(90, 90, 90), true);
  picker.Draw();
}

// Pixels of the cell's picture that are not its plain background.
int ModelPixels(const fs::path& shot, const scene::ModelPicker::Rect& cell) {
  int w = 0, h = 0, channels = 0;
  unsigned char* px = stbi_load(shot.c_str(), &w, &h, &channels, 3);
  if (!px) return -1;
  int count = 0;
  for (int y = cell.y + 10; y < cell.y + 110; ++y)
    for (int x = cell.x + 10; x < cell.x + cell.width - 10; ++x) {
      const unsigned char* p = px + (y * w + x) * 3;
      count += !(p[0] == 112 && p[1] == 128 && p[2] == 150);
    }
  stbi_image_free(px);
  return count;
}

TEST(ModelPickerWindowTest, ListsSearchesAndAClickWearsTheModel) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (xvfb-run)";
  const char* run = std::getenv("QLN_RUN_DIR");
  if (!run) GTEST_SKIP() << "needs QLN_RUN_DIR";
  qln::test::TempDir dir(true);
  fs::create_directories("resources");
  fs::create_directory_symlink(fs::path(run) / "resources/fonts", "resources/fonts");
  const std::string humanoid = model_gen::WritePmx(model_gen::BuildHumanoid(true));
  for (const char* name : {"Alpha", "Beta", "Gamma"}) {
    Write(fs::path("resources/models") / name / "info.json",
          std::string(R"({"name": "char:)") + name + R"("})");
    Write(fs::path("resources/models") / name / "model.pmx", humanoid);
  }
  Write("resources/models/Broken/info.json", R"({"name": "char:Broken"})");
  Write("resources/models/Broken/model.pmx", "PMX not really a model");
  ResourceManager::RebuildModelTable();

  kit::SetWindowTitle(L"Quillane picker");
  kit::SetWindowed(true);
  kit::SetGraphMode(kW, kH, 32, 60);
  ASSERT_EQ(kit::Init(), 0);
  ASSERT_EQ(kit::RegisterFontFile("resources/fonts/umeplus-p-gothic.ttf"), 0);
  auto managers = std::make_shared<ManagerAccessor>();
  auto account = std::make_shared<AccountManager>(managers);
  managers->set_account_manager(account);
  account->Load("account.xml");
  {
    scene::ModelPicker picker(managers, "cache/thumbnails");
    picker.Open();
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    do {
      Frame(picker, 0, 0, false);
      kit::Flip();
    } while ((!picker.ready() || picker.thumbnails().pending() > 0) &&
             std::chrono::steady_clock::now() < guard);
    ASSERT_TRUE(picker.ready());
    ASSERT_EQ(picker.shown().size(), 4u);
    const auto& entries = picker.catalog().entries();
    for (const CatalogEntry& e : entries) {
      // In the folders' order: Alpha, Beta, Broken, Gamma.
      EXPECT_EQ(picker.thumbnails().Failed(e), e.name == "char:Broken") << e.name;
      EXPECT_EQ(fs::exists(picker.thumbnails().FileOf(e)), e.name != "char:Broken") << e.name;
    }
    EXPECT_EQ(entries[0].name, "char:Alpha");
    // More frames: the broken model is not tried again.
    for (int i = 0; i < 10; ++i) Frame(picker, 0, 0, false);
    EXPECT_EQ(qln::test::CountOf(qln::test::ReadFile("qln_log.txt"), "No picture of"), 1);

    Frame(picker, 0, 0, false);
    ASSERT_EQ(kit::SaveScreenPng(0, 0, kW, kH, L"picker.png"), 0);
    kit::Flip();
    EXPECT_GT(ModelPixels("picker.png", picker.CellOf(0)), 500) << "the first model's picture";

    picker.SetQuery(L"beta");
    ASSERT_EQ(picker.shown().size(), 1u);
    const scene::ModelPicker::Rect cell = picker.CellOf(0);
    Frame(picker, cell.x + cell.width / 2, cell.y + 40, false);
    EXPECT_EQ(picker.previewed(), "char:Beta");
    Frame(picker, cell.x + cell.width / 2, cell.y + 40, true);
    EXPECT_FALSE(picker.is_open());
    EXPECT_EQ(account->GetModelName(), "char:Beta");
    EXPECT_NE(qln::test::ReadFile("account.xml").find("char:Beta"), std::string::npos);

    // With the interface scaled the preview turns inside its box, which is
    // laid out in units like everything around it.
    kit::Set2DScale(1.5);
    picker.Open();
    picker.SetQuery(L"alpha");
    Frame(picker, 0, 0, false);
    const scene::ModelPicker::Rect alpha = picker.CellOf(0);
    int inside = 0;
    for (int i = 0; i < 600 && inside <= 500; ++i) {
      Frame(picker, alpha.x + alpha.width / 2, alpha.y + 40, false);
      ASSERT_EQ(kit::SaveScreenPng(0, 0, kW, kH, L"scaled.png"), 0);
      kit::Flip();
      const scene::ModelPicker::Rect box = picker.preview();
      // The preview's picture square, in pixels.
      const int side = std::min(box.width - 16, box.height / 2);
      const scene::ModelPicker::Rect square{static_cast<int>((box.x + (box.width - side) / 2) * 1.5),
                                            static_cast<int>((box.y + 8) * 1.5),
                                            static_cast<int>(side * 1.5), 0};
      inside = ModelPixels("scaled.png", square);
    }
    EXPECT_GT(inside, 500) << "the previewed model in its box";
    // A picker made at that scale draws its pictures at the size they show.
    EXPECT_EQ(scene::ModelPicker(managers, "cache/thumbnails").thumbnails().size(), 168);
    kit::Set2DScale(1.0);
  }
  kit::End();
}

}  // namespace
