// qln-script as a card author runs it: the real program in a folder of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/script/script_test_support.h"

using script_test::LibraryDir;
using script_test::RunDir;
using script_test::ScratchDir;

namespace {

// What one run left behind. The status starts at -1, which differs from the 0, 1 and 2 the tests
// expect, so a run that never exited normally cannot pass for one that did.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Copies the bytes unchanged. A file that cannot be opened reads as an empty string, so an empty
// result does not prove that the file exists.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The arguments go to the shell as written, so a test must itself quote JSON, spaces and paths.
// Output lands in out.txt and err.txt in the current folder and is overwritten by the next run,
// which is why the texts are copied into the Outcome. Call it with a ScratchDir alive.
Outcome RunScript(const std::string& arguments) {
  const std::string command = "'" + (RunDir() / "qln-script").string() + "' " + arguments +
                              " >out.txt 2>err.txt";
  Outcome run;
  const int raw = std::system(command.c_str());
  // std::system returns a wait status, not the exit code: on Linux an exit with 1 arrives as 256,
  // and WEXITSTATUS turns it back into 1.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = ReadFile("out.txt");
  run.err = ReadFile("err.txt");
  return run;
}

TEST(QlnScript, RunsACardScriptWithSugarTimersAndPrint) {
  ScratchDir dir;
  // The libraries are found beside the program, not in the working folder.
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
  // The order of the arguments matters: card.js uses the variable that lib.js declares, and the
  // square is printed before the names.
  Outcome run = RunScript("lib.js square.coffee card.js");
  EXPECT_EQ(run.status, 0) << run.err;
  // The extra argument 1 of setInterval arrives as step, so ticks goes 1, 2, 3. The third call
  // clears the timer, and print without an argument writes "undefined".
  EXPECT_EQ(run.out, "81\nAlice Bob Carol\ntick 1\ntick 2\ntick 3\nundefined\n");
  EXPECT_EQ(run.err, "");
  // Nothing is left in the folder it ran in but what the test wrote.
  EXPECT_FALSE(std::filesystem::exists("qln_log.txt"));
  EXPECT_FALSE(std::filesystem::exists("storage"));
}

TEST(QlnScript, BuildsWidgetTrees) {
  ScratchDir dir;
  { std::ofstream("widgets.js") <<
        "var board = new UI._Board(), label = new UI._Label();\n"
        "board.addChild(label); label.text = 'hi'; label.color = '#FF0000';\n"
        "Script.print([label.parent() === board, label.color, UI.DOCKING_BOTTOM].join());\n"; }
  Outcome run = RunScript("widgets.js");
  EXPECT_EQ(run.status, 0) << run.err;
  // A colour reads back in lower case with its alpha added, so #FF0000 becomes #ff0000ff. The ===
  // check needs parent() to return the very object the script made.
  EXPECT_EQ(run.out, "true,#ff0000ff,8\n");
}

TEST(QlnScript, ReportsFailuresWithExitStatusOne) {
  ScratchDir dir;
  { std::ofstream("bad.js") << "Script.print('before'); undefinedName;\n"; }
  { std::ofstream("good.js") << "Script.print('still runs');\n"
                                "Script.setInterval(function() {}, 1000);\n"; }
  // A failing file does not stop the ones after it, but the run as a whole still ends with 1. The
  // time limit is needed because good.js never clears its interval.
  Outcome run = RunScript("--time 0.2 bad.js missing.js good.js");
  EXPECT_EQ(run.status, 1);
  // Errors appear in the output in argument order, between the prints, and the text printed before
  // the throw is kept.
  EXPECT_EQ(run.out,
            "before\nError: ReferenceError: undefinedName is not defined\n"
            "Error: missing.js No such file.\nstill runs\n");
  EXPECT_NE(run.err.find("ReferenceError: undefinedName is not defined"), std::string::npos)
      << run.err;

  // A timer still pending when the time is up is no failure, and options may follow the script
  // names.
  EXPECT_EQ(RunScript("good.js --time 0").status, 0);
  // Status 2 means the command line was refused, as opposed to 1 for a script that failed. Here
  // there is no script at all, then a time that is no number, an unknown key, and a login without
  // the "id:" part seen in 3:carol.
  EXPECT_EQ(RunScript("").status, 2);
  EXPECT_EQ(RunScript("--time soon good.js").status, 2);
  EXPECT_EQ(RunScript("--key F13 good.js").status, 2);
  EXPECT_EQ(RunScript("--login alice good.js").status, 2);

  // A folder without the card library is named, not run.
  run = RunScript("--js-dir '" + dir.path().string() + "' good.js");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("qln.js"), std::string::npos) << run.err;
  // good.js prints as soon as it runs, so empty output shows that it was not started.
  EXPECT_EQ(run.out, "");
}

// The lines of `text` that contain `part`, in order.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The match is a plain, case-sensitive substring anywhere in the line. A line counts once
    // however often the part occurs in it, and is kept without its newline.
    if (line.find(part) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The quotes keep the path one word in the shell command that RunScript builds.
std::string Card(const std::string& name) { return "'" + (RunDir() / "cards" / name).string() + "'"; }

// The indented example after "A complete card" in docs/cards.md, as a card folder.
void WriteDocumentedGreeter() {
  // Three loops share one stream and one line buffer: find the heading, skip to the first line
  // indented by four spaces, then collect. If the heading is gone, the card comes out empty and
  // the test that runs it fails on the output.
  std::istringstream readme(ReadFile(QLN_CARDS_DOC));
  std::string line, card;
  while (std::getline(readme, line) && line.find("A complete card") == std::string::npos) {
  }
  while (std::getline(readme, line) && line.rfind("    ", 0) != 0) {
  }
  // The line found by the loop before is still in the buffer, so it is used before the next one is
  // read. Blank lines belong to the example; the first other line without the indent ends it.
  for (; readme && (line.empty() || line.rfind("    ", 0) == 0); std::getline(readme, line)) {
    // Only the four spaces of the document's indent go, so a line indented by six keeps two.
    if (!line.empty()) card += line.substr(4) + "\n";
    else if (!card.empty()) card += "\n";
  }
  std::filesystem::create_directory("greeter");
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the program reads it. The folder must exist first, as a stream creates none.
  std::ofstream("greeter/main.js") << card;
}

TEST(QlnScript, RunsTheDocumentedGreeterWithClicksMessagesAndStorage) {
  ScratchDir dir;
  WriteDocumentedGreeter();
  // The click comes first and the messages at 0.05, so the tree drawn at the end shows the state
  // after both. Sender 2 is bob from the player list; the message that is not JSON must be ignored
  // without an error.
  Outcome run = RunScript("greeter --storage kept --players 1:alice,2:bob "
                          "--click 'Wave at everyone' --at 0.05 --receive '2:{\"type\":\"wave\"}' "
                          "--receive '1:not json' --tree");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "SEND {\"type\":\"wave\"}\n"
            "SEND {\"type\":\"motion\",\"name\":\"wave\"}\n"
            "MOTION wave\n"
            "Board 260,12 200x100\n"
            "  Label 272,24 170x17 \"bob waved (1)\" color #202020ff bgcolor #00000000\n"
            "  Label 272,52 170x17 \"Wave at everyone\" color #ffffffff bgcolor #3060a0ff\n");
  // Only bob's wave is counted; the user's own click is not.
  EXPECT_EQ(ReadFile("kept/greeter.json"), "{\"waves\": 1}");

  // The next run starts from the stored count.
  run = RunScript("greeter --storage kept --tree");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(LinesWith(run.out, "waves so far"),
            std::vector<std::string>{
                "  Label 272,24 170x17 \"waves so far: 1\" color #202020ff bgcolor #00000000"});
}

TEST(QlnScript, RunsTheShippedCards) {
  ScratchDir dir;
  // Chat: typed text is sent, received lines are drawn with the sender's name.
  Outcome run = RunScript(Card("chat") + " --players 1:alice,2:bob --type hello "
                          "--at 0.05 --receive '2:{\"type\":\"chat\",\"text\":\"hi all\"}' "
                          "--at 0.1 --logout 1 --time 0.3 --tree");
  EXPECT_EQ(run.status, 0) << run.err;
  // Exactly one SEND: the received chat line must not be sent on again.
  EXPECT_EQ(LinesWith(run.out, "SEND"),
            std::vector<std::string>{"SEND {\"type\":\"chat\",\"text\":\"hello\"}"});
  EXPECT_EQ(LinesWith(run.out, "bob: hi all").size(), 1u) << run.out;
  EXPECT_EQ(LinesWith(run.out, "alice").size(), 1u) << run.out;  // the log-out line

  // Players: the list follows logins and logouts.
  run = RunScript(Card("players") + " --players 1:alice,2:bob --at 0.05 --login 3:carol "
                  "--logout 1 --tree");
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> names;
  // Four spaces before the name pick labels nested at least two levels deep; a label directly on
  // the board has only two and is passed over.
  for (const std::string& line : LinesWith(run.out, "    Label")) {
    // Cutting at the first quote drops position and size, so the check covers names and colours
    // but not the layout.
    names.push_back(line.substr(line.find('"')));
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "\"bob\" color #202020ff bgcolor #00000000",
                       "\"carol\" color #202020ff bgcolor #00000000"}))
      << run.out;

  // Motions: the keys run without error and the reminder is drawn.
  run = RunScript(Card("motions") + " --key F1 --key F4 --tree");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(LinesWith(run.out, "F4: wave").size(), 1u) << run.out;
  // In Japanese, from the card's own catalogue.
  std::ofstream("ja.json") << R"({"language": "ja"})";
  // The same card as above; only the language in the configuration differs, so the same reminder
  // has to come out translated.
  run = RunScript(Card("motions") + " --config ja.json --tree");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(LinesWith(run.out, "F4: \xE6\x89\x8B\xE3\x82\x92\xE6\x8C\xAF\xE3\x82\x8B").size(), 1u)
      << run.out;
}

TEST(QlnScript, ErrorsInHandlersAndTimersNameTheCardAndLineAndFail) {
  ScratchDir dir;
  std::filesystem::create_directory("thrower");
  { std::ofstream("thrower/main.js") <<
        "/***MetaData***\n{\"name\": \"thrower\"}\n***MetaData***/\n"
        "Network._onReceiveJSON = function () { throw new Error('bad message'); };\n"
        "Script.setTimeout(function () { undefinedCall(); }, 10);\n"
        "FunctionKey.F2 = function () { null.x; };\n"
        "InputBox.onEnter = function (t) { Script.print('typed ' + t); };\n"; }
  struct Case {
    const char* arguments;
    const char* line;  // expected in the log; empty: a clean run
  } cases[] = {
      {"--receive 1:x", "Error in card \"thrower\" at thrower/main.js:4: Error: bad message"},
      {"--time 0.3", "Error in card \"thrower\" at thrower/main.js:5: ReferenceError: "
                     "undefinedCall is not defined"},
      {"--key F2", "Error in card \"thrower\" at thrower/main.js:6: TypeError"},
  };
  for (const Case& c : cases) {
    Outcome run = RunScript(std::string("thrower ") + c.arguments);
    EXPECT_EQ(run.status, 1) << c.arguments;
    // Every run also sets the 10 ms timer, which can fail by itself, so the status alone does not
    // tell which handler threw. The logged line does.
    EXPECT_NE(run.err.find(c.line), std::string::npos) << c.arguments << "\n" << run.err;
  }
  // Typed text reaches onEnter; the timer still fails the run.
  Outcome run = RunScript("thrower --type hi");
  EXPECT_EQ(run.out, "typed hi\n");
}

TEST(QlnScript, ButtonsHaveACaptionThatTakesTheClicks) {
  ScratchDir dir;
  std::filesystem::create_directory("button");
  { std::ofstream("button/main.js") <<
        "/***MetaData***\n{\"name\": \"button\"}\n***MetaData***/\n"
        "var b = new UI.Button({text: 'Go', width: 80, onclick: function () {\n"
        "  Script.print('clicked ' + b.text); b.text = 'Again'; }});\n"
        "Card.board.addChild(b);\n"; }
  // A click finds its target by the text shown at that moment. The first click changes the
  // caption, so the second must look for "Again".
  Outcome run = RunScript("button --click Go --at 0.05 --click Again --tree");
  EXPECT_EQ(run.status, 0) << run.err;
  // The caption is a label inside the button, inset by 6 at each side: 24 + 6 = 30 and 80 - 12 =
  // 68.
  EXPECT_EQ(run.out,
            "clicked Go\nclicked Again\n"
            "Board 12,12 100x100\n"
            "  Button 24,24 80x26\n"
            "    Label 30,28 68x18 \"Again\" color #202020ff bgcolor #00000000\n");
}

TEST(QlnScript, TheOwnUserHasAnIdAndACharacterThatPlaysMovesAndChangesModel) {
  ScratchDir dir;
  std::filesystem::create_directory("me");
  { std::ofstream("me/main.js") <<
        "/***MetaData***\n{\"name\": \"me\"}\n***MetaData***/\n"
        "Script.print([Account.id(), Player.me().name(), Account.name(),"
        " Account.modelName()].join());\n"
        "FunctionKey.F1 = function () { Player.playMotion('wave'); };\n"
        "FunctionKey.F2 = function () { Player.escape(); };\n"
        "FunctionKey.F3 = function () { Account.updateModelName('char:Velloa'); };\n"
        "FunctionKey.F4 = function () { Script.print(Player.me().motion()); };\n"; }
  // F4 comes at 0.1 to read the motion that F1 started, and must still find it playing.
  Outcome run = RunScript("me --me 7:ann --key F1 --at 0.1 --key F4 --key F2 --time 0.2");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "7,ann,ann,char:Velloa\n"
            "SEND {\"type\":\"motion\",\"name\":\"wave\"}\n"
            "MOTION wave\n"
            "wave\n"
            "ESCAPE 0.00 0.00 0.00\n");
  // Another model; the default user is 1, "me".
  { std::ofstream("me/main.js", std::ios::app) <<
        "var other = Model.all().filter(function (m) { return /Tavrine/.test(m); })[0];\n"
        "Account.updateModelName(other); Script.print('MODEL ' + other);\n"; }
  run = RunScript("me");
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> model = LinesWith(run.out, "MODEL");
  // One line is the card's own print, the other the program's report of the model change. The
  // count must hold before both are indexed below.
  ASSERT_EQ(model.size(), 2u) << run.out;
  EXPECT_EQ(model[1], model[0]);
  // rfind from position 0 is a prefix test: the first line, printed before the change, still shows
  // the starting model.
  EXPECT_EQ(run.out.rfind("1,me,me,char:Velloa\n", 0), 0u) << run.out;
  EXPECT_EQ(RunScript("--me 0:nobody me").status, 2);
}

TEST(QlnScript, ReadsTheClientsSettingsFromTheWorkingFolder) {
  ScratchDir dir;
  std::filesystem::create_directory("slow");
  { std::ofstream("slow/main.js") <<
        "/***MetaData***\n{\"name\": \"slow\"}\n***MetaData***/\n"
        "Card.storage.text = 'more than twenty bytes of text';\n"
        "FunctionKey.F5 = function () { for (;;) {} };\n"; }
  { std::ofstream("config.json") << "{\"script_time_limit\": 0.1, \"max_local_storage_size\": 20}"; }
  // config.json is picked up without being named. The first endless F5 handler is only cut off at
  // 0.1 seconds; the second one stops the card, hence two presses.
  Outcome run = RunScript("slow --storage kept --key F5 --key F5");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Card \"slow\" stopped: it ran past the time limit twice"),
            std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Storage of card \"slow\" not saved"), std::string::npos) << run.err;
  // The stored text alone is 30 bytes, over the limit of 20. The save is refused as a whole, so no
  // shortened file is left.
  EXPECT_FALSE(std::filesystem::exists("kept/slow.json"));
  // A file named on the command line must be there.
  run = RunScript("--config missing.json slow");
  // Unlike config.json, which the other tests run without, a named file that is missing counts as
  // a command line error.
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("missing.json"), std::string::npos) << run.err;
}

}  // namespace
