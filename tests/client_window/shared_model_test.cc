// Two real clients: Alice wears a model that only she has installed; Bob's
// client fetches it through the server, checks it and shows it. His screen
// shows her in its rose colour, which nothing in the town or the stand-in has.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/test_support.h"
#include "tests/support/world_clients.h"
#include "tools/model_gen/gen_model.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qln::test::WaitFor;
using qln::test::WorldClient;

constexpr const char* kRose = "char:Rose:Quillane式";

int RosePixels(const qln::test::XvfbDisplay::Screen& screen) {
  int count = 0;
  for (int y = 100; y < 560; ++y)
    for (int x = 40; x < 640; ++x) {
      const qln::test::Rgb p = screen.Pixel(x, y);
      count += p.r > 150 && p.b > 110 && p.g < 90;
    }
  return count;
}

// A character only this client has: the humanoid in rose, with its texture
// and info.json, in the models folder OneStartPoint made its own.
void InstallRose(const WorldClient& client) {
  const fs::path models = client.dir() / "resources" / "models";
  model_gen::GenModel model = model_gen::BuildHumanoid(false);
  model.name = "Rose";
  model.textures = {"tex/rose.bmp"};
  for (auto& material : model.materials) {
    material.diffuse = {1, 1, 1, 1};
    material.ambient = {0.6f, 0.6f, 0.6f};
    material.texture = 0;
  }
  model_gen::GenImage rose;
  rose.width = rose.height = 8;
  rose.rgba.assign(8 * 8 * 4, 255);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) rose.Set(x, y, {0.95f, 0.1f, 0.75f, 1});
  const fs::path folder = models / "rose";
  fs::create_directories(folder / "tex");
  std::ofstream(folder / "rose.pmx", std::ios::binary) << model_gen::WritePmx(model);
  std::ofstream(folder / "tex" / "rose.bmp", std::ios::binary) << model_gen::WriteBmp(rose);
  std::ofstream(folder / "info.json") << R"({"name": ")" << kRose << R"(", "character": {
    "height": 1.58, "motions": {"stand": "basic_stand.vmd", "walk": "basic_walk.vmd",
    "run": "basic_run.vmd", "wave": "basic_wave.vmd"}}})";
}

TEST(SharedModelTest, AModelOnlyTheWearerHasIsFetchedCheckedAndShownToTheOther) {
  qln::test::TempDir dir;
  const std::uint16_t port = qln::test::FreeTcpAndUdpPort();
  WorldClient alice(dir.path() / "alice", {"alice", kRose, port, true});
  WorldClient bob(dir.path() / "bob", {"bob", "char:Velloa", port, false});
  for (WorldClient* client : {&alice, &bob}) qln::test::OneStartPoint(*client);
  InstallRose(alice);
  ASSERT_TRUE(alice.Start()) << alice.Logs();
  ASSERT_TRUE(bob.Start()) << bob.Logs();
  ASSERT_TRUE(alice.EnterWorld()) << alice.Logs();
  ASSERT_TRUE(bob.EnterWorld()) << bob.Logs();
  ASSERT_TRUE(WaitFor(
      [&] { return qln::test::DotOnMap(bob.display().Grab(), qln::test::kOtherDot).has_value(); },
      90s))
      << bob.Logs();
  // Bob steps aside, so that Alice stands beside him on his screen.
  bob.LeaveChatBox();
  bob.Key("keydown e");
  std::this_thread::sleep_for(300ms);
  bob.Key("keyup e");
  bob.Key("key Return");

  EXPECT_TRUE(WaitFor([&] { return RosePixels(bob.display().Grab()) > 300; }, 90s))
      << RosePixels(bob.display().Grab()) << " rose pixels\n" << bob.Logs();
  // In his own cache, never among his installed models.
  bool cached = false;
  for (const auto& entry : fs::directory_iterator(bob.dir() / "cache" / "models")) {
    cached = cached || fs::exists(entry.path() / "tex" / "rose.bmp");
  }
  EXPECT_TRUE(cached) << bob.Logs();
  EXPECT_FALSE(fs::exists(bob.dir() / "resources" / "models" / "rose"));
  EXPECT_NE(bob.ClientLog().find("Installed shared model"), std::string::npos) << bob.Logs();
}

}  // namespace
