/*
 * Checks how ConfigManager turns a JSON file into settings: which values it takes, which fall back
 * to a default without an error, and when Load throws. The fixture writes small files into a
 * folder of its own and loads them through LoadText. The ShippedConfig tests then hold the
 * configuration file in the source tree, the table in the player documentation and
 * ConfigManager::Settings() against each other, so a key added or a default changed in one place
 * has to follow in the others.
 */
#include "client/managers/config_manager.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/settings_table.h"
#include "tests/support/test_support.h"

namespace {

class ConfigManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time, in one process or
    // several, out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("qln_config_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // Takes along the files that tests write here themselves, such as broken.json.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ConfigManager LoadText(const std::string& json) {
    const auto path = dir_ / "config.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Load opens the file. A named stream still open at that point could leave the text in its
    // buffer.
    std::ofstream(path) << json;
    ConfigManager config;
    config.Load(path.string());
    return config;
  }

  std::filesystem::path dir_;
};

// These numbers are written out on purpose: the other tests that compare with a
// default-constructed ConfigManager would not notice a default that changed.
TEST_F(ConfigManagerTest, EmptyObjectGivesDefaults) {
  const ConfigManager config = LoadText("{}");
  EXPECT_FALSE(config.fullscreen());
  EXPECT_EQ(config.screen_width(), 800);
  EXPECT_EQ(config.screen_height(), 600);
  EXPECT_FALSE(config.antialias());
  EXPECT_EQ(config.port(), 39390);
  EXPECT_EQ(config.udp_port(), 39391);
  EXPECT_EQ(config.max_local_storage_size(), 512000);
  EXPECT_DOUBLE_EQ(config.script_time_limit(), 0.2);
  EXPECT_DOUBLE_EQ(config.script_load_time_limit(), 5);
  EXPECT_FLOAT_EQ(config.edge_size(), 1.0f);
  EXPECT_EQ(config.background_fps(), 10);
  EXPECT_EQ(config.local_server_address(), "127.0.0.1");
}

// A value that cannot be used costs only its own key. fullscreen takes true, false, 1 and 0, while
// "yes" and 2 leave it off; a port of 70000 or -1 gives 39390, and a width of 1024.5, a word or an
// object gives 800. Keys nobody knows are ignored, and the good ones beside them still count, as
// edge_size 2.5 beside other_key shows.
TEST_F(ConfigManagerTest, ValuesAndSilentFallbacks) {
  struct Case {
    std::string json;
    bool fullscreen;
    int width;
    unsigned port;
    float edge;
  };
  const Case cases[] = {
      {R"({"fullscreen": true})", true, 800, 39390, 1.0f},
      {R"({"fullscreen": false})", false, 800, 39390, 1.0f},
      {R"({"fullscreen": 1})", true, 800, 39390, 1.0f},
      {R"({"fullscreen": 0})", false, 800, 39390, 1.0f},
      {R"({"fullscreen": "yes"})", false, 800, 39390, 1.0f},
      {R"({"fullscreen": 2})", false, 800, 39390, 1.0f},
      {R"({"port": 70000})", false, 800, 39390, 1.0f},
      {R"({"port": -1})", false, 800, 39390, 1.0f},
      {R"({"port": 40000, "screen_width": 1024})", false, 1024, 40000, 1.0f},
      {R"({"screen_width": 1024.5})", false, 800, 39390, 1.0f},
      {R"({"screen_width": "wide"})", false, 800, 39390, 1.0f},
      {R"({"screen_width": {"value": 1024}})", false, 800, 39390, 1.0f},
      {R"({"edge_size": 2.5, "other_key": 3})", false, 800, 39390, 2.5f},
      {R"({"edge_size": "nan"})", false, 800, 39390, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const ConfigManager config = LoadText(c.json);
    EXPECT_EQ(config.fullscreen(), c.fullscreen);
    EXPECT_EQ(config.screen_width(), c.width);
    EXPECT_EQ(config.port(), c.port);
    EXPECT_FLOAT_EQ(config.edge_size(), c.edge);
  }
}

// The values whose defaults are tested above all differ from them here, so a key that is not read
// shows up. The two zeros, background_fps and physics_distance, must come through as values and
// not be mistaken for a missing key. The detail keys land together in detail(), max_model_rank
// among them as max_rank.
TEST_F(ConfigManagerTest, AllKeysRead) {
  const ConfigManager config = LoadText(
      R"({"fullscreen": true, "screen_width": 1280, "screen_height": 720, "antialias": 1,
          "port": 1234, "udp_port": 5678, "max_local_storage_size": 1000, "edge_size": 0.5,
          "background_fps": 0, "script_time_limit": 0.25, "local_server_address": "0.0.0.0",
          "detail_near": 10, "detail_far": 30, "detail_crowd": 4, "frame_target": 50,
          "detail_pinned": true, "shadows": "off", "max_model_rank": 2,
          "physics_rate": 240, "physics_distance": 0})");
  EXPECT_TRUE(config.fullscreen());
  EXPECT_EQ(config.screen_width(), 1280);
  EXPECT_EQ(config.screen_height(), 720);
  EXPECT_TRUE(config.antialias());
  EXPECT_EQ(config.port(), 1234);
  EXPECT_EQ(config.udp_port(), 5678);
  EXPECT_EQ(config.max_local_storage_size(), 1000);
  EXPECT_FLOAT_EQ(config.edge_size(), 0.5f);
  EXPECT_EQ(config.background_fps(), 0);
  EXPECT_DOUBLE_EQ(config.script_time_limit(), 0.25);
  EXPECT_EQ(config.local_server_address(), "0.0.0.0");
  EXPECT_FLOAT_EQ(config.detail().near, 10.0f);
  EXPECT_FLOAT_EQ(config.detail().far, 30.0f);
  EXPECT_EQ(config.detail().crowd, 4);
  EXPECT_FLOAT_EQ(config.detail().frame_target, 50.0f);
  EXPECT_TRUE(config.detail().pinned);
  EXPECT_EQ(config.detail().max_rank, 2);
  EXPECT_EQ(config.shadows(), Shadows::kOff);
  EXPECT_FLOAT_EQ(config.physics_rate(), 240.0f);
  EXPECT_FLOAT_EQ(config.physics_distance(), 0.0f);
}

// Each text sets one setting out of its range, and both are checked, the other being absent and so
// at its default as well. A rate of 5 or 5000 gives 120 where 240 is accepted, and a distance of
// -3 gives 40 where 0 is accepted.
TEST_F(ConfigManagerTest, PhysicsSettingsTheKitCannotTakeGiveTheDefaults) {
  for (const char* json : {R"({"physics_rate": 5})", R"({"physics_rate": 5000})", R"({"physics_rate": "nan"})",
                           R"({"physics_distance": -3})"}) {
    SCOPED_TRACE(json);
    const ConfigManager config = LoadText(json);
    EXPECT_FLOAT_EQ(config.physics_rate(), 120.0f);
    EXPECT_FLOAT_EQ(config.physics_distance(), 40.0f);
  }
}

// A caller that loads again over a working configuration can catch ptree_error and carry on: the
// width stays at 1024 and does not drop back to 800. Both failures, a file that cannot be opened
// and one that ends in the middle of a value, come as that one base type.
TEST_F(ConfigManagerTest, MissingOrBrokenFileThrowsAndKeepsValues) {
  ConfigManager config = LoadText(R"({"screen_width": 1024})");
  EXPECT_THROW(config.Load((dir_ / "missing.json").string()), boost::property_tree::ptree_error);
  EXPECT_EQ(config.screen_width(), 1024);
  std::ofstream(dir_ / "broken.json") << "{\"screen_width\": ";
  EXPECT_THROW(config.Load((dir_ / "broken.json").string()), boost::property_tree::ptree_error);
  EXPECT_EQ(config.screen_width(), 1024);
}

}  // namespace

// The run folder's config.json shows every documented key, at its default.
TEST(ShippedConfig, HoldsEveryDocumentedKeyAtItsDefault) {
  const auto shipped = qln::test::SourceDir() / "resources" / "config" / "client.json";
  // Compares the keys alone; the values follow below.
  EXPECT_EQ(qln::test::JsonFileKeys(shipped), qln::test::DocTableKeys("docs/playing.md", "### Client `config.json`"));
  ConfigManager config;
  config.Load(shipped.string());
  // Never loaded, so it holds the defaults from construction.
  const ConfigManager defaults;
  EXPECT_EQ(config.fullscreen(), defaults.fullscreen());
  EXPECT_EQ(config.screen_width(), defaults.screen_width());
  EXPECT_EQ(config.screen_height(), defaults.screen_height());
  EXPECT_EQ(config.antialias(), defaults.antialias());
  EXPECT_EQ(config.port(), defaults.port());
  EXPECT_EQ(config.udp_port(), defaults.udp_port());
  EXPECT_EQ(config.max_local_storage_size(), defaults.max_local_storage_size());
  // Floating-point settings are compared exactly here, so the text in the file must parse to the
  // very same number as the default in the code.
  EXPECT_EQ(config.edge_size(), defaults.edge_size());
  EXPECT_EQ(config.script_time_limit(), defaults.script_time_limit());
  EXPECT_EQ(config.script_load_time_limit(), defaults.script_load_time_limit());
  EXPECT_EQ(config.local_server_address(), defaults.local_server_address());
  EXPECT_EQ(config.detail().near, defaults.detail().near);
  EXPECT_EQ(config.detail().far, defaults.detail().far);
  EXPECT_EQ(config.detail().crowd, defaults.detail().crowd);
  EXPECT_EQ(config.detail().frame_target, defaults.detail().frame_target);
  EXPECT_EQ(config.detail().pinned, defaults.detail().pinned);
  EXPECT_DOUBLE_EQ(config.interface_scale(), defaults.interface_scale());
  EXPECT_DOUBLE_EQ(config.mouse_sensitivity(), defaults.mouse_sensitivity());
  // The shipped file makes no choice of shadows, which reads as an empty optional, whereas "off"
  // gives Shadows::kOff.
  EXPECT_EQ(config.shadows(), std::nullopt);
  EXPECT_EQ(config.physics_rate(), defaults.physics_rate());
  EXPECT_EQ(config.physics_distance(), defaults.physics_distance());
}

// Reading, the shipped file and the players' table of settings all follow
// the one table of keys.
TEST(ShippedConfig, TheSettingsTableIsWhatIsReadShippedAndDocumented) {
  const auto& table = ConfigManager::Settings();
  const ConfigManager defaults;
  qln::test::ExpectShippedFileIsTheTable(
      table, defaults, qln::test::SourceDir() / "resources" / "config" / "client.json");
  qln::test::ExpectDocsTableIsTheTable(table, defaults, "docs/playing.md",
                                       "### Client `config.json`");
  qln::test::TempDir dir;
  // The callback builds a new ConfigManager for each path, so nothing read from one file carries
  // over to the next.
  qln::test::ExpectEachKeySetsItsOwnField(table, defaults, dir.path(), [](const std::string& path) {
    ConfigManager config;
    config.Load(path);
    return config;
  });
}
