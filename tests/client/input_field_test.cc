/*
 * Exercises the multi-line text field on its own, with a fake buffer whose characters are 10
 * pixels wide, so that caret, wrapping and composition positions can be worked out by hand. A test
 * puts text, cursor or composition state into the fake, runs one frame with chosen key counts, and
 * reads the result from the field or back from the fake. A key count of 1 is a fresh press, while
 * 2 is a key still held. Layout follows from a frame, so a change to the fake shows in the field
 * after the next one.
 */
#include "client/ui/input_field.h"

#include <gtest/gtest.h>

#include "tests/client/fake_text_input.h"

namespace {

class InputFieldTest : public ::testing::Test {
 protected:
  InputFieldTest() {
    auto backend = std::make_unique<FakeTextInput>();
    // The field takes the backend over in the next line; this pointer stays valid as long as
    // field_ does.
    fake_ = backend.get();
    field_ = std::make_unique<InputField>(std::move(backend));
    field_->set_width(300);
  }

  // One frame with the given keys held for the given counts.
  InputSnapshot Frame(std::initializer_list<std::pair<int, int>> keys = {}) {
    InputSnapshot input;
    for (const auto& [code, count] : keys) input.keys[code] = count;
    field_->ProcessInput(&input);
    return input;
  }

  // Sets the focus directly, not through the field, then lets a frame lay out the text.
  void Edit(const std::wstring& text, int cursor) {
    fake_->focused = true;
    fake_->text = text;
    fake_->cursor = cursor;
    Frame();
  }

  FakeTextInput* fake_;
  std::unique_ptr<InputField> field_;
};

TEST_F(InputFieldTest, ShiftEnterInsertsLineFeedAndGrows) {
  Edit(L"ab", 1);
  const int height = field_->height();
  fake_->ended = true;  // the kit ends input on every Enter
  Frame({{kit::kKeyLeftShift, 1}, {kit::kKeyEnter, 1}});
  EXPECT_EQ(fake_->text, L"a\nb");
  // After the line feed. The fake's SetText moves the cursor to the end, 3, so the field has to
  // set the cursor after the text.
  EXPECT_EQ(fake_->cursor, 2);
  EXPECT_EQ(fake_->selection, std::make_pair(-1, -1));
  // The fake clears this on Focus or Blur, so the field has taken the focus again and typing goes
  // on.
  EXPECT_FALSE(fake_->ended);
  EXPECT_EQ(field_->lines(), (std::vector<std::wstring>{L"a", L"b"}));
  EXPECT_EQ(field_->height(), height + InputField::kLineHeight);

  // Single-line fields take no line feed and cut pasted text at the first one.
  field_->set_multiline(false);
  Frame({{kit::kKeyRightShift, 1}, {kit::kKeyEnter, 1}});
  EXPECT_EQ(fake_->text, L"a");
}

// The handler's answer decides: true empties the field, false leaves the text for further editing.
// The handler gets UTF-8, where the five characters are six bytes.
TEST_F(InputFieldTest, EnterCallsBackAndEmptiesOnlyWhenAsked) {
  for (const bool answer : {false, true}) {
    std::string received;
    field_->set_on_enter([&](const std::string& text) {
      received = text;
      return answer;
    });
    Edit(L"héllo", 5);
    fake_->ended = true;
    Frame({{kit::kKeyEnter, 1}});
    EXPECT_EQ(received, "h\xC3\xA9llo");
    EXPECT_EQ(fake_->text, answer ? L"" : L"héllo");
    EXPECT_FALSE(fake_->ended);  // focused again, editing goes on

    received.clear();
    fake_->ended = true;
    Frame({{kit::kKeyEnter, 2}});  // held, not pressed this frame
    EXPECT_EQ(received, "");
  }
}

TEST_F(InputFieldTest, UpAndDownMoveTheCaretBetweenLines) {
  Edit(L"abc\nde", 6);
  // One (empty) message line comes first.
  EXPECT_EQ(field_->caret(), (InputField::Point{20, 2 * InputField::kLineHeight}));
  Frame({{kit::kKeyUp, 1}});
  EXPECT_EQ(fake_->cursor, 2);  // between b and c
  // A default Point means that no caret move is waiting.
  EXPECT_EQ(field_->caret_target(), InputField::Point());

  Edit(L"abc\nde", 3);
  Frame({{kit::kKeyDown, 1}});
  // From x 30 behind "abc"; "de" is just 20 wide.
  EXPECT_EQ(fake_->cursor, 6);  // past the end of the shorter line: its end

  Edit(L"abc\nde", 6);
  Frame({{kit::kKeyUp, 2}});  // held, between repeats
  EXPECT_EQ(fake_->cursor, 6);
}

// There is no line to move to, so the target is kept over the following frame while the cursor
// stays.
TEST_F(InputFieldTest, UpOnTheFirstLineStaysPending) {
  Edit(L"abc", 3);
  Frame({{kit::kKeyUp, 1}});
  EXPECT_EQ(fake_->cursor, 3);
  EXPECT_NE(field_->caret_target(), InputField::Point());
  Frame();
  EXPECT_EQ(fake_->cursor, 3);
  EXPECT_NE(field_->caret_target(), InputField::Point());
}

TEST_F(InputFieldTest, WrapsMessageAndTextAtTheWidth) {
  // Lines end once wider than 300 - 16 - 7 = 277 pixels: 28 characters.
  field_->set_message(std::wstring(30, L'm') + L"\nprompt");
  Edit(std::wstring(29, L't'), 29);
  // The 30 m's split into 28 and 2, followed by the prompt; the 29 t's split into 28 and 1. That
  // makes the five lines of the height below.
  ASSERT_EQ(field_->message_lines().size(), 3u);
  EXPECT_EQ(field_->message_lines()[0].size(), 28u);
  EXPECT_EQ(field_->message_lines()[2], L"prompt");
  ASSERT_EQ(field_->lines().size(), 2u);
  EXPECT_EQ(field_->lines()[1], L"t");
  EXPECT_EQ(field_->height(), 5 * InputField::kLineHeight + 12);
}

TEST_F(InputFieldTest, CompositionRangesAndCandidatePages) {
  fake_->ime.clauses = {L"xy", L"z"};
  fake_->ime.selected_clause = 1;
  for (int i = 0; i < 8; ++i) fake_->ime.candidates.push_back(L"c" + std::to_wstring(i));
  fake_->ime.selected_candidate = 6;
  Edit(L"ab", 1);
  // The composition is shown at the cursor, between a and b: x 10 to 40 for its three characters,
  // with the selected clause "z" at 30 to 40.
  EXPECT_EQ(field_->lines(), (std::vector<std::wstring>{L"axyzb"}));
  EXPECT_EQ(field_->composition_ranges()[0], (InputField::Range{10, 40}));
  EXPECT_EQ(field_->selected_clause_ranges()[0], (InputField::Range{30, 40}));

  struct Case {
    int selected, first, last, row;
  };
  // Pages hold six candidates: number 7 is on the second page, 6 to 8, in row 1, and number 2 is
  // on the first in row 2.
  for (const Case& c : {Case{6, 6, 8, 0}, Case{7, 6, 8, 1}, Case{2, 0, 6, 2}}) {
    SCOPED_TRACE(c.selected);
    fake_->ime.selected_candidate = c.selected;
    Frame();
    const auto page = field_->LayoutCandidates(600);
    EXPECT_EQ(page.first, c.first);
    EXPECT_EQ(page.last, c.last);
    EXPECT_EQ(page.list.width, 120);
    EXPECT_EQ(page.list.height, (c.last - c.first) * InputField::kLineHeight);
    EXPECT_EQ(page.highlight.y, page.list.y + c.row * InputField::kLineHeight);
    EXPECT_EQ(page.highlight.x, page.list.x - 2);
    EXPECT_EQ(page.highlight.width, 124);
  }

  // The list opens below the selected clause, or above it near the bottom.
  const int origin_x = field_->x() + 8, clause_top = field_->y() + 6 + InputField::kLineHeight;
  const auto below = field_->LayoutCandidates(600);
  EXPECT_EQ(below.list.x, origin_x + 30);
  EXPECT_EQ(below.list.y, clause_top + InputField::kLineHeight + 16);
  const auto above = field_->LayoutCandidates(200);
  EXPECT_EQ(above.list.y + above.list.height, clause_top - 16);

  fake_->ime = ImeState();
  Frame();
  const auto none = field_->LayoutCandidates(600);
  // Without candidates the page is an empty range.
  EXPECT_EQ(none.first, none.last);
}

TEST_F(InputFieldTest, ActiveFieldSwallowsKeysButTabAndLeftShift) {
  InputSnapshot input;
  input.keys.fill(3);
  input.keys[kit::kKeyV] = input.keys[kit::kKeyEnter] = 0;  // these would take the focus
  field_->ProcessInput(&input);  // not focused: untouched
  EXPECT_EQ(input.keys[kit::kKeyEscape], 3);
  // Put back so that the focused pass below has to swallow these two as well.
  input.keys[kit::kKeyV] = input.keys[kit::kKeyEnter] = 3;

  fake_->focused = true;
  field_->ProcessInput(&input);
  for (int code = 0; code < 255; ++code) {
    const bool kept = code == kit::kKeyTab || code == kit::kKeyLeftShift;
    EXPECT_EQ(input.keys[code], kept ? 3 : 0) << code;
  }
  // The last slot is outside the range the field clears.
  EXPECT_EQ(input.keys[255], 3);
}

TEST_F(InputFieldTest, CtrlVTakesTheFocus) {
  Frame({{kit::kKeyV, 1}});
  EXPECT_FALSE(fake_->focused);
  // Any value but 0 would do; it shows that taking the focus restarts the blinking.
  field_->set_blink_count(40);
  const InputSnapshot input = Frame({{kit::kKeyRightCtrl, 5}, {kit::kKeyV, 1}});
  EXPECT_TRUE(fake_->focused);
  EXPECT_TRUE(fake_->ime_on);
  EXPECT_EQ(field_->blink_count(), 0);
  // The V that brought the focus is swallowed in the same frame.
  EXPECT_EQ(input.keys[kit::kKeyV], 0);
}

}  // namespace
