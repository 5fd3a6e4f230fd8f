// The server's lasting key: made at the first start, the same after a
// restart, named in the log and carried by every command 5; a key file that
// cannot be used stops the server instead of being replaced.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstdlib>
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
  // Yields an empty string if the log has no newline yet, and the rest of the log if the second
  // line is unfinished. For "a\nb\nc" first is 1 and second is 3, so substr(2, 1) gives "b".
  const auto first = log.find('\n');
  if (first == std::string::npos) return {};
  const auto second = log.find('\n', first + 1);
  return log.substr(first + 1, second == std::string::npos ? second : second - first - 1);
}

// A user's command 5, checked the way the client checks it.
std::string OfferedKey(std::uint16_t port) {
  // Logs in with key 0 each time, so the id must be 1 again even after a restart. The server key
  // is taken from the offer received during that login.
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
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(server.dir() / "server_key.tmp"));
  const std::string stored = ReadFile(file);

  const std::string key = OfferedKey(server.port());
  ASSERT_EQ(key.size(), 32u);
  const std::string line = KeyLine(server.Log());
  EXPECT_EQ(line, "INFO: Server key: " + ServerKeyFingerprint(key)) << server.Log();
  // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits per base64 character that makes 43
  // characters without padding.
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
  // 16 bytes of PKCS#8 header and the 32-byte seed. The cases below change bytes at fixed offsets,
  // so they rely on this layout.
  ASSERT_EQ(good.size(), 48u);
  const struct {
    const char* what;
    std::function<void()> damage;
    const char* error;
  } cases[] = {
      {"cut short", [&] { std::ofstream(file, std::ios::binary) << good.substr(0, 30); },
       "is damaged"},
      {"another algorithm",
       [&] {
         std::string bad = good;
         // Offset 11 is the last byte of the algorithm identifier; flipping its lowest bit turns
         // Ed25519 into Ed448.
         bad[11] ^= 1;
         std::ofstream(file, std::ios::binary) << bad;
       },
       "is damaged"},
      {"a public key that is not the seed's",
       [&] {
         std::string bad = good;
         // The outer length grows from 46 to 81 (0x51) for the 35 bytes added, and the version
         // becomes 1, so the structure is well formed and only the mismatch between public key and
         // seed is left to object to.
         bad[1] = '\x51';
         bad[4] = '\x01';
         std::ofstream(file, std::ios::binary)
             << bad << std::string("\x81\x21\x00", 3) << std::string(32, 'k');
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
      {"readable by others",
       [&] {
         // The content is the good key, so the mode alone can be the reason for refusing it.
         std::ofstream(file, std::ios::binary) << good;
         fs::permissions(file, fs::perms(0644));
       },
       "Permissions 0644 for the server key server_key are too open"},
      {"writable by the group",
       [&] {
         std::ofstream(file, std::ios::binary) << good;
         fs::permissions(file, fs::perms(0620));
       },
       "Permissions 0620 for the server key server_key are too open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all also copes with the folder that one of the cases leaves in place of the file.
    fs::remove_all(file);
    c.damage();
    // A new file gets its mode from the umask, often readable by others. Without 0600 the server
    // could complain about permissions and never reach the damage that the case is about.
    if (std::string(c.error).rfind("Permissions", 0) != 0 && fs::is_regular_file(file)) {
      fs::permissions(file, fs::perms(0600));
    }
    const std::string damaged = fs::is_regular_file(file) ? ReadFile(file) : "";
    EXPECT_FALSE(server.Restart());
    EXPECT_EQ(server.WaitExit(30s), 1);
    const std::string log = server.Log();
    // The error must stand on the second line, where a good start names the key, and no
    // fingerprint may appear anywhere in the log.
    EXPECT_NE(KeyLine(log).find(c.error), std::string::npos) << log;
    EXPECT_EQ(KeyLine(log).rfind("ERROR: ", 0), 0u) << log;
    EXPECT_EQ(log.find("Server key: SHA256:"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO: Stop Server\n"), std::string::npos) << log;
    // Nothing replaced it.
    if (fs::is_regular_file(file)) EXPECT_EQ(ReadFile(file), damaged);
  }
}

// OpenSSL's own tools read the key we write; a key made by them, and one in
// the form earlier versions wrote, serve as well, the latter rewritten.
TEST(ServerKey, StandardPkcs8ThatOpensslReadsAndWrites) {
  ServerProcess server;
  const fs::path file = server.dir() / "server_key";
  const std::string key = OfferedKey(server.port());
  // Returns the exit status, 0 for success, with everything the command printed. Errors share the
  // file with the output, so the text is usable as DER only after the status has been checked.
  const auto openssl = [&](const std::string& arguments) {
    const fs::path out = server.dir() / "openssl.txt";
    const int status = std::system(("openssl " + arguments + " >'" + out.string() + "' 2>&1").c_str());
    return std::make_pair(status, ReadFile(out));
  };
  const std::string standard = ReadFile(file);
  const auto [status, text] =
      openssl("pkey -inform DER -in '" + file.string() + "' -pubout -outform DER");
  ASSERT_EQ(status, 0) << text;
  // A SubjectPublicKeyInfo: 12 bytes of algorithm, then the raw key.
  ASSERT_EQ(text.size(), 44u);
  EXPECT_EQ(text.substr(12), key);

  // A key in a form the server accepts as it is must stay byte for byte the same on disk; only the
  // case marked rewritten may change the file.
  const struct {
    const char* what;
    std::function<std::string()> make;  // the file's bytes, written mode 0600
    bool rewritten;
  } cases[] = {
      {"with the public key, as RFC 8410 shows it",
       [&] {
         std::string with_public = standard;
         // 46 bytes and the 35 of the public key field make 81, which is 0x51.
         with_public[1] = '\x51';
         with_public[4] = '\x01';
         return with_public + std::string("\x81\x21\x00", 3) + key;
       },
       false},
      {"the explicit [1] tag of earlier versions",
       [&] {
         std::string old = standard;
         // The explicit tag costs two bytes more: 46 and 37 make 83, which is 0x53.
         old[1] = '\x53';
         old[4] = '\x01';
         return old + std::string("\xa1\x23\x03\x21\x00", 5) + key;
       },
       true},
      {"made by openssl genpkey",
       [&] {
         // This is a new key, unlike the other cases, so the offered key is compared with the
         // logged fingerprint and not with the first key.
         const fs::path made = server.dir() / "made.der";
         EXPECT_EQ(openssl("genpkey -algorithm ed25519 -outform DER -out '" + made.string() + "'")
                       .first, 0);
         return ReadFile(made);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = c.make();
    fs::remove(file);
    std::ofstream(file, std::ios::binary) << bytes;
    // Needed before the restart, because the server refuses a key file whose mode is too open.
    fs::permissions(file, fs::perms(0600));
    ASSERT_TRUE(server.Restart()) << server.Log();
    const std::string offered = OfferedKey(server.port());
    EXPECT_NE(server.Log().find("\nINFO: Server key: " + ServerKeyFingerprint(offered) + "\n"),
              std::string::npos)
        << server.Log();
    EXPECT_EQ(server.Log().find("ERROR"), std::string::npos) << server.Log();
    if (c.rewritten) {
      // Rewriting changes the form only: clients still see the same key, and the file ends up
      // equal to the one the server first wrote.
      EXPECT_EQ(offered, key);
      EXPECT_EQ(ReadFile(file), standard);
      EXPECT_NE(server.Log().find("INFO: Rewrote the server key server_key in the standard"),
                std::string::npos);
      EXPECT_EQ(openssl("pkey -inform DER -in '" + file.string() + "' -noout").first, 0);
    } else {
      EXPECT_EQ(ReadFile(file), bytes);
    }
  }
}

}  // namespace
}  // namespace qln::test
