// A file dropped on a real window reaches the kit's list, is installed on a
// worker thread while frames go on, and the outcome shows at the top of the
// window: green with the model's name, red with the reason for a file that is
// not a model.
#include <SDL.h>
#include <stb_image.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/base/resource_manager.h"
#include "client/scene/model_drops.h"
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

void PushDrop(const fs::path& path) {
  SDL_Event event{};
  event.type = SDL_DROPFILE;
  event.drop.file = SDL_strdup(path.c_str());
  SDL_PushEvent(&event);
}

// The colour at the middle of the notice's box, after frames until the
// install finished.
void RunUntilDone(scene::ModelDrops& drops, const fs::path& shot, int* r, int* g) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool started = false;
  while (std::chrono::steady_clock::now() < deadline) {
    kit::ProcessMessages();
    drops.Update();
    started |= drops.busy();
    kit::ClearScreen();
    kit::DrawBox(0, 0, kW, kH, kit::MakeColor(90, 90, 90), true);
    drops.Draw();
    if (started && !drops.busy()) break;
    kit::Flip();
  }
  ASSERT_EQ(kit::SaveScreenPng(0, 0, kW, kH, shot.wstring()), 0);
  kit::Flip();
  int w = 0, h = 0, channels = 0;
  unsigned char* px = stbi_load(shot.c_str(), &w, &h, &channels, 3);
  ASSERT_NE(px, nullptr);
  // Left of the middle: the box, between the letters.
  const int at = (50 * w + 3 + (w - kit::GetTextWidth(drops.notice(), 0)) / 2) * 3;
  *r = px[at];
  *g = px[at + 1];
  stbi_image_free(px);
}

TEST(ModelDropsWindowTest, ADroppedModelIsInstalledAndAFileThatIsNotIsRefusedOnScreen) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (xvfb-run)";
  const char* run = std::getenv("QLN_RUN_DIR");
  if (!run) GTEST_SKIP() << "needs QLN_RUN_DIR";
  qln::test::TempDir dir(true);
  fs::create_directories("resources/models");
  fs::create_directory_symlink(fs::path(run) / "resources/fonts", "resources/fonts");
  ResourceManager::RebuildModelTable();

  model_gen::GenModel m;
  m.name = "Dropped";
  m.comment = "モデリング：Me";
  m.vertices.resize(3);
  m.vertices[1].position = {1, 0, 0};
  m.vertices[2].position = {0, 1, 0};
  m.indices = {0, 1, 2};
  model_gen::GenMaterial material;
  material.index_count = 3;
  m.materials.push_back(material);
  Write(dir.path() / "downloads/dropped.pmx", model_gen::WritePmx(m));
  Write(dir.path() / "downloads/notes.txt", "not a model");

  kit::SetWindowTitle(L"Quillane drops");
  kit::SetWindowed(true);
  kit::SetGraphMode(kW, kH, 32, 60);
  ASSERT_EQ(kit::Init(), 0);
  ASSERT_EQ(kit::RegisterFontFile("resources/fonts/umeplus-p-gothic.ttf"), 0);
  kit::SetAcceptDroppedFiles(true);
  {
    scene::ModelDrops drops;
    int r = 0, g = 0;
    PushDrop(dir.path() / "downloads/dropped.pmx");
    RunUntilDone(drops, dir.path() / "installed.png", &r, &g);
    EXPECT_EQ(drops.notice(), L"Installed char:Dropped:Me式");
    EXPECT_EQ(drops.last_installed(), std::vector<std::string>{"char:Dropped:Me式"});
    EXPECT_GT(g, r + 30) << "green notice";
    // The table was rebuilt: the model is found by its name.
    const auto names = ResourceManager::GetModelNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "char:Dropped:Me式"), names.end());

    PushDrop(dir.path() / "downloads/notes.txt");
    RunUntilDone(drops, dir.path() / "refused.png", &r, &g);
    EXPECT_EQ(drops.notice(),
              L"Not installed: notes.txt: not a model: drop a model folder, a .pmd or .pmx file, "
              L"or a .zip of one");
    EXPECT_GT(r, g + 30) << "red notice";
  }
  kit::End();
}

}  // namespace
