#include "server/server_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

TEST(ServerConfig, KeysFallBackToTheirDefaultsSilently) {
  struct Case {
    const char* what;
    const char* json;  // nullptr: no file at all
    ServerConfig expected;
  };
  const std::vector<Case> cases = {
      {"no file", nullptr, {39390, 5000, 500, 100}},
      {"not JSON", "port: 1", {39390, 5000, 500, 100}},
      {"port only", R"({"port": 40000})", {40000, 5000, 500, 100}},
      {"all keys", R"({"port": 1234, "max_total_read_average": 9000,
                       "max_session_read_average": 800, "min_session_read_average": 200,
                       "other": 1})",
       {1234, 9000, 800, 200}},
      {"port out of range", R"({"port": 70000})", {39390, 5000, 500, 100}},
      {"negative port", R"({"port": -1})", {39390, 5000, 500, 100}},
      {"port as text", R"({"port": "abc"})", {39390, 5000, 500, 100}},
      {"fraction", R"({"max_total_read_average": 1.5})", {39390, 5000, 500, 100}},
      {"nested object", R"({"port": {"x": 1}})", {39390, 5000, 500, 100}},
      {"negative limit", R"({"min_session_read_average": -5})", {39390, 5000, 500, -5}},
  };
  const auto dir = std::filesystem::temp_directory_path() /
                   ("qln_server_config_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const Case& c : cases) {
    const auto path = (dir / "config.json").string();
    std::filesystem::remove(path);
    if (c.json) std::ofstream(path) << c.json;
    const ServerConfig config = ServerConfig::Load(path);
    EXPECT_EQ(config.port, c.expected.port) << c.what;
    EXPECT_EQ(config.max_total_read_average, c.expected.max_total_read_average) << c.what;
    EXPECT_EQ(config.max_session_read_average, c.expected.max_session_read_average) << c.what;
    EXPECT_EQ(config.min_session_read_average, c.expected.min_session_read_average) << c.what;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
