// Environments started from the build's start-up snapshot, and the fallback
// to loading the libraries when the snapshot file cannot be used. Each test
// runs in a process of its own: the first environment fixes the snapshot.
#include "client/script/startup_snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "client/script/script_environment.h"
#include "tests/script/script_test_support.h"

using script_test::Eval;
using script_test::RunDir;
using script_test::ScratchDir;

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not a failure, so a log that was not written
// counts as no mention.
std::string Read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Replaces the whole file. The temporary stream is flushed and closed at the end of the statement,
// so an environment built next reads the complete bytes.
void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The search goes on one character after the start of the last match, so overlapping matches count
// too: "aa" occurs twice in "aaa".
int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// What a script sees of its environment, whichever way it was built.
void ExpectTheUsualEnvironment(ScriptEnvironment& env) {
  // The compiler must work for the host, as the next check shows, while scripts find no global of
  // that name.
  EXPECT_EQ(Eval(env, "typeof CoffeeScript"), "undefined");
  EXPECT_EQ(env.CompileCoffeeScript("x = 1 + 1"), "var x;\n\nx = 1 + 1;\n");
  const std::string info = env.GetInfo();
  EXPECT_NE(info.find("CoffeeScript 2.7.0"), std::string::npos) << info;
  EXPECT_NE(info.find("Sugar Library v1.2.5"), std::string::npos) << info;
  EXPECT_EQ(Eval(env, "[3, 1, 2].sortBy(function(n) { return n; }).join()"), "1,2,3");
  // V8 throws EvalError when a context forbids making code from strings. Were it allowed, the
  // result would be "ran".
  EXPECT_EQ(Eval(env, "try { eval('1'); 'ran' } catch (e) { e.name }"), "EvalError");
  EXPECT_EQ(Eval(env, "typeof Script.setTimeout(function() {}, 100000)"), "number");
}

TEST(StartupSnapshot, EnvironmentsStartFromItWithNothingShared) {
  ScratchDir dir;
  const std::string libraries = (RunDir() / "resources" / "js").string();
  // Without the file the environments would still come up by loading the libraries, and the checks
  // on them would say nothing about the snapshot.
  ASSERT_TRUE(fs::exists(fs::path(libraries) / StartupSnapshot::kFileName));
  ScriptEnvironment first(libraries);
  ScriptEnvironment second(libraries);
  ExpectTheUsualEnvironment(first);
  // Both environments exist before this change. One mark goes on the Script object and one on a
  // built-in prototype, so sharing either of them would show in the second environment.
  EXPECT_EQ(Eval(first, "Script.left = 'here'; Array.prototype.extra = 1; 'set'"), "set");
  EXPECT_EQ(Eval(second, "typeof Script.left + ' ' + typeof [].extra"), "undefined undefined");
  ExpectTheUsualEnvironment(second);
  // A snapshot that cannot be used is logged with this word, so no mention means that the fallback
  // was not taken.
  EXPECT_EQ(CountOf(Read("qln_log.txt"), "snapshot"), 0) << Read("qln_log.txt");
}

// One way to make the snapshot unusable. The name ends up in the test's name, so it has to be
// unique and made of letters, digits or underscores.
struct Damage {
  const char* name;
  const char* reason;  // as logged
  std::function<void(const fs::path& folder)> apply;
};

class UnusableSnapshot : public ::testing::TestWithParam<Damage> {};

TEST_P(UnusableSnapshot, IsLoggedOnceAndTheLibrariesAreLoaded) {
  ScratchDir dir;
  const fs::path folder = dir.path() / "js";
  fs::create_directories(folder);
  const fs::path source = RunDir() / "resources" / "js";
  // The damage is done to copies, which leaves the run folder intact for other tests. The
  // libraries come along because the fallback loads them from the same folder.
  for (const char* name : {"coffee-script.js", "sugar-1.2.5.min.js", StartupSnapshot::kFileName}) {
    fs::copy_file(source / name, folder / name);
  }
  GetParam().apply(folder);
  {
    ScriptEnvironment first(folder.string());
    ScriptEnvironment second(folder.string());
    ExpectTheUsualEnvironment(first);
    ExpectTheUsualEnvironment(second);
  }
  // Read after both environments are destroyed, so anything they log up to their end is counted as
  // well.
  const std::string log = Read("qln_log.txt");
  EXPECT_EQ(CountOf(log, "snapshot"), 1) << log;
  EXPECT_EQ(CountOf(log, std::string("(") + GetParam().reason + ")"), 1) << log;
}

void Edit(const fs::path& file, const std::function<void(std::string&)>& change) {
  std::string bytes = Read(file);
  change(bytes);
  Write(file, bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Damages, UnusableSnapshot,
    ::testing::Values(
        Damage{"Missing", "missing",
               [](const fs::path& f) { fs::remove(f / StartupSnapshot::kFileName); }},
        Damage{"FlippedBlobByte", "damaged checksum",
               [](const fs::path& f) {
                 // Flipping the lowest bit of the middle byte keeps the file's size, so the length
                 // cannot give the damage away and the checksum has to.
                 Edit(f / StartupSnapshot::kFileName, [](std::string& b) { b[b.size() / 2] ^= 1; });
               }},
        Damage{"Truncated", "damaged size",
               [](const fs::path& f) {
                 // The header stays whole, so the size is the reason given. The file must hold at
                 // least 100 bytes, or the unsigned difference wraps round and resize throws.
                 Edit(f / StartupSnapshot::kFileName, [](std::string& b) { b.resize(b.size() - 100); });
               }},
        Damage{"Garbage", "damaged header",
               [](const fs::path& f) { Write(f / StartupSnapshot::kFileName, "not a snapshot"); }},
        Damage{"OtherV8", "made with V8 1.2.3",
               [](const fs::path& f) {
                 Edit(f / StartupSnapshot::kFileName, [](std::string& b) {
                   // The V8 version is the second line. In "A\n9.9\nB" the first newline is at 1,
                   // so start is 2, the next newline is at 5, and the 3 characters between them
                   // are replaced.
                   const auto start = b.find('\n') + 1;
                   b.replace(start, b.find('\n', start) - start, "1.2.3");
                 });
               }},
        Damage{"ChangedLibrary", "stale libraries",
               [](const fs::path& f) {
                 // The snapshot itself is untouched. The added line is a JavaScript comment, so
                 // the edited library still behaves as before when the fallback loads it.
                 Edit(f / "sugar-1.2.5.min.js", [](std::string& b) { b += "\n// edited\n"; });
               }}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

}  // namespace
