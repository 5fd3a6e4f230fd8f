// The server's lasting key: made at the first start, the same after a
// restart, named in the log and carried by every command 5; a key file that
// cannot be used stops the server instead of being replaced.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "network/header.h"
#include "network/key_exchange.h"
#include "network/server_signer.h"
#include "tests/server/harness.h"

namespace qln::test {
namespace {

namespace fs = std::filesystem;

// The second line of the log, without its prefix.
std::string KeyLine(const std::string& log) {
  const auto first = log.find('\n');
  if (first == std::string::npos) return {};
  const auto second = log.find('\n', first + 1);
  // With only one line break the rest of the log is taken, since the count is then npos. For
  // "a\nb\nc" the breaks are at 1 and 3, so this is substr(2, 1), "b".
  return log.substr(first + 1, second == std::string::npos ? second : second - first - 1);
}

// A user's command 5, checked the way the client checks it.
std::string OfferedKey(std::uint16_t port) {
  TestClient client(port, 0);
  EXPECT_EQ(client.LogIn("Alice"), 1);
  EXPECT_TRUE(network::OfferSignatureHolds(client.fingerprint(), client.offer()));
  return client.offer().server_key;
}

TEST(ServerKey, MadeOnceKeptOwnerOnlyAndTheSameAfterARestart) {
  ServerProcess server;
  const fs::path file = server.dir() / "server_key";
  ASSERT_TRUE(fs::is_regular_file(file));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries, leaving read and write for the
  // owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(server.dir() / "server_key.tmp"));
  const std::string stored = ReadFile(file);

  const std::string key = OfferedKey(server.port());
  ASSERT_EQ(key.size(), 32u);
  const std::string line = KeyLine(server.Log());
  EXPECT_EQ(line, "INFO: Server key: " + ServerKeyFingerprint(key)) << server.Log();
  // A SHA-256 digest has 256 bits, which at 6 bits a character make 43 base64 characters without
  // padding.
  EXPECT_EQ(line.size(), std::string("INFO: Server key: SHA256:").size() + 43);

  ASSERT_TRUE(server.Restart());
  EXPECT_EQ(ReadFile(file), stored);
  EXPECT_EQ(KeyLine(server.Log()), line) << server.Log();
  EXPECT_EQ(OfferedKey(server.port()), key);
}

TEST(ServerKey, AKeyFileThatCannotBeUsedStopsTheServer) {
  ServerProcess server;
  const fs::path file = server.dir() / "server_key";
  const std::string good = ReadFile(file);
  // The damage below relies on this length: a cut at 60 really shortens the file, and byte 20
  // exists.
  ASSERT_EQ(good.size(), 85u);
  const struct {
    const char* what;
    std::function<void()> damage;
    const char* error;
  } cases[] = {
      {"cut short", [&] { std::ofstream(file, std::ios::binary) << good.substr(0, 60); },
       "is damaged"},
      {"one bit of the seed flipped",
       [&] {
         std::string bad = good;
         // The length stays 85, so only a check of the contents can notice this. The change is
         // made on a copy because later cases start from the good bytes.
         bad[20] ^= 1;
         std::ofstream(file, std::ios::binary) << bad;
       },
       "is damaged"},
      {"bytes after the key", [&] { std::ofstream(file, std::ios::binary) << good << "x"; },
       "is damaged"},
      {"empty", [&] { std::ofstream(file, std::ios::binary).flush(); }, "is damaged"},
      {"a folder",
       [&] {
         fs::remove(file);
         fs::create_directory(file);
       },
       "Cannot read the server key server_key: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes a file or a folder alike, so no case depends on what the one before left behind.
    fs::remove_all(file);
    c.damage();
    // Read before the restart, to compare with what is there afterwards. For the folder it is
    // empty, so a key file written in its place would fail that comparison.
    const std::string damaged = fs::is_regular_file(file) ? ReadFile(file) : "";
    EXPECT_FALSE(server.Restart());
    // The refusal is an orderly stop: Restart reports failure, yet the exit status is 0 and the
    // log still gets its closing line.
    EXPECT_EQ(server.WaitExit(30s), 0);
    const std::string log = server.Log();
    EXPECT_NE(KeyLine(log).find(c.error), std::string::npos) << log;
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix.
    EXPECT_EQ(KeyLine(log).rfind("ERROR: ", 0), 0u) << log;
    EXPECT_EQ(log.find("Server key: SHA256:"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO: Stop Server\n"), std::string::npos) << log;
    // Nothing replaced it.
    if (fs::is_regular_file(file)) EXPECT_EQ(ReadFile(file), damaged);
  }
}

}  // namespace
}  // namespace qln::test
