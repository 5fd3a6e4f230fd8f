/*
 * Checks how ServerConfig::Load turns a JSON file into settings, and that the code, the shipped
 * server.json and the table in docs/operating.md agree. The first two tests write small files to
 * the temporary folder, load them and compare fields, covering bad values, missing keys and one
 * distinct value per limit. The last two start from a default ServerConfig and hold the shipped
 * file and the documentation against it, the final one by way of ServerConfig::Settings(). A key
 * that cannot be used leaves its default in place without an error, so tests must compare values
 * to notice it.
 */
#include "server/net/server_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/settings_table.h"
#include "tests/support/test_support.h"

namespace {

TEST(ServerConfig, KeysFallBackToTheirDefaultsSilently) {
  struct Case {
    const char* what;
    const char* json;  // nullptr: no file at all
    ServerConfig expected;
  };
  // Expected values are port, total, session maximum and session minimum, in that order. 70000
  // does not fit a 16-bit port, so 39390 stays; 1.5 is no integer, so 5000 stays. A limit has no
  // such range check here: -5 is taken as it stands.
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
  // The process id keeps test runs going on at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("qln_server_config_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const Case& c : cases) {
    const auto path = (dir / "config.json").string();
    // Without this the "no file" case could load a file left behind by an earlier run.
    std::filesystem::remove(path);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // Load reads it.
    if (c.json) std::ofstream(path) << c.json;
    const ServerConfig config = ServerConfig::Load(path);
    EXPECT_EQ(config.port, c.expected.port) << c.what;
    EXPECT_EQ(config.max_total_read_average, c.expected.max_total_read_average) << c.what;
    EXPECT_EQ(config.max_session_read_average, c.expected.max_session_read_average) << c.what;
    EXPECT_EQ(config.min_session_read_average, c.expected.min_session_read_average) << c.what;
  }
  std::filesystem::remove_all(dir);
}

TEST(ServerConfig, TheLimitsHaveTheirDefaultsAndCanBeSet) {
  const ServerConfig defaults;
  EXPECT_EQ(std::vector<int>({defaults.handshake_timeout, defaults.idle_timeout,
                              defaults.max_sessions_per_address, defaults.max_unproven_per_address,
                              defaults.max_connects_per_minute, defaults.ban_seconds,
                              defaults.max_accounts, defaults.max_json_bytes,
                              defaults.max_unfinished_sessions}),
            std::vector<int>({10, 300, 8, 4, 30, 300, 100000, 16384, 0}));
  // Compared apart from the vector because it is unsigned; 10u << 20 is 10485760 bytes.
  EXPECT_EQ(defaults.max_log_bytes, 10u << 20);

  const auto path = std::filesystem::temp_directory_path() /
                    ("qln_server_limits_" + std::to_string(::getpid()) + ".json");
  // Every key gets a different number, so a value that lands in the wrong field shows up. 9
  // belongs to max_log_bytes, hence the step from 8 to 10 in the vector below.
  std::ofstream(path) << R"({"handshake_timeout": 1, "idle_timeout": 2,
      "max_sessions_per_address": 3, "max_unproven_per_address": 4, "max_connects_per_minute": 5,
      "ban_seconds": 6, "max_accounts": 7, "max_json_bytes": 8, "max_log_bytes": 9,
      "max_unfinished_sessions": 10})";
  const ServerConfig config = ServerConfig::Load(path.string());
  EXPECT_EQ(std::vector<int>({config.handshake_timeout, config.idle_timeout,
                              config.max_sessions_per_address, config.max_unproven_per_address,
                              config.max_connects_per_minute, config.ban_seconds,
                              config.max_accounts, config.max_json_bytes,
                              config.max_unfinished_sessions}),
            std::vector<int>({1, 2, 3, 4, 5, 6, 7, 8, 10}));
  EXPECT_EQ(config.max_log_bytes, 9u);
  std::filesystem::remove(path);
}

}  // namespace

namespace qln::test {
namespace {

// The run folder's config.json shows every documented key, at its default.
TEST(ServerConfig, ShippedFileHoldsEveryDocumentedKeyAtItsDefault) {
  const auto shipped = qln::test::SourceDir() / "resources" / "config" / "server.json";
  // Both checks are needed: a key missing from the file would fall back to its default and pass
  // the comparison of values, while the comparison of keys says nothing about their values.
  EXPECT_EQ(JsonFileKeys(shipped), DocTableKeys("docs/operating.md", "## Server `config.json`"));
  EXPECT_TRUE(ServerConfig::Load(shipped.string()) == ServerConfig());
}

// Reading, the shipped file and the operators' table of settings all follow
// the one table of keys.
TEST(ServerConfig, TheSettingsTableIsWhatIsReadShippedAndDocumented) {
  const auto& table = ServerConfig::Settings();
  const ServerConfig defaults;
  ExpectShippedFileIsTheTable(table, defaults,
                              SourceDir() / "resources" / "config" / "server.json");
  ExpectDocsTableIsTheTable(table, defaults, "docs/operating.md", "## Server `config.json`");
  TempDir dir;
  ExpectEachKeySetsItsOwnField(table, defaults, dir.path(),
                                [](const std::string& path) { return ServerConfig::Load(path); });
}

}  // namespace
}  // namespace qln::test
