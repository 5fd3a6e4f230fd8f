// known_servers.txt: first contacts are added, known keys pass, changed keys
// are reported with the remembered one, and nothing of the file is rewritten.
#include "client/network/known_servers.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using network::KnownServers;
using Verdict = KnownServers::Verdict;

const char kA[] = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const char kB[] = "SHA256:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

TEST(KnownServers, FirstContactIsAddedThenKnownAndAChangeIsReported) {
  qln::test::TempDir dir;
  const fs::path path = dir.path() / "known_servers.txt";
  KnownServers known(path.string());
  EXPECT_EQ(known.Remembered("example.org:39390"), "");

  const auto first = known.Check("example.org:39390", kA);
  EXPECT_EQ(first.verdict, Verdict::kFirstContact);
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(qln::test::ReadFile(path), std::string("example.org:39390 ") + kA + "\n");
  EXPECT_EQ(known.Check("example.org:39390", kA).verdict, Verdict::kKnown);
  EXPECT_EQ(known.Remembered("example.org:39390"), kA);

  // The same host on another port is another server.
  EXPECT_EQ(known.Check("example.org:39391", kB).verdict, Verdict::kFirstContact);
  const auto changed = known.Check("example.org:39390", kB);
  EXPECT_EQ(changed.verdict, Verdict::kChanged);
  EXPECT_EQ(changed.remembered, kA);
  // Never re-pinned by itself: the old line stays and still wins.
  EXPECT_EQ(known.Check("example.org:39390", kB).verdict, Verdict::kChanged);
  EXPECT_EQ(known.Remembered("example.org:39390"), kA);
}

TEST(KnownServers, TheUsersOwnLinesAndEditsAreKept) {
  qln::test::TempDir dir;
  const fs::path path = dir.path() / "known_servers.txt";
  // A comment, a blank line, a line that is no entry, CRLF, and no final
  // line break.
  const std::string mine = std::string("# my servers\n\nnot an entry\nhome:1 ") + kA +
                           "\r\n#lab:2 " + kB + "\nlab:2   " + kA;
  std::ofstream(path, std::ios::binary) << mine;
  KnownServers known(path.string());
  EXPECT_EQ(known.Check("home:1", kA).verdict, Verdict::kKnown);
  // A commented-out line counts for nothing.
  EXPECT_EQ(known.Check("lab:2", kB).verdict, Verdict::kChanged);
  EXPECT_EQ(known.Check("#lab:2", kB).verdict, Verdict::kFirstContact);
  EXPECT_EQ(qln::test::ReadFile(path), mine + "\n#lab:2 " + kB + "\n");

  // The user deletes the changed server's line: the next key is a first contact.
  std::ofstream(path, std::ios::binary) << "home:1 " << kA << "\n";
  EXPECT_EQ(known.Remembered("lab:2"), "");
  EXPECT_EQ(known.Check("lab:2", kB).verdict, Verdict::kFirstContact);
}

TEST(KnownServers, AFileThatCannotBeReadOrWrittenIsReported) {
  qln::test::TempDir dir;
  // A folder where the file should be cannot be read.
  fs::create_directory(dir.path() / "known_servers.txt");
  KnownServers unreadable((dir.path() / "known_servers.txt").string());
  const auto result = unreadable.Check("home:1", kA);
  EXPECT_EQ(result.verdict, Verdict::kUnreadable);
  EXPECT_NE(result.error, "");
  // A folder that does not exist cannot take the first contact.
  KnownServers unwritable((dir.path() / "no" / "known_servers.txt").string());
  const auto first = unwritable.Check("home:1", kA);
  EXPECT_EQ(first.verdict, Verdict::kFirstContact);
  EXPECT_NE(first.error, "");
}

// A FIFO would block the open and a device never end the read: only a
// regular file is read or added to, and the thing in its place is left alone.
TEST(KnownServers, OnlyARegularFileIsReadOrAddedTo) {
  qln::test::TempDir dir;
  const fs::path path = dir.path() / "known_servers.txt";
  const struct {
    const char* what;
    std::function<void()> make;
    const char* error;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"a device", [&] { fs::create_symlink("/dev/zero", path); }, "not a regular file"},
      {"a socket",
       [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       nullptr},  // the system's own words
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path);
    c.make();
    const auto type = fs::symlink_status(path).type();
    KnownServers known(path.string());
    const auto result = known.Check("home:1", kA);
    EXPECT_EQ(result.verdict, Verdict::kUnreadable);
    if (c.error) {
      EXPECT_EQ(result.error, c.error);
    } else {
      EXPECT_NE(result.error, "");
    }
    EXPECT_EQ(known.Remembered("home:1"), "");
    EXPECT_EQ(fs::symlink_status(path).type(), type);
  }
}

// Many clients of one process meeting a server at once add one line.
TEST(KnownServers, ParallelFirstContactsAddOneLine) {
  qln::test::TempDir dir;
  const fs::path path = dir.path() / "known_servers.txt";
  KnownServers known(path.string());
  std::vector<std::thread> threads;
  std::vector<Verdict> verdicts(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] { verdicts[i] = known.Check("home:1", kA).verdict; });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), Verdict::kFirstContact), 1);
  EXPECT_EQ(qln::test::ReadFile(path), std::string("home:1 ") + kA + "\n");
}

}  // namespace
