// qln-script as a card author runs it: the real program in a folder of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/script/script_test_support.h"

using script_test::LibraryDir;
using script_test::RunDir;
using script_test::ScratchDir;

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Outcome RunScript(const std::string& arguments) {
  const std::string command = "'" + (RunDir() / "qln-script").string() + "' " + arguments +
                              " >out.txt 2>err.txt";
  Outcome run;
  const int raw = std::system(command.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = ReadFile("out.txt");
  run.err = ReadFile("err.txt");
  return run;
}

TEST(QlnScript, RunsACardScriptWithSugarTimersAndPrint) {
  ScratchDir dir;
  // The default library folder is resources/js below the working directory.
  std::filesystem::create_directory_symlink(RunDir() / "resources", "resources");
  { std::ofstream("lib.js") << "var names = ['carol', 'alice', 'bob'];\n"; }
  { std::ofstream("card.js") <<
        "Script.print(names.sortBy(function(n) { return n; }).map(function(n) {\n"
        "  return n.capitalize(); }).join(' '));\n"
        "var ticks = 0;\n"
        "var timer = Script.setInterval(function(step) {\n"
        "  Script.print('tick ' + (ticks += step));\n"
        "  if (ticks == 3) { Script.clearInterval(timer); Script.print(); }\n"
        "}, 10, 1);\n"; }
  { std::ofstream("square.coffee") << "square = (x) -> x * x\nScript.print square 9\n"; }
  Outcome run = RunScript("lib.js square.coffee card.js");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "81\nAlice Bob Carol\ntick 1\ntick 2\ntick 3\nundefined\n");
  EXPECT_EQ(run.err, "");
}

TEST(QlnScript, BuildsWidgetTrees) {
  ScratchDir dir;
  std::filesystem::create_directory_symlink(RunDir() / "resources", "resources");
  { std::ofstream("widgets.js") <<
        "var board = new UI._Board(), label = new UI._Label();\n"
        "board.addChild(label); label.text = 'hi'; label.color = '#FF0000';\n"
        "Script.print([label.parent() === board, label.color, UI.DOCKING_BOTTOM].join());\n"; }
  Outcome run = RunScript("widgets.js");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "true,#ff0000ff,8\n");
}

TEST(QlnScript, ReportsFailuresWithExitStatusOne) {
  ScratchDir dir;
  { std::ofstream("bad.js") << "Script.print('before'); undefinedName;\n"; }
  { std::ofstream("good.js") << "Script.print('still runs');\n"
                                "Script.setInterval(function() {}, 1000);\n"; }
  Outcome run = RunScript("--js-dir '" + LibraryDir() + "' --timeout 0.2 bad.js missing.js good.js");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "before\nstill runs\n");
  EXPECT_NE(run.err.find("ReferenceError: undefinedName is not defined"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("Error: missing.js No such file."), std::string::npos) << run.err;

  EXPECT_EQ(RunScript("--js-dir '" + LibraryDir() + "' good.js --timeout 0").status, 0);
  EXPECT_EQ(RunScript("").status, 2);
  EXPECT_EQ(RunScript("--timeout soon good.js").status, 2);
}

}  // namespace
