// Cards: loading from the card folder, storage files, the script API as a
// card sees it, events and the per-frame input order.
#include "client/cards/card.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/base/input_state.h"
#include "client/base/language.h"
#include "client/cards/card_manager.h"
#include "client/cards/card_storage.h"
#include "client/managers/account_manager.h"
#include "kit/input.h"
#include "kit/window.h"
#include "tests/script/script_test_support.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using script_test::Eval;
using script_test::LibraryDir;
using script_test::ScratchDir;

// A file that is missing or cannot be opened reads as an empty string, so a caller can poll for a
// file that is not there yet. Binary mode keeps the bytes as they are on disk, which the exact
// text comparisons need.
std::string ReadText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string Metadata(const std::string& json) {
  return "/***MetaData***\n" + json + "\n***MetaData***/\n";
}

// Fixture for cards made in two ways: read from disk through a CardManager (WriteCard, then
// LoadAll), or built directly with MakeCard, without a folder. The code under test is given the
// relative path "cards" and saves below "storage", while the tests write and read below
// dir_.path(), so the scratch folder has to be the working directory for as long as dir_ lives.
class CardTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last. Cards save their storage when they are destroyed, and
  // those held by a test body are gone before this folder is.
  ScratchDir dir_;
  // Shared by the managers and cards of one test. It starts without an account manager; ApiTable
  // sets one because its rows reach the account.
  ManagerAccessorPtr accessor_ = std::make_shared<ManagerAccessor>();

  // A card folder cards/<folder> with main.js holding `source`.
  void WriteCard(const std::string& folder, const std::string& source) {
    fs::create_directories(dir_.path() / "cards" / folder);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and is complete before a manager loads it. Writing the same folder again replaces the old
    // script.
    std::ofstream(dir_.path() / "cards" / folder / "main.js") << source;
  }

  // Returns the manager even when nothing could be loaded; callers look at cards() to see what
  // came of it. Log lines appear during Load(), so a test that checks them has to start its
  // capture before this call.
  std::shared_ptr<CardManager> LoadAll() {
    auto manager = std::make_shared<CardManager>(accessor_, "cards", LibraryDir());
    manager->Load();
    return manager;
  }

  // Builds a card with an empty directory and no source files, then runs the script in its
  // environment. The name also picks the storage file: a second card of the same name starts with
  // what the first one saved, which the round trip test relies on.
  CardPtr MakeCard(const std::string& name, const std::string& script = "") {
    CardMetadata metadata;
    metadata.name = name;
    auto card = std::make_shared<Card>(accessor_, "", metadata, std::vector<std::string>{},
                                       LibraryDir());
    // The result is dropped, so a script that throws does not fail the test here; it shows up
    // later as a wrong value.
    if (!script.empty()) Eval(card->environment(), script);
    return card;
  }

  // Gives the first card of that name, so of two cards with the same name the later one is not
  // reachable this way. The manager keeps ownership, and the pointer is good only while it holds
  // the card.
  static const Card* Find(const CardManager& manager, const std::string& name) {
    for (const CardPtr& card : manager.cards()) {
      if (card->name() == name) return card.get();
    }
    return nullptr;
  }
};

// Each folder holds one variation of a card, and the table says whether it becomes a card and
// whether its script ran. The two differ: a card with autorun off is kept but not run, and one
// whose script throws stays loaded.
TEST_F(CardTest, LoadingTable) {
  // Each card that runs leaves `ran` set; names are the folder names.
  const std::string run = "var ran = true;\n";
  WriteCard("no_markers", "var ran = true; // {\"name\": \"no_markers\"}");
  // Both markers are present but the closing one comes first, so finding each of them is not
  // enough; their order counts too.
  WriteCard("reversed", "***MetaData***/ {\"name\": \"reversed\"} /***MetaData***\n" + run);
  // One piece of text holds both markers: the opening one covers offsets 0 to 14 and the closing
  // one starts at offset 1. Taking the text between them would give a negative length, so this has
  // to be refused as unreadable.
  WriteCard("overlapping", "/***MetaData***/\n" + run);
  // The comma before the closing brace makes the JSON invalid, and the card is dropped although
  // its markers are right.
  WriteCard("bad_json", Metadata("{\"name\": \"bad_json\",}") + run);
  // Valid metadata without a name still makes a card. Its name stays empty, which is why the table
  // looks it up as "".
  WriteCard("empty", Metadata("{}") + run);
  WriteCard("manual", Metadata("{\"name\": \"manual\", \"autorun\": false}") + run);
  WriteCard("twin1", Metadata("{\"name\": \"twin\", \"author\": \"a\"}") + run);
  WriteCard("twin2", Metadata("{\"name\": \"twin\", \"caption\": \"c\", \"group\": true}") + run);
  // The variable is set before the throw, so the row can tell a script that started and failed
  // from one that was not run.
  WriteCard("throws", Metadata("{\"name\": \"throws\"}") + "var ran = true; throw new Error('boom');");
  // A text that is neither "true" nor "false" leaves autorun at its default, which is on, so the
  // script runs.
  WriteCard("bad_autorun", Metadata("{\"name\": \"bad_autorun\", \"autorun\": \"maybe\"}") + run);
  // Three things that must not become cards: a folder without main.js, a script lying directly in
  // cards, and a main.js two levels down. They have no row of their own; the total of six cards
  // below would be wrong if one of them were loaded.
  fs::create_directories(dir_.path() / "cards" / "no_script");
  std::ofstream(dir_.path() / "cards" / "loose.js") << Metadata("{\"name\": \"loose\"}");
  fs::create_directories(dir_.path() / "cards" / "deep" / "deeper");
  std::ofstream(dir_.path() / "cards" / "deep" / "deeper" / "main.js") << Metadata("{}");

  testing::internal::CaptureStdout();
  auto manager = LoadAll();
  const std::string out = testing::internal::GetCapturedStdout();

  struct Row {
    std::string name;
    bool loaded;
    bool ran;
  };
  const Row rows[] = {
      {"no_markers", false, false}, {"reversed", false, false},   {"overlapping", false, false},
      {"bad_json", false, false},   {"", true, true},             {"manual", true, false},
      {"throws", true, true},       {"bad_autorun", true, true},
  };
  for (const Row& row : rows) {
    const Card* card = Find(*manager, row.name);
    EXPECT_EQ(card != nullptr, row.loaded) << row.name;
    if (!card) continue;
    // typeof on a name that was not declared gives "undefined" instead of throwing, so the same
    // question works in a card whose script did not run. The cast is needed because Find returns a
    // const card and environment() is not const.
    EXPECT_EQ(Eval(const_cast<Card*>(card)->environment(), "typeof ran == 'boolean'"),
              row.ran ? "true" : "false")
        << row.name;
  }
  int twins = 0;
  // The comparison adds 0 or 1. Counting is needed because Find would show only the first twin,
  // and a loader that merged equal names would go unnoticed.
  for (const CardPtr& card : manager->cards()) twins += card->name() == "twin";
  EXPECT_EQ(twins, 2);
  EXPECT_EQ(manager->cards().size(), 6u);  // four named above and the twins
  // Loaded in folder name order, whatever order the directory lists them in.
  std::vector<std::string> folders;
  for (const CardPtr& card : manager->cards()) {
    folders.push_back(fs::path(card->directory()).filename().string());
  }
  EXPECT_TRUE(std::is_sorted(folders.begin(), folders.end()));

  // The log writes to standard output in tests.
  for (const char* folder : {"no_markers", "reversed", "overlapping"}) {
    EXPECT_NE(out.find("Cannot read script metadata : cards/" + std::string(folder) + "/main.js"),
              std::string::npos)
        << folder;
  }
  EXPECT_NE(out.find("Error: Error: boom"), std::string::npos) << out;
}

// Reads the metadata directly, without a manager. The flags may be written as the strings "true"
// and "false", while values of other types leave the default in place.
TEST_F(CardTest, MetadataKeysAndDefaults) {
  CardMetadata metadata;
  ASSERT_TRUE(ReadCardMetadata(
      Metadata("{\"name\": \"n\", \"author\": \"a\", \"caption\": \"c\", \"icon\": \"i.png\","
               " \"group\": \"true\", \"autorun\": \"false\"}"),
      "x", &metadata));
  // Joins the four fields in a fixed order, "n" + "a" + "c" + "i.png", so one comparison also
  // catches two fields that were swapped.
  EXPECT_EQ(metadata.name + metadata.author + metadata.caption + metadata.icon, "naci.png");
  EXPECT_TRUE(metadata.group);
  EXPECT_FALSE(metadata.autorun);
  CardMetadata defaults;
  // The number 3 does not count as true for group, and an empty array does not count as false for
  // autorun: each flag keeps its default, off and on.
  ASSERT_TRUE(ReadCardMetadata(Metadata("{\"group\": 3, \"autorun\": []}"), "x", &defaults));
  EXPECT_FALSE(defaults.group);
  EXPECT_TRUE(defaults.autorun);
}

// No card is written first, so the folder "cards" does not exist when Load() looks for it. The
// manager must come back empty and usable, not fail.
TEST_F(CardTest, MissingCardFolderIsLoggedAndLoadsNothing) {
  testing::internal::CaptureStdout();
  auto manager = LoadAll();
  EXPECT_TRUE(manager->cards().empty());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR: Connot find card directory"),
            std::string::npos);
}

// An endless loop at load time is stopped; the next card still loads.
TEST_F(CardTest, EndlessLoopAtLoadIsStoppedByTheTimeLimit) {
  // The folder prefixes fix the load order: a_loop comes before b_fine, so the second card is
  // reached only if the first one's loop was cut off.
  WriteCard("a_loop", Metadata("{\"name\": \"loop\"}") + "var before = 1; for (;;) {}");
  WriteCard("b_fine", Metadata("{\"name\": \"fine\"}") + "var ran = true;");
  testing::internal::CaptureStdout();
  auto manager = LoadAll();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(manager->cards().size(), 2u);
  EXPECT_NE(out.find("Error: Execution limit exceeded."), std::string::npos) << out;
  for (const CardPtr& card : manager->cards()) {
    // Asked of both cards, including the one that was cut off: one overrun ends that run of the
    // script but leaves the environment usable.
    EXPECT_EQ(Eval(card->environment(), "1 + 1"), "2") << card->name();
  }
}

// Slashes, backslashes and control characters become underscores, and so does a dot that follows a
// dot. For "../" the first dot stays, the second dot and the slash turn into "_", giving ".__", so
// no name can climb out of the folder. Letters outside ASCII are kept, and an empty name is
// allowed.
TEST(CardStorageTest, FileNamesStayInsideTheStorageFolder) {
  const std::pair<std::string, std::string> rows[] = {
      {"chat", "storage/chat.json"},
      {"", "storage/.json"},
      {"../../etc/passwd", "storage/.__.__etc_passwd.json"},
      {"a\\b/c", "storage/a_b_c.json"},
      {"..", "storage/._.json"},
      {"line\nbreak\x7f", "storage/line_break_.json"},
      {"日本語", "storage/日本語.json"},
  };
  for (const auto& [name, file] : rows) EXPECT_EQ(card_storage::FileName(name), file) << name;
}

// The script text passes through two layers of escapes, C++ first and then JavaScript, so "\\n"
// here is a line break in the stored string. Saving happens in the first card's destruction and
// loading in the second card's construction; the file is the only thing that joins them.
TEST_F(CardTest, StorageRoundTripKeepsEveryKeyStringNumberArrayAndObject) {
  // Keys and strings with quotes, backslashes, line breaks and control
  // characters; numbers that need all their digits.
  const std::string fill =
      "var s = Card.storage;"
      "s['plain'] = 'text';"
      "s['q\"uo\\\\te'] = 'say \"hi\"\\\\ \\n\\r\\t\\b\\f\\u0001\\u001f\\u007f end';"
      "s['key\\nwith\\u0002control'] = true;"
      "s.big = 12345678901234567890; s.third = 1/3; s.tiny = 5e-324; s.neg = -0.1;"
      "s.int = 42; s.off = false; s.nested = {a: [1, 'two', {b: [[]]}, null], e: {}};"
      "s.list = ['x', 2, true]; s.gone = undefined;"
      "s.nan = NaN; s['日本'] = '語';";
  MakeCard("round", fill).reset();  // destruction saves
  const std::string text = ReadText(dir_.path() / "storage" / "round.json");
  ASSERT_FALSE(text.empty());
  // Line breaks inside keys and strings are written as escapes, so the whole file is one line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // A key whose value is undefined is left out, as JSON.stringify does.
  EXPECT_EQ(text.find("gone"), std::string::npos);
  // No temporary file may be left beside the finished one after a save.
  EXPECT_FALSE(fs::exists(dir_.path() / "storage" / "round.json.tmp"));

  // Read back by a new card of the same name: every value as it was.
  auto card = MakeCard("round");
  auto& env = card->environment();
  Eval(env, "var s = Card.storage;");
  // Values that are hard to print are compared inside the script with ===, so the row expects
  // "true" and no digit or escape can be lost on the way to C++. NaN comes back as null because
  // JSON has no NaN. The script set fourteen keys, and thirteen return because the undefined one
  // was not written.
  const std::pair<const char*, const char*> rows[] = {
      {"s['plain']", "text"},
      {"s['q\"uo\\\\te'] === 'say \"hi\"\\\\ \\n\\r\\t\\b\\f\\u0001\\u001f\\u007f end'", "true"},
      {"s['key\\nwith\\u0002control']", "true"},
      {"s.big === 12345678901234567890", "true"},
      {"s.third === 1/3", "true"},
      {"s.tiny === 5e-324", "true"},
      {"s.neg === -0.1", "true"},
      {"s.int", "42"},
      {"s.off === false", "true"},
      {"s.nan === null", "true"},
      {"s['日本']", "語"},
      {"JSON.stringify(s.nested)", "{\"a\":[1,\"two\",{\"b\":[[]]},null],\"e\":{}}"},
      {"Array.isArray(s.list) && s.list.join()", "x,2,true"},
      {"Object.keys(s).length", "13"},
  };
  for (const auto& [expression, expected] : rows) {
    EXPECT_EQ(Eval(env, expression), expected) << expression;
  }
}

// Covers the exact text of a file, values that cannot be stored, and the difference between
// storage that was not touched and storage that was emptied.
TEST_F(CardTest, StorageEntriesAndLimit) {
  MakeCard("two", "Card.storage = {n: 1.5, o: {}, s: 'x'};").reset();
  // Entries at the top level have a space after the colon and none after the comma. Other tests
  // compare whole files too, so a change to this layout breaks them as well.
  EXPECT_EQ(ReadText(dir_.path() / "storage" / "two.json"), "{\"n\": 1.5,\"o\": {},\"s\": \"x\"}");

  // What cannot be kept is said once and the file keeps its last good
  // text: nothing already stored is lost.
  const std::pair<const char*, const char*> rows[] = {
      {"Card.storage.f = {g: function () {}};", "a function at Card.storage.f.g"},
      {"var a = [1]; a.push(a); Card.storage.a = a;", "a cycle at Card.storage.a[1]"},
      {"Card.storage.big = 'x'.repeat(600);", "bytes, over max_local_storage_size (512)"},
      {"Card.storage.s = Symbol('s');", "a value JSON cannot hold (symbol) at Card.storage.s"},
  };
  // The limit is set on the class and holds for every card, so it is put back after the loop. At
  // 512 bytes the 600 characters of the third row are too many, while {"n": 1} fits.
  Card::SetStorageLimit(512);
  for (const auto& [script, problem] : rows) {
    auto card = MakeCard("kept", "Card.storage = {n: 1};");
    // Puts a good text on disk before the script spoils the storage; this is the text that must
    // still be there at the end.
    card->SaveStorage();
    Eval(card->environment(), script);
    testing::internal::CaptureStdout();
    // Three saves fail in a row, these two and the one in the card's destruction, and the capture
    // spans all three. The problem must still be logged once.
    card->SaveStorage();
    card->SaveStorage();
    card.reset();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadText(dir_.path() / "storage" / "kept.json"), "{\"n\": 1}") << script;
    EXPECT_NE(log.find(std::string("Storage of card \"kept\" not saved: ")), std::string::npos)
        << log;
    EXPECT_NE(log.find(problem), std::string::npos) << script << "\n" << log;
    // Searches again from just behind the first match; finding nothing proves that the message was
    // logged once.
    EXPECT_EQ(log.find("not saved", log.find("not saved") + 1), std::string::npos) << log;
  }
  Card::SetStorageLimit(512000);

  // An untouched card writes nothing; emptying a loaded storage is kept.
  MakeCard("untouched").reset();
  EXPECT_FALSE(fs::exists(dir_.path() / "storage" / "untouched.json"));
  // The file two.json still holds the three values from the start of the test. This card loads
  // them and then replaces them with an empty object, which is a change and has to be written.
  MakeCard("two", "Card.storage = {};").reset();
  EXPECT_EQ(ReadText(dir_.path() / "storage" / "two.json"), "{}");
}

// Reading the storage runs the script's getters and proxies, and a value
// shared many times over would make text far beyond the heap: each is
// stopped while it is read (the time limit, the size limit), logged once,
// the file keeps its last text and the card runs on.
TEST_F(CardTest, StorageThatNeverEndsOrGrowsWithoutEndIsStoppedWhileItIsRead) {
  constexpr char kTimedOut[] = "reading it ran past the time limit; not tried again";
  // The first four rows hang in a getter, in a proxy's key list, in a proxy's read and in
  // toString. The last two are finite but huge: ten references to an object of 1000 keys with 1000
  // characters each make about 10 MB of text. Their message says "more than" because reading stops
  // at the limit, before the full size is known.
  const std::pair<const char*, const char*> rows[] = {
      {"Object.defineProperty(Card.storage, 'spin',"
       " {enumerable: true, get: function () { for (;;) {} }});",
       kTimedOut},
      {"Card.storage = new Proxy({}, {ownKeys: function () { for (;;) {} }});", kTimedOut},
      {"Card.storage = new Proxy({a: 1}, {get: function () { for (;;) {} }});", kTimedOut},
      {"var s = new String('x'); s.toString = function () { for (;;) {} }; Card.storage.s = s;",
       kTimedOut},
      // 10 GB of text from 1 MB of heap.
      {"var big = 'x'.repeat(1 << 20); var list = [];"
       " for (var i = 0; i < 10000; ++i) list.push(big); Card.storage.list = list;",
       "more than 512000 bytes, over max_local_storage_size (512000)"},
      {"var one = {}; var s = 'y'.repeat(1000); for (var i = 0; i < 1000; ++i) one['k' + i] = s;"
       " Card.storage.a = [one, one, one, one, one, one, one, one, one, one];",
       "more than 512000 bytes, over max_local_storage_size (512000)"},
  };
  // Shortened because four of the rows run into it. It applies to all environments, so the usual
  // value is set again after the loop.
  ScriptEnvironment::SetTimeLimit(std::chrono::milliseconds(200));
  Card::SetStorageLimit(512000);
  for (const auto& [script, problem] : rows) {
    SCOPED_TRACE(script);
    auto card = MakeCard("kept", "Card.storage = {n: 1};");
    card->SaveStorage();
    // Ends with a plain value: the test itself must not read the proxy.
    EXPECT_EQ(Eval(card->environment(), std::string(script) + " 0"), "0");
    testing::internal::CaptureStdout();
    card->SaveStorage();
    card->SaveStorage();
    // The storage was to be saved twice by now, but after the first overrun it is not read again.
    // The card is therefore not stopped, as a card is whose handlers overrun twice.
    EXPECT_FALSE(card->environment().stopped());
    EXPECT_EQ(Eval(card->environment(), "1 + 1"), "2");
    // Destroyed while output is still captured, so a second message from the last save would be
    // counted below.
    card.reset();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadText(dir_.path() / "storage" / "kept.json"), "{\"n\": 1}");
    EXPECT_NE(log.find(std::string("Storage of card \"kept\" not saved: ") + problem),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("not saved", log.find("not saved") + 1), std::string::npos) << log;
  }
  ScriptEnvironment::SetTimeLimit(std::chrono::milliseconds(ScriptEnvironment::kTimeLimitMilliseconds));
}

// The reader has to accept more than the writer produces now. A raw tab inside a string is not
// valid JSON, yet it must load as a tab; JSON.stringify then shows it as an escape.
TEST_F(CardTest, OlderStorageFilesStillRead) {
  // As the first writer made them: keys raw, a tab raw inside a string,
  // six significant digits.
  fs::create_directories(dir_.path() / "storage");
  std::ofstream(dir_.path() / "storage" / "old.json", std::ios::binary)
      << "{\"score\": 12.3457,\"name\": \"a\\\"b\\nc\td\",\"on\": true}";
  // Breaks off after a key. The card still gets made and, since its script does not touch the
  // storage, must leave these bytes alone for whoever wants to rescue them.
  std::ofstream(dir_.path() / "storage" / "broken.json") << "{\"unfinished\": ";
  auto old = MakeCard("old");
  EXPECT_EQ(Eval(old->environment(), "JSON.stringify(Card.storage)"),
            "{\"score\":12.3457,\"name\":\"a\\\"b\\nc\\td\",\"on\":true}");
  // An unreadable file is not overwritten by a card that never touched it.
  MakeCard("broken").reset();
  EXPECT_EQ(ReadText(dir_.path() / "storage" / "broken.json"), "{\"unfinished\": ");
}

// The rows run in order in one environment and build on each other: f is defined in the
// Player.onLogin row and used in the next one, and InputBox.message keeps what an earlier row gave
// it. Moving a row can change the result of those after it.
TEST_F(CardTest, ApiTable) {
  auto account = std::make_shared<AccountManager>(accessor_);
  accessor_->set_account_manager(account);
  RawInput raw;
  raw.mouse_x = 30;
  raw.mouse_y = 70;
  // The input state is global to the process, so the last line of the test puts an empty one back
  // for the tests that follow.
  InputState::Global().Apply(raw);
  kit::SetGraphMode(1024, 768, 32, 60);
  auto card = MakeCard("api");
  auto& env = card->environment();
  struct Row {
    const char* expression;
    const char* expected;
  };
  // Near the end, the receiver rows show what "this" may be. A plain object, an object derived
  // from InputBox or a bare call is refused, but one published object may stand in for another:
  // the message setter called on Network still changes InputBox, and Account.id works on Screen.
  const Row rows[] = {
      {"global === this", "true"},
      {"global = 5; global === this", "true"},
      {"Network.online()", "online"},
      {"typeof Network._sendJSONAll('{}')", "undefined"},
      {"typeof Network._sendJSONAll()", "undefined"},
      {"Account.id()", "0"},
      {"Screen.width() + 'x' + Screen.height()", "1024x768"},
      {"Screen.mouse_x() + ',' + Screen.mouse_y()", "30,70"},
      {"typeof Screen.player_focus()", "undefined"},
      {"typeof FunctionKey.F3 + typeof FunctionKey.F12", "undefinedundefined"},
      {"UI.DOCKING_LEFT | UI.DOCKING_RIGHT", "6"},
      {"[UI.DOCKING_TOP, UI.DOCKING_LEFT, UI.DOCKING_RIGHT, UI.DOCKING_BOTTOM].join()", "1,2,4,8"},
      // Handlers: functions are stored, anything else is ignored.
      {"typeof Player.onLogin", "undefined"},
      {"var f = function() {}; Player.onLogin = f; Player.onLogin = null;"
       " Player.onLogin = 3; Player.onLogin === f",
       "true"},
      {"Network._onReceiveJSON = f; InputBox.onEnter = f; Player.onLogout = f;"
       " [Network._onReceiveJSON, InputBox.onEnter, Player.onLogout].every(function (g) {"
       " return g === f; })",
       "true"},
      {"InputBox.enable", "true"},
      {"InputBox.enable = 0; InputBox.enable", "false"},
      {"InputBox.enable = 'yes'; InputBox.enable", "true"},
      {"JSON.stringify(InputBox.message)", "\"\""},
      {"InputBox.message = 12; InputBox.message", "12"},
      // The board: an object, or none for what is not one.
      {"Card.board = {a: 1}; Card.board.a", "1"},
      {"Card.board = null; typeof Card.board", "undefined"},
      {"Card.board = 5; typeof Card.board", "object"},
      // Too few arguments and wrong types do nothing.
      {"typeof Account.updateName(42)", "undefined"},
      {"Account.updateTrip(''); typeof Account.updateTrip()", "undefined"},
      // Receivers other than the objects they were published on.
      {"Network.online.call({})", "error: TypeError: Illegal invocation"},
      {"Object.getOwnPropertyDescriptor(Card, 'board').get.call({})",
       "error: TypeError: Illegal invocation"},
      {"Object.getOwnPropertyDescriptor(InputBox, 'message').set.call(Network, 'x');"
       " InputBox.message",
       "x"},
      {"Object.getOwnPropertyDescriptor(InputBox, 'enable').set.call(Object.create(InputBox), 1)",
       "error: TypeError: Illegal invocation"},
      {"var online = Network.online; online()", "error: TypeError: Illegal invocation"},
      {"Account.id.call(Screen)", "0"},
  };
  for (const Row& row : rows) EXPECT_EQ(Eval(env, row.expression), row.expected) << row.expression;

  // A number is not taken as a name, so "bob" stays. The empty string below is a string like any
  // other and does replace it. The trailing 1 gives Eval a plain value to return.
  EXPECT_EQ(Eval(env, "Account.updateName('bob'); Account.updateName(7); 1"), "1");
  EXPECT_EQ(account->GetName(), "bob");
  EXPECT_EQ(Eval(env, "Account.updateName(''); 1"), "1");
  EXPECT_EQ(account->GetName(), "");
  InputState::Global().Apply(RawInput());
}

// One card overruns in a message handler and one in a timer, since both ways into a script count
// towards the two overruns that stop it. The third card shows that the rest are not held back.
TEST_F(CardTest, ACardPastTheTimeLimitTwiceIsStoppedAndTheOthersGoOn) {
  ScriptEnvironment::SetTimeLimit(std::chrono::milliseconds(200));
  auto manager = std::make_shared<CardManager>(accessor_, "cards", LibraryDir());
  manager->AddCard(MakeCard("loop", "var calls = 0; Network._onReceiveJSON = function () {"
                                    " ++calls; for (;;) {} };"));
  manager->AddCard(MakeCard("ticker", "var ticks = 0; Script.setInterval(function () {"
                                      " ++ticks; for (;;) {} }, 1);"));
  manager->AddCard(MakeCard("fine", "var got = 0; Network._onReceiveJSON = function () {"
                                    " ++got; };"));
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  for (const CardPtr& card : manager->cards()) {
    card->environment().set_error_listener([&](const std::string& line) {
      // Timer scripts report their errors from another thread while the test's own thread delivers
      // messages, so both go through this lock.
      std::lock_guard<std::mutex> lock(lines_mutex);
      lines.push_back(line);
    });
  }
  // Four messages, of which the looping card takes two: each runs into the limit, and after the
  // second the card is stopped and skipped. Its count stays at 2 while the last card's reaches 4.
  for (int i = 0; i < 4; ++i) manager->OnReceiveJSON("{}", "{}");
  ScriptEnvironment& ticker = manager->cards()[1]->environment();
  // Nothing here drives the timer, so the test can only wait for it: at most 2000 pauses of 5
  // milliseconds, about ten seconds, and less once the card has been stopped.
  for (int i = 0; i < 2000 && !ticker.stopped(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Must come after the wait, or the ticker's overruns would be timed by the longer usual limit.
  ScriptEnvironment::SetTimeLimit(std::chrono::milliseconds(ScriptEnvironment::kTimeLimitMilliseconds));
  EXPECT_TRUE(manager->cards()[0]->environment().stopped());
  EXPECT_TRUE(ticker.stopped());
  EXPECT_FALSE(manager->cards()[2]->environment().stopped());
  EXPECT_EQ(Eval(manager->cards()[0]->environment(), "calls"), "2");
  EXPECT_EQ(Eval(ticker, "ticks"), "2");
  EXPECT_EQ(Eval(manager->cards()[2]->environment(), "got"), "4");
  std::lock_guard<std::mutex> lock(lines_mutex);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Card \"loop\" stopped: it ran past the time limit twice"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Card \"ticker\" stopped: it ran past the time limit twice"), 1);
}

TEST_F(CardTest, EventsReachEveryCardThatSetAHandler) {
  auto manager = std::make_shared<CardManager>(accessor_, "cards", LibraryDir());
  // Each call leaves one entry: the types of both arguments, the arguments themselves and whether
  // "this" is the global object, joined by "|". An argument that was parsed or evaluated on the
  // way would show up as another type or text.
  const std::string record =
      "var got = []; Network._onReceiveJSON = function (info, text) {"
      "  got.push([typeof info, typeof text, info, text, this === global].join('|')); };";
  // A card that loops (once) and one that throws come first: the cards
  // after them still get every message.
  manager->AddCard(MakeCard("loop", "var n = 0; Network._onReceiveJSON = function () {"
                                    " if (n++ == 0) for (;;) {} };"));
  manager->AddCard(MakeCard("throw", "Network._onReceiveJSON = function () { throw 1; };"));
  manager->AddCard(MakeCard("a", record));
  manager->AddCard(MakeCard("b", "var got = [];"));  // no handler
  // Assigning null does not remove a handler, so this card must record the same messages as card
  // "a".
  manager->AddCard(MakeCard("c", record + "Network._onReceiveJSON = null;"));

  // Texts that look like code arrive as strings and are not run.
  const std::string info = "{\"id\":\"3\",\"time\":\"2026-01-02T03:04:05\"}";
  testing::internal::CaptureStdout();
  manager->OnReceiveJSON(info, "Script.print('evaluated')");
  manager->OnReceiveJSON(info, "{\"n\": 2}");
  // Nothing evaluated; the failing handlers are logged with card and line.
  EXPECT_EQ(qln::test::WithoutLogTimes(testing::internal::GetCapturedStdout()),
            "ERROR: Error in card \"loop\": Execution limit exceeded.\n"
            "ERROR: Error in card \"throw\" at test:1: 1\n"
            "ERROR: Error in card \"throw\" at test:1: 1\n");
  // join() puts a comma between the two entries, hence the comma after the first "true".
  const std::string expected = "string|string|" + info + "|Script.print('evaluated')|true," +
                               "string|string|" + info + "|{\"n\": 2}|true";
  const auto& cards = manager->cards();
  EXPECT_EQ(Eval(cards[0]->environment(), "n"), "2");
  EXPECT_EQ(Eval(cards[2]->environment(), "got.join()"), expected);
  EXPECT_EQ(Eval(cards[3]->environment(), "got.length"), "0");
  EXPECT_EQ(Eval(cards[4]->environment(), "got.join()"), expected);

  // Enter: the handler of that card only, and whether it takes input.
  CardPtr enter = MakeCard("enter", "var typed = []; InputBox.onEnter = function (t) {"
                                    " typed.push(t); throw new Error('ignored'); };");
  EXPECT_TRUE(enter->AcceptsInput());
  enter->OnEnter("hello \"you\"");
  // An empty line is passed to the handler too. It arrives although the handler threw on the first
  // line, so a failed call does not take the handler away.
  enter->OnEnter("");
  EXPECT_EQ(Eval(enter->environment(), "JSON.stringify(typed)"), "[\"hello \\\"you\\\"\",\"\"]");
  Eval(enter->environment(), "InputBox.enable = false");
  EXPECT_FALSE(enter->AcceptsInput());
  // Without an onEnter handler a card takes no input, even though InputBox.enable is true by
  // default.
  EXPECT_FALSE(MakeCard("silent")->AcceptsInput());
}

// Destroying a card calls Card.onClose first and then saves, so what the handler stores as its
// last act still reaches the file.
TEST_F(CardTest, CloseHandlerRunsBeforeTheStorageIsSaved) {
  MakeCard("closing", "Card.onClose = function () { Card.storage = {closed: 'yes'}; };").reset();
  EXPECT_EQ(ReadText(dir_.path() / "storage" / "closing.json"), "{\"closed\": \"yes\"}");
  // A close handler that never ends is stopped.
  MakeCard("stuck", "Card.storage.a = 1; Card.onClose = function () { for (;;) {} };").reset();
  // The handler was cut off at the time limit, but the save after it still takes place.
  EXPECT_EQ(ReadText(dir_.path() / "storage" / "stuck.json"), "{\"a\": 1}");
}

// Update() has to notice a change by itself: the timer sets a property inside the storage object,
// and no setter of Card is called that could announce it.
TEST_F(CardTest, ChangedStorageIsWrittenWhileTheCardRunsAndUnchangedStorageIsNot) {
  auto manager = std::make_shared<CardManager>(accessor_, "cards", LibraryDir());
  // Changed in place by a timer, between frames, without the setter.
  auto card = MakeCard("running", "Script.setTimeout(function () { Card.storage.count = 3; }, 0);");
  manager->AddCard(card);
  const auto file = dir_.path() / "storage" / "running.json";
  // Frame after frame; the deadline only guards against a hang.
  auto written = [&](const std::string& text) {
    // Update() runs before each look at the file because that is where a running card's storage
    // gets saved. While the file is missing, ReadText gives an empty string and the wait goes on.
    return script_test::WaitFor([&] {
      manager->Update();
      return ReadText(file) == text;
    }, std::chrono::seconds(30));
  };
  EXPECT_TRUE(written("{\"count\": 3}")) << ReadText(file);
  EXPECT_FALSE(fs::exists(dir_.path() / "storage" / "running.json.tmp"));

  // What the file holds already is not written again.
  fs::remove(file);
  card->SaveStorage();
  EXPECT_FALSE(fs::exists(file));

  // Card.set stores under a key of Card.storage, so it changes the same count that the timer set.
  Eval(card->environment(), "Card.set('count', 4);");
  EXPECT_TRUE(written("{\"count\": 4}")) << ReadText(file);
}

// The second input overruns the time limit and the third still works, so one endless line does not
// cost the user the console.
TEST_F(CardTest, ConsoleInputIsCompiledAndTimeLimited) {
  auto card = MakeCard("iqln");
  std::string result, error;
  auto capture = [&](v8::Local<v8::Value> value, const std::string& message) {
    error = message;
    // Converting a value that is missing or cannot become a string leaves a null pointer in text,
    // so it is checked before it is assigned to a std::string.
    v8::String::Utf8Value text(card->environment().isolate(), value);
    result = *text ? *text : "";
  };
  // The first line defines a function and the second calls it without parentheses. Neither is
  // JavaScript, so 49 shows that the input was compiled before it was run.
  card->EvaluateInput("square = (x) -> x * x\nsquare 7", "qln", capture);
  EXPECT_EQ(result, "49");
  card->EvaluateInput("while (true) {}", "qln", capture);
  EXPECT_EQ(error, "Execution limit exceeded.");
  card->EvaluateInput("1 + 1", "qln", capture);
  // Both strings are joined so that one comparison checks the value and also that the error of the
  // previous input was cleared.
  EXPECT_EQ(result + error, "2");
}

// In a snapshot, 1 means that a key went down in this frame and 2 that it is still held; handlers
// answer to 1. The printed lines give the order: the card added last is asked first.
TEST_F(CardTest, FunctionKeysFireOncePerPressFromTheLastCardToTheFirst) {
  auto manager = std::make_shared<CardManager>(accessor_, "cards", LibraryDir());
  for (const char* name : {"first", "second", "third"}) {
    manager->AddCard(MakeCard(name, std::string("FunctionKey.F5 = function () {"
                                                " Script.print('") +
                                        name + " F5 ' + (this === global)); };"
                                               "FunctionKey.F12 = function () {"
                                               " Script.print('" + name + " F12'); };"
                                               "FunctionKey.F1 = 'not a function';"));
  }
  // Added last and so asked first; having no handlers, it must not keep the key from the cards
  // before it.
  manager->AddCard(MakeCard("none"));
  InputSnapshot input;
  testing::internal::CaptureStdout();
  input.keys[kit::kKeyF1 + 4] = 1;  // F5 goes down
  // F1 was given a string instead of a function. The press must pass without a call or an error,
  // which the exact output below confirms.
  input.keys[kit::kKeyF1] = 1;
  manager->ProcessInput(&input);
  input.keys[kit::kKeyF1 + 4] = 2;  // held: no second call
  input.keys[kit::kKeyF12] = 1;
  manager->ProcessInput(&input);
  EXPECT_EQ(qln::test::WithoutLogTimes(testing::internal::GetCapturedStdout()),
            "third F5 true\nsecond F5 true\nfirst F5 true\nthird F12\nsecond F12\nfirst F12\n");
}

}  // namespace

namespace {

// A card's catalogue made as a card author would: msgfmt from a po file.
void WriteCatalogue(const fs::path& card, const std::string& po) {
  // The gettext layout: language, LC_MESSAGES, then one file per domain, here "card".
  const fs::path folder = card / "locale" / "ja" / "LC_MESSAGES";
  fs::create_directories(folder);
  // The entry with the empty msgid is the catalogue's header; it declares UTF-8 for the
  // translations that follow. The file is closed at the end of the statement, before msgfmt reads
  // it.
  std::ofstream(card / "ja.po")
      << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n" << po;
  const std::string command = "msgfmt -o '" + (folder / "card.mo").string() + "' '" +
                              (card / "ja.po").string() + "'";
  // Needs msgfmt on the machine. A failed ASSERT leaves this helper but not the test that called
  // it, which then fails on its translations.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace

// Two cards are loaded, and only "greet" has a catalogue. The same cards are asked in both
// languages, so the language in force at the call decides, not the one at load time.
TEST_F(CardTest, TranslateTakesTheCardsOwnCatalogueInTheClientsLanguage) {
  WriteCatalogue(dir_.path() / "cards" / "greet",
                 "msgid \"{name} logged in\"\nmsgstr \"{name} \xE3\x81\x95\xE3\x82\x93\"\n\n"
                 "msgid \"Hello\"\nmsgstr \"\xE3\x81\x93\xE3\x82\x93\"\n");
  WriteCard("greet", Metadata(R"({"name": "greet"})"));
  WriteCard("other", Metadata(R"({"name": "other"})"));
  const auto manager = LoadAll();
  Card* greet = const_cast<Card*>(Find(*manager, "greet"));
  Card* other = const_cast<Card*>(Find(*manager, "other"));
  ASSERT_TRUE(greet && other);
  struct Row {
    const char* language;
    Card* card;
    const char* expression;
    const char* expected;
  } rows[] = {
      {"ja", greet, "Card.translate('Hello')", "\xE3\x81\x93\xE3\x82\x93"},
      {"ja", greet, "Card.translate('{name} logged in', {name: 'Bob'})",
       "Bob \xE3\x81\x95\xE3\x82\x93"},
      // A value is not read again as a key; an unknown key stays.
      {"ja", greet, "Card.translate('{name} logged in', {name: '{name}'})",
       "{name} \xE3\x81\x95\xE3\x82\x93"},
      {"ja", greet, "Card.translate('{who} and {name}', {name: 1})", "{who} and 1"},
      {"ja", greet, "Card.translate('Not in it')", "Not in it"},
      {"ja", greet, "typeof Card.translate(5)", "undefined"},
      // Another card's catalogue is not this one's.
      {"ja", other, "Card.translate('Hello')", "Hello"},
      {"en", greet, "Card.translate('Hello')", "Hello"},
      {"en", greet, "Card.translate('{name} logged in', {name: 'Bob'})", "Bob logged in"},
  };
  for (const Row& row : rows) {
    // Set again for every row, so a row does not depend on the one before it. A key without a
    // translation, or a language without a catalogue, gives the key back with its placeholders
    // still filled in.
    UseLanguage(row.language, "resources/locale");
    EXPECT_EQ(Eval(row.card->environment(), row.expression), row.expected)
        << row.language << ": " << row.expression;
  }
}
