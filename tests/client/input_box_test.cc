/*
 * Drives a real InputBox frame by frame and checks its layout, focus, tabs, dragging and script
 * console. Mouse state goes through the global InputState, while keys are put on one frame's
 * snapshot; the box then processes that snapshot and the tests look at what it left in it. The
 * first group of tests answers the box with recording cards, the second loads JavaScript cards
 * from a temporary folder through a CardManager. In both, the text field sits on a FakeTextInput
 * which the box owns and the test reads through a raw pointer. State carries over from step to
 * step, so the order within a test matters.
 */
#include "client/ui/input_box.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/cards/card_manager.h"
#include "client/cards/chat_cards.h"
#include "network/text.h"
#include "tests/client/fake_text_input.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Two cards with tabs unless told otherwise; records what reaches them.
class FakeCards : public InputBox::Cards {
 public:
  // Each callback keeps its own copy of the label but only a pointer to this object, so the cards
  // must outlive the tabs made from them.
  std::vector<InputBox::TabCard> TabCards() override {
    std::vector<InputBox::TabCard> tabs;
    for (const std::wstring& label : labels) {
      tabs.push_back({label, [this, label](const std::string& text) {
                        entered.push_back(WideToUtf8(label) + ":" + text);
                      }});
    }
    return tabs;
  }
  // The fixed answer lets a test tell console output from text sent to a tab; the "console:"
  // prefix does the same in `entered`.
  std::wstring RunConsole(const std::string& text) override {
    entered.push_back("console:" + text);
    return L"=> ran";
  }

  std::vector<std::wstring> labels{L"chat", L"memo"};
  std::vector<std::string> entered;
};

// Holds one box at a time. `fake_` points into the current box, so it has to be replaced whenever
// `box_` is.
class InputBoxTest : public ::testing::Test {
 protected:
  // `focused`: Enter has given the box the keys, as a user who chats does.
  void Make(int width = 800, int height = 600, bool focused = true) {
    auto backend = std::make_unique<FakeTextInput>();
    // Taken before the move below: afterwards the unique_ptr is empty and the field owns the
    // backend.
    fake_ = backend.get();
    box_ = std::make_unique<InputBox>(cards_, width, height,
                                      std::make_unique<InputField>(std::move(backend)));
    box_->Init();
    // InputState is global and outlives a test, so a button held at the end of an earlier one
    // would otherwise count as held here.
    MoveMouse(0, 0, false);
    if (focused) Enter();
  }
  void SetUp() override {
    Make();
    Frame();  // the field's first layout gives the box its height
  }

  void MoveMouse(int x, int y, bool left) {
    RawInput raw;
    raw.mouse_x = x;
    raw.mouse_y = y;
    raw.mouse_buttons = left ? 1 : 0;
    // Only the global state changes here; the box sees the new position and button at the next
    // Frame().
    InputState::Global().Apply(raw);
  }

  // One frame with the given keys held for the given counts.
  InputSnapshot Frame(std::initializer_list<std::pair<int, int>> keys = {}) {
    // The mouse comes from the global state, but the keys are set on this copy alone, so they last
    // a single frame. The copy is returned after the box has worked on it, which shows what it
    // swallowed.
    InputSnapshot input = InputState::Global().Snapshot();
    for (const auto& [code, count] : keys) input.keys[code] = count;
    box_->ProcessInput(&input);
    return input;
  }

  // Enter as the kit reports it: the handle of the focused field ends input.
  void Enter() {
    // Without the focus no field can end its input, and the box has just the key count to go by.
    if (fake_->focused) fake_->ended = true;
    Frame({{kit::kKeyEnter, 1}});
  }
  void Type(const std::wstring& text) {
    // Text typed without the focus is lost, as it would be for a user, so a test has to bring the
    // box in first.
    if (!fake_->focused) return;
    fake_->text += text;
    fake_->cursor = static_cast<int>(fake_->text.size());
    Frame();
  }
  // Press, hold until the next frame and release, at one point.
  void Click(int x, int y) {
    MoveMouse(x, y, true);
    Frame();
    MoveMouse(x, y, false);
    Frame();
  }
  // Leaves the button down, which starts a drag; end it with MoveMouse(x, y, false) and a Frame().
  InputSnapshot Press(int x, int y) {
    MoveMouse(x, y, true);
    return Frame();
  }

  // Shared with the box, so a test can change the labels or read what was entered while the box is
  // in use.
  std::shared_ptr<FakeCards> cards_ = std::make_shared<FakeCards>();
  FakeTextInput* fake_ = nullptr;
  std::unique_ptr<InputBox> box_;
};

TEST_F(InputBoxTest, StartsCentredAboveTheBottomWithoutTheFocus) {
  // The expected widths fit two fifths of the screen, rounded down, and at most 600: 1024 gives
  // 409, while 1920 would give 768 and is held at 600.
  struct Case {
    int screen_width, screen_height, width;
  } cases[] = {{1024, 768, 409}, {800, 600, 320}, {1920, 1080, 600}};
  for (const auto& c : cases) {
    Make(c.screen_width, c.screen_height, false);
    const InputBox::Rect& r = box_->rect();
    EXPECT_EQ(r.width, c.width);
    EXPECT_EQ(r.x, (c.screen_width - c.width) / 2);
    EXPECT_EQ(r.height, 19 + 52);
    // The bottom edge stays 16 pixels above the screen's: at 768 high, a box of 71 starts at y
    // 681.
    EXPECT_EQ(r.y + r.height, c.screen_height - 16);
    // The world begins walking; the box says how to chat.
    EXPECT_FALSE(box_->field().active());
    EXPECT_FALSE(fake_->ime_on);
    EXPECT_EQ(box_->hint(), L"Enter to chat");
    EXPECT_EQ(box_->field().x(), r.x + 8);
    EXPECT_EQ(box_->field().y(), r.y + 36);
    // 8 pixels are kept free on both sides, so a box of 409 has a field of 393.
    EXPECT_EQ(box_->field().width(), r.width - 16);
    // The field's first layout makes it taller; the box grows upwards.
    Frame();
    EXPECT_GT(box_->rect().height, 19 + 52);
    EXPECT_EQ(box_->rect().y + box_->rect().height, c.screen_height - 16);
  }
}

TEST_F(InputBoxTest, FocusRules) {
  Make(800, 600, false);
  Frame();
  // Read after the first frame, because the layout changes the height and the click steps below
  // aim by this rectangle.
  const InputBox::Rect r = box_->rect();
  struct Step {
    const char* what;
    std::function<void()> act;
    bool active;
    std::vector<std::string> entered;
  } steps[] = {
      {"Enter comes in", [&] { Enter(); }, true, {}},
      {"Escape leaves", [&] { Frame({{kit::kKeyEscape, 1}}); }, false, {}},
      {"Enter comes back", [&] { Enter(); }, true, {}},
      {"Enter on empty text leaves", [&] { Enter(); }, false, {}},
      {"Enter comes back, sending nothing", [&] { Enter(); }, true, {}},
      {"Enter sends the text and stays", [&] { Type(L"hi"); Enter(); }, true, {"chat:hi"}},
      {"Shift+Enter on empty text stays",
       [&] { Frame({{kit::kKeyLeftShift, 1}, {kit::kKeyEnter, 1}}); }, true, {"chat:hi"}},
      {"a click outside leaves", [&] { Click(r.x - 5, r.y + 10); }, false, {"chat:hi"}},
      {"a click inside comes back", [&] { Click(r.x + 50, r.y + 50); }, true, {"chat:hi"}},
      {"Escape again", [&] { Frame({{kit::kKeyEscape, 1}}); }, false, {"chat:hi"}},
      {"V alone does nothing", [&] { Frame({{kit::kKeyV, 1}}); }, false, {"chat:hi"}},
      {"Ctrl+V comes back",
       [&] { Frame({{kit::kKeyRightCtrl, 3}, {kit::kKeyV, 1}}); }, true, {"chat:hi"}},
  };
  // Each step starts from the state the one before it left, and `entered` accumulates. Reordering
  // the steps changes what they test.
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(box_->field().active(), step.active) << step.what;
    // The input method follows the focus, so it is off while the user walks.
    EXPECT_EQ(fake_->ime_on, step.active) << step.what;
    EXPECT_EQ(box_->hint(), step.active ? L"Esc to walk" : L"Enter to chat") << step.what;
    EXPECT_EQ(cards_->entered, step.entered) << step.what;
  }
}

TEST_F(InputBoxTest, TabsAreLaidOutInARowAndKeepTheirText) {
  const InputBox::Rect r = box_->rect();
  ASSERT_EQ(box_->tabs().size(), 2u);
  const InputBox::Rect& chat = box_->tabs()[0].rect;
  const InputBox::Rect& memo = box_->tabs()[1].rect;
  EXPECT_EQ(chat.x, r.x + 21);
  EXPECT_EQ(chat.y, r.y - 3);
  // Four characters of 10 pixels plus 18 of padding make 58. The next tab overlaps this one by 3,
  // so it starts 55 further right.
  EXPECT_EQ(chat.width, 40 + 18);
  EXPECT_EQ(chat.height, 35);
  EXPECT_EQ(memo.x, chat.x + chat.width - 3);
  const InputBox::Rect& script = box_->script_tab_rect();
  // With a width of 34 the script tab ends 21 pixels before the box's right edge, the same margin
  // the first tab has on the left.
  EXPECT_EQ(script.x, r.x + r.width - 55);
  EXPECT_EQ(script.width, 34);
  EXPECT_EQ(box_->current_tab(), 0);

  Type(L"hello");
  Click(memo.x + 30, memo.y + 10);
  EXPECT_EQ(box_->current_tab(), 1);
  // The text typed in the first tab is put aside, not sent; it comes back when that tab is clicked
  // again below.
  EXPECT_EQ(fake_->text, L"");
  Type(L"note");
  Click(script.x + 10, script.y + 10);
  EXPECT_EQ(box_->current_tab(), InputBox::kScriptTab);
  EXPECT_EQ(fake_->text, L"");
  Type(L"1 + 1");
  Enter();
  EXPECT_EQ(cards_->entered, (std::vector<std::string>{"console:1 + 1"}));
  EXPECT_EQ(box_->script_prompt(), L"=> ran");
  // The answer is also the field's message while the script tab is current; a card's tab shows one
  // empty line instead.
  EXPECT_EQ(box_->field().message_lines(), (std::vector<std::wstring>{L"=> ran"}));

  Click(chat.x + 10, chat.y + 10);
  EXPECT_EQ(fake_->text, L"hello");
  EXPECT_EQ(box_->field().message_lines(), (std::vector<std::wstring>{L""}));
  Click(memo.x + 30, memo.y + 10);
  EXPECT_EQ(fake_->text, L"note");
  Enter();
  EXPECT_EQ(cards_->entered.back(), "memo:note");
}

TEST_F(InputBoxTest, WithoutTabsEnterOnlyEmptiesTheField) {
  // The labels must go before Make(), so that the new box finds no tabs from the start.
  cards_->labels.clear();
  Make();
  EXPECT_TRUE(box_->tabs().empty());
  Type(L"nobody");
  Enter();
  EXPECT_EQ(fake_->text, L"");
  // Enter on text keeps the focus even when nobody receives it; only Enter on an empty field
  // leaves.
  EXPECT_TRUE(box_->field().active());
  EXPECT_TRUE(cards_->entered.empty());

  // Nor does a box without cards run console text.
  auto backend = std::make_unique<FakeTextInput>();
  fake_ = backend.get();
  box_ = std::make_unique<InputBox>(nullptr, 800, 600,
                                    std::make_unique<InputField>(std::move(backend)));
  box_->Init();
  box_->SelectTab(InputBox::kScriptTab);
  Type(L"1 + 1");
  Enter();
  // With a null Cards pointer there is nothing to produce an answer, so the prompt stays empty.
  EXPECT_EQ(box_->script_prompt(), L"");
}

TEST_F(InputBoxTest, DraggingMovesAndResizesWithinTheScreen) {
  const InputBox::Rect start = box_->rect();
  // Moving by a point in the box: the box follows, the click is the box's.
  InputSnapshot input = Press(start.x + 100, start.y + 20);
  EXPECT_TRUE(box_->dragging());
  // The box takes the press out of the snapshot, so what handles input after it sees no click.
  EXPECT_EQ(input.left_count, 0);
  EXPECT_FALSE(input.left);
  MoveMouse(start.x + 40, start.y - 200, true);
  Frame();
  // The box keeps its offset from the pointer: from +100 to +40 is 60 to the left, from +20 to
  // -200 is 220 up.
  EXPECT_EQ(box_->rect().x, start.x - 60);
  EXPECT_EQ(box_->rect().y, start.y - 220);
  MoveMouse(-900, -900, true);  // far off the top left: still dragging, still active
  Frame();
  EXPECT_EQ(box_->rect().x, 0);
  EXPECT_EQ(box_->rect().y, 0);
  EXPECT_TRUE(box_->field().active());
  MoveMouse(5000, 5000, true);
  Frame();
  EXPECT_EQ(box_->rect().x, 800 - start.width);
  // Dragging may use the whole screen; the 16 pixels below the box belong to its starting place
  // only.
  EXPECT_EQ(box_->rect().y, 600 - start.height);
  MoveMouse(5000, 5000, false);
  Frame();
  EXPECT_FALSE(box_->dragging());

  // Resizing by the bottom-right corner: at least 200, at most to the right edge.
  box_->set_position(100, 300);
  Frame();
  const InputBox::Rect r = box_->rect();
  Press(r.x + r.width - 5, r.y + r.height - 5);
  MoveMouse(r.x + r.width + 45, r.y, true);
  Frame();
  // The press was 5 pixels inside the edge and the pointer is now 45 outside it, so the width
  // grows by 50 and the left edge stays.
  EXPECT_EQ(box_->rect().width, r.width + 50);
  EXPECT_EQ(box_->rect().x, r.x);
  MoveMouse(0, r.y, true);
  Frame();
  EXPECT_EQ(box_->rect().width, InputBox::kMinWidth);
  MoveMouse(5000, r.y, true);
  Frame();
  // The left edge is at 100, so 700 is the widest the box can get; the field and the script tab
  // follow the new width.
  EXPECT_EQ(box_->rect().width, 800 - r.x);
  EXPECT_EQ(box_->field().width(), 800 - r.x - 16);
  EXPECT_EQ(box_->script_tab_rect().x, 800 - 55);
}

TEST_F(InputBoxTest, IsClampedBackOnScreenEveryFrame) {
  // The position is set far outside the screen, and the next frame's clamping brings it back.
  box_->set_position(-300, 2000);
  Frame();
  EXPECT_EQ(box_->rect().x, 0);
  EXPECT_EQ(box_->rect().y, 600 - box_->rect().height);

  box_->set_position(700, 10);
  Frame();
  EXPECT_EQ(box_->rect().x, 800 - box_->rect().width);

  box_->set_screen_size(150, 60);  // smaller than the box
  Frame();
  // At the minimum width of 200 the box cannot fit into 150. Aligning it to the right edge would
  // give x -50, so the top left corner takes precedence.
  EXPECT_EQ(box_->rect().x, 0);
  EXPECT_EQ(box_->rect().y, 0);
  EXPECT_EQ(box_->rect().width, InputBox::kMinWidth);
}

TEST_F(InputBoxTest, GrowsUpwardsAtTheBottomAndDownwardsElsewhere) {
  const int bottom = box_->rect().y + box_->rect().height;
  Type(L"one");
  // Set on the backend directly, since a line feed cannot come from Enter(), which would send the
  // text.
  fake_->text = L"one\ntwo\nthree";
  Frame();
  // That is 45 + 12 + 15 + 52 = 124, with the bottom edge where it was.
  EXPECT_EQ(box_->rect().height, 3 * 15 + 12 + 15 + 52);  // text lines and one message line
  EXPECT_EQ(box_->rect().y + box_->rect().height, bottom);

  box_->set_position(100, 100);
  fake_->text = L"one";
  Frame();
  EXPECT_EQ(box_->rect().y, 100);
  fake_->text = L"one\ntwo";
  Frame();
  EXPECT_EQ(box_->rect().y, 100);
  EXPECT_EQ(box_->field().y(), 136);
}

TEST_F(InputBoxTest, SwallowsKeysOnlyWhileActive) {
  InputSnapshot input = Frame({{kit::kKeyP, 1}, {kit::kKeyW, 4}, {kit::kKeyTab, 1},
                               {kit::kKeyLeftShift, 2}});
  EXPECT_EQ(input.keys[kit::kKeyP], 0);
  EXPECT_EQ(input.keys[kit::kKeyW], 0);
  // Tab and Shift pass through to the rest of the client even while the box is active; letters do
  // not.
  EXPECT_EQ(input.keys[kit::kKeyTab], 1);
  EXPECT_EQ(input.keys[kit::kKeyLeftShift], 2);

  Frame({{kit::kKeyEscape, 1}});
  input = Frame({{kit::kKeyP, 1}, {kit::kKeyW, 4}});
  EXPECT_EQ(input.keys[kit::kKeyP], 1);
  EXPECT_EQ(input.keys[kit::kKeyW], 4);

  // The frame Enter brings the box back already belongs to it.
  input = Frame({{kit::kKeyEnter, 1}, {kit::kKeyW, 5}});
  EXPECT_TRUE(box_->field().active());
  EXPECT_EQ(input.keys[kit::kKeyW], 0);
}

// The box on real cards loaded from a card folder, with the console card.
class InputBoxOnCardsTest : public InputBoxTest {
 protected:
  // Empty on purpose: the card files have to exist before the manager loads them, so a test writes
  // them and then calls LoadCardsAndBox().
  void SetUp() override {}
  // The cards go (and save) while their folder is still the working one.
  void TearDown() override {
    // `box_` belongs to the base class and would otherwise be destroyed after `dir_`, with
    // whatever it still holds of the manager.
    box_.reset();
    manager_.reset();
  }

  void WriteCard(const std::string& name, const std::string& script) {
    fs::create_directories(dir_.path() / "cards" / name);
    std::ofstream(dir_.path() / "cards" / name / "main.js")
        << "/***MetaData***\n{\"name\": \"" << name << "\"}\n***MetaData***/\n" << script;
  }
  // What a card's script holds in `got`.
  std::string Got(const std::string& name) {
    for (const CardPtr& card : manager_->cards()) {
      if (card->name() != name) continue;
      std::string got;
      // The callback fills `got` while Execute runs, so the value is there when it returns.
      // String() turns an array of one element into that element's text.
      card->environment().Execute(card->environment().Evaluate(
          "String(got)", "test", [&](v8::Local<v8::Value> value, const std::string&) {
            v8::String::Utf8Value text(card->environment().isolate(), value);
            got = *text ? *text : "";
          }));
      return got;
    }
    // Told apart from any value a script might hold, so a card that failed to load is easy to spot
    // in the output.
    return "no card " + name;
  }

  static std::string LibraryDir() {
    const char* run = std::getenv("QLN_RUN_DIR");
    return (fs::path(run ? run : ".") / "resources" / "js").string();
  }

  // Loads the written cards, as the client does, and makes the box on them.
  void LoadCardsAndBox() {
    auto accessor = std::make_shared<ManagerAccessor>();
    manager_ = std::make_shared<CardManager>(accessor, "cards", LibraryDir());
    // The manager is built with the accessor and the accessor points back to the manager, so the
    // link is closed here, before the cards load.
    accessor->set_card_manager(manager_);
    manager_->Load();
    // The base class's recording cards play no part here, so tests on this fixture must not use
    // `cards_`.
    cards_.reset();
    auto backend = std::make_unique<FakeTextInput>();
    fake_ = backend.get();
    box_ = std::make_unique<InputBox>(std::make_shared<ChatCards>(manager_), 800, 600,
                                      std::make_unique<InputField>(std::move(backend)));
    box_->Init();
    Enter();
  }

  // Declared before `manager_` so that it is destroyed after it.
  qln::test::TempDir dir_{true};
  std::shared_ptr<CardManager> manager_;
};

TEST_F(InputBoxOnCardsTest, TabsForCardsWithOnEnterAndTheScriptTabInTheConsole) {
  WriteCard("talker", "var got = []; InputBox.onEnter = function (t) { got.push(t); };");
  WriteCard("silent", "var got = 'never'; InputBox.enable = true;");
  WriteCard("off", "var got = 'never'; InputBox.enable = false; InputBox.onEnter = function () {};");
  LoadCardsAndBox();
  Frame();

  // Only the card with a handler and input enabled; never the console card,
  // although it is in the card list.
  ASSERT_EQ(box_->tabs().size(), 1u);
  EXPECT_EQ(box_->tabs()[0].label, L"talker");
  // The three written cards and the console card, which comes last.
  ASSERT_EQ(manager_->cards().size(), 4u);
  EXPECT_EQ(manager_->cards().back()->name(), "iqln");

  Type(L"こんにちは");
  Enter();
  EXPECT_EQ(Got("talker"), "こんにちは");
  EXPECT_EQ(Got("silent"), "never");

  box_->SelectTab(InputBox::kScriptTab);
  struct Case {
    std::wstring text, line;  // the line it adds, none for undefined
  } cases[] = {
      {L"1 + 1", L"=> 2"},
      {L"square = (x) -> x * x\nsquare 7", L"=> 49"},  // CoffeeScript
      {L"undefined", L""},
      {L"throw new Error 'no'", L"Error: no"},
      {L"loop then 0", L"Execution limit exceeded."},  // typed script is stopped too
      {L"40 + 2", L"=> 42"},
      {L"'a' + 'b'", L"=> ab"},
  };
  // The latest lines show, oldest first.
  std::vector<std::wstring> shown;
  for (const Case& c : cases) {
    Type(c.text);
    Enter();
    if (!c.line.empty()) shown.push_back(c.line);
    // Six of the seven cases add a line, and the sixth pushes out "=> 2", leaving the five
    // expected below.
    if (shown.size() > InputBox::kConsoleLines) shown.erase(shown.begin());
    std::wstring prompt;
    for (const std::wstring& line : shown) prompt += (prompt.empty() ? L"" : L"\n") + line;
    EXPECT_EQ(box_->script_prompt(), prompt) << WideToUtf8(c.text);
    EXPECT_EQ(fake_->text, L"");
  }
  EXPECT_EQ(box_->field().message_lines(),
            (std::vector<std::wstring>{L"=> 49", L"Error: no", L"Execution limit exceeded.",
                                       L"=> 42", L"=> ab"}));
  // Nothing typed into the console reached the card's handler.
  EXPECT_EQ(Got("talker"), "こんにちは");
}

TEST_F(InputBoxOnCardsTest, ErrorsOfCardsShowInTheScriptTab) {
  WriteCard("broken", "var got = 0;\nNetwork._onReceiveJSON = function () {\n"
                      "  ++got; throw new Error('oops'); };");
  WriteCard("fails", "var got = 0;\nundefinedAtLoad;");
  LoadCardsAndBox();
  box_->SelectTab(InputBox::kScriptTab);
  Frame();
  // What went wrong while the cards loaded, before there was a chat box.
  const std::wstring at_load =
      L"Error in card \"fails\" at cards/fails/main.js:5: ReferenceError: undefinedAtLoad is not "
      L"defined";
  EXPECT_EQ(box_->script_prompt(), at_load);

  manager_->OnReceiveJSON("{}", "{}");
  Frame();
  // The handler counts before it throws, so 1 means it ran exactly once.
  EXPECT_EQ(Got("broken"), "1");
  const std::wstring error = L"Error in card \"broken\" at cards/broken/main.js:6: Error: oops";
  EXPECT_EQ(box_->script_prompt(), at_load + L"\n" + error);
  // Typed script answers below it.
  Type(L"1 + 2");
  Enter();
  EXPECT_EQ(box_->script_prompt(), at_load + L"\n" + error + L"\n=> 3");

  // A card loaded after the chat box was made reports there too.
  WriteCard("later", "var got = 0;\nNetwork._onReceiveJSON = function () { undefinedName; };");
  // Reload also takes a card that was not loaded before, and reports it as "loaded".
  ASSERT_TRUE(manager_->Reload("later"));
  manager_->OnReceiveJSON("{}", "{}");
  Frame();
  // Six lines have come in by now, so the load error, the oldest, has dropped off the top.
  EXPECT_EQ(box_->script_prompt(),
            error + L"\n=> 3\nCard \"later\" loaded\n" + error +
                L"\nError in card \"later\" at cards/later/main.js:5: ReferenceError: "
                L"undefinedName is not defined");
}

}  // namespace

namespace {

TEST_F(InputBoxOnCardsTest, F12InTheScriptTabAndCardReloadReloadCardsAndTheirTabs) {
  WriteCard("talker", "var got = 'v1'; InputBox.onEnter = function (t) { got = 'v1:' + t; };");
  LoadCardsAndBox();
  Frame();

  const fs::path talker = dir_.path() / "cards" / "talker" / "main.js";
  const auto loaded_at = fs::last_write_time(talker);
  WriteCard("talker", "var got = 'v2'; InputBox.onEnter = function (t) { got = 'v2:' + t; };");
  // Moves the file's time clearly past the first version's; two writes in quick succession could
  // otherwise carry the same time and look unchanged.
  fs::last_write_time(talker, loaded_at + std::chrono::seconds(1));
  WriteCard("memo", "var got = ''; InputBox.onEnter = function (t) { got = t; };");
  // In a card's tab F12 is not the console's.
  Frame({{kit::kKeyF12, 1}});
  manager_->Update();
  // Still the old script, although the file on disk has changed.
  EXPECT_EQ(Got("talker"), "v1");

  box_->SelectTab(InputBox::kScriptTab);
  const InputSnapshot pressed = Frame({{kit::kKeyF12, 1}});
  EXPECT_EQ(pressed.keys[kit::kKeyF12], 0);
  manager_->Update();  // the main scene's card step
  // The manager's update replaces the cards, and the box picks up the new tabs in the frame after
  // it.
  Frame();
  EXPECT_EQ(Got("talker"), "v2");
  ASSERT_EQ(box_->tabs().size(), 2u);
  EXPECT_EQ(box_->tabs()[0].label, L"talker");
  EXPECT_EQ(box_->tabs()[1].label, L"memo");
  // The script tab stays current although the list of card tabs has changed.
  EXPECT_EQ(box_->current_tab(), InputBox::kScriptTab);
  EXPECT_NE(box_->script_prompt().find(L"Card \"memo\" loaded"), std::wstring::npos);

  Type(L"Card.reload 'memo'");
  Enter();
  manager_->Update();
  Frame();
  // "reloaded" this time, since the card was already there; F12 above had found it new.
  EXPECT_NE(box_->script_prompt().find(L"Card \"memo\" reloaded"), std::wstring::npos);
  // The new cards take what is typed into their tabs.
  box_->SelectTab(0);
  Type(L"hi");
  Enter();
  EXPECT_EQ(Got("talker"), "v2:hi");
}

}  // namespace
