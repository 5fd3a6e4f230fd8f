/*
 * Covers the text field's editing rules on a bare TextBuffer, then the handle functions through
 * which text fields are created, focused and deleted. Text, cursor and selection are checked
 * together because one edit moves all three: inserting replaces the selection and leaves the
 * cursor behind the new text. Positions out of range are clamped, while unknown handles give -1 or
 * an empty text.
 */
#include <gtest/gtest.h>

#include "kit/text_input.h"

namespace {

using kit::TextBuffer;

TEST(TextBufferTest, KeepsAtMost400Characters) {
  TextBuffer b;
  b.Insert(std::wstring(390, L'a'));
  // 390 + 13 would be 403, so the first ten characters go in and XYZ is dropped; an insertion is
  // cut to fit, not refused.
  b.Insert(L"0123456789XYZ");
  EXPECT_EQ(b.Text().size(), 400u);
  EXPECT_EQ(b.Text().substr(390), L"0123456789");
  EXPECT_EQ(b.Cursor(), 400);
  b.Insert(L"z");
  EXPECT_EQ(b.Text().size(), 400u);

  b.SetText(std::wstring(450, L'q'));
  EXPECT_EQ(b.Text().size(), 400u);

  // A full buffer still takes a replacement of its selection.
  b.SetSelection(0, 2);
  // The selection has to be removed before the room is measured: 400 - 2 + 2 is still 400.
  b.Insert(L"AB");
  EXPECT_EQ(b.Text().substr(0, 3), L"ABq");
  EXPECT_EQ(b.Text().size(), 400u);
}

TEST(TextBufferTest, PasteKeepsTheFieldAndCleansControlCharacters) {
  // Each kind of line end becomes one \n, a tab becomes a space and other control characters
  // vanish. The third case gives its length because the string would otherwise stop at the
  // embedded NUL; the 12 takes in the closing NUL, which is dropped as well.
  struct Case {
    std::wstring pasted, expected;
  } cases[] = {
      {L"x\r\ny\rz\n", L"x\ny\nz\n"},
      {L"a\tb", L"a b"},
      {std::wstring(L"p\0q\x07r\x1bs\x7ft\x85u", 12), L"pqrstu"},
      {L"日本語", L"日本語"},
  };
  for (const auto& c : cases) {
    TextBuffer b;
    b.Insert(L"[]");
    // Pasting between the brackets shows that neither side of the cursor is lost.
    b.SetCursor(1);
    b.Paste(c.pasted);
    EXPECT_EQ(b.Text(), L"[" + c.expected + L"]");
  }

  // Too long: what fits goes in at the cursor, the text around it stays.
  TextBuffer b;
  b.Insert(L"abcd");
  b.SetCursor(2);
  std::wstring long_text;
  for (int i = 0; i < 500; ++i) long_text += static_cast<wchar_t>(L'A' + i % 26);
  // Four characters are already there, so 396 fit, and the cursor ends at 2 + 396 = 398.
  b.Paste(long_text);
  EXPECT_EQ(b.Text(), L"ab" + long_text.substr(0, 396) + L"cd");
  EXPECT_EQ(b.Cursor(), 398);
}

TEST(TextBufferTest, TypingGoesToTheCursorAndReplacesTheSelection) {
  TextBuffer b;
  b.Insert(L"ac");
  b.SetCursor(1);
  b.Insert(L"b");
  EXPECT_EQ(b.Text(), L"abc");
  EXPECT_EQ(b.Cursor(), 2);

  b.SetSelection(0, 2);
  b.Insert(L"xy\nz");
  // The line break counts as one character, so the cursor stands at 4 in a text of 5.
  EXPECT_EQ(b.Text(), L"xy\nzc");
  EXPECT_EQ(b.Cursor(), 4);
  EXPECT_FALSE(b.HasSelection());

  b.SetCursor(99);
  EXPECT_EQ(b.Cursor(), 5);
  b.SetCursor(-3);
  EXPECT_EQ(b.Cursor(), 0);
}

TEST(TextBufferTest, EditingKeys) {
  TextBuffer b;
  b.Insert(L"hello");
  b.Backspace();
  EXPECT_EQ(b.Text(), L"hell");
  b.MoveHome(false);
  b.Delete();
  EXPECT_EQ(b.Text(), L"ell");
  EXPECT_EQ(b.Cursor(), 0);
  b.Backspace();  // nothing before the cursor
  EXPECT_EQ(b.Text(), L"ell");

  // Shift+Right twice from the start selects two characters; Delete removes them.
  b.MoveRight(true);
  // Passing true extends the selection from where it began; false moves the cursor without
  // selecting.
  b.MoveRight(true);
  EXPECT_EQ(b.SelectedText(), L"el");
  b.Delete();
  EXPECT_EQ(b.Text(), L"l");

  b.SetText(L"abcd");
  // Selecting leftwards puts the cursor at 2 and the fixed end at 4, yet start and end are still
  // reported in ascending order.
  b.MoveLeft(true);
  b.MoveLeft(true);
  EXPECT_EQ(b.SelectionStart(), 2);
  EXPECT_EQ(b.SelectionEnd(), 4);
  b.MoveLeft(false);  // collapses to the selection's start
  EXPECT_EQ(b.Cursor(), 2);
  EXPECT_FALSE(b.HasSelection());
  b.SelectAll();
  b.Backspace();
  EXPECT_EQ(b.Text(), L"");
}

TEST(TextBufferTest, ReplacingTheTextPutsTheCursorAtTheEndAndClearsTheSelection) {
  TextBuffer b;
  b.Insert(L"abcdef");
  b.SetSelection(1, 3);
  b.SetCursor(2);
  b.SetText(L"xyz");
  EXPECT_EQ(b.Cursor(), 3);
  EXPECT_FALSE(b.HasSelection());
  b.SetSelection(5, -4);  // clamped and ordered
  EXPECT_EQ(b.SelectionStart(), 0);
  EXPECT_EQ(b.SelectionEnd(), 3);
  // Two equal ends select nothing.
  b.SetSelection(-1, -1);
  EXPECT_FALSE(b.HasSelection());
}

// While ended, the buffer ignores typing and deleting but keeps its text, so it can still be read
// after Enter.
TEST(TextBufferTest, EnterEndsInputUntilReactivated) {
  TextBuffer b;
  b.Insert(L"hi");
  b.Enter();
  EXPECT_TRUE(b.Ended());
  b.Insert(L"!");
  b.Backspace();
  EXPECT_EQ(b.Text(), L"hi");
  b.SetEnded(false);
  b.Insert(L"!");
  EXPECT_EQ(b.Text(), L"hi!");
}

TEST(TextInputHandleTest, HandlesFocusEndedStateAndInvalidHandles) {
  int h = kit::CreateTextInput(400);
  ASSERT_GE(h, 0);
  EXPECT_EQ(kit::SetTextInputText(h, L"host"), 0);
  EXPECT_EQ(kit::GetTextInputText(h), L"host");
  EXPECT_EQ(kit::GetTextInputCursor(h), 4);
  EXPECT_EQ(kit::SetTextInputSelection(h, 1, 3), 0);
  int s = 0, e = 0;
  kit::GetTextInputSelection(h, &s, &e);
  EXPECT_EQ(s, 1);
  EXPECT_EQ(e, 3);
  // 0 means still being edited, which is why a bad handle has to answer -1 below.
  EXPECT_EQ(kit::CheckTextInputEnded(h), 0);

  kit::SetActiveTextInput(h);
  EXPECT_EQ(kit::GetActiveTextInput(), h);
  kit::SetActiveTextInput(-1);
  EXPECT_EQ(kit::GetActiveTextInput(), -1);

  // Without a composition the input method reports nothing, and never
  // candidates.
  kit::SetImeEnabled(true);
  kit::ImeState ime;
  // A stale value, to show that GetImeState resets the field even with nothing to report.
  ime.selected_candidate = 4;
  EXPECT_EQ(kit::GetImeState(&ime), 0);
  EXPECT_TRUE(ime.candidates.empty());
  EXPECT_EQ(ime.selected_candidate, -1);

  for (int bad : {-1, 9999}) {
    EXPECT_EQ(kit::CheckTextInputEnded(bad), -1);
    EXPECT_EQ(kit::ReactivateTextInput(bad), -1);
    EXPECT_EQ(kit::GetTextInputText(bad), L"");
    EXPECT_EQ(kit::SetTextInputText(bad, L"x"), -1);
    EXPECT_EQ(kit::GetTextInputCursor(bad), -1);
    EXPECT_EQ(kit::SetTextInputCursor(bad, 0), -1);
    EXPECT_EQ(kit::SetTextInputSelection(bad, 0, 1), -1);
    EXPECT_EQ(kit::DeleteTextInput(bad), -1);
  }
  kit::SetActiveTextInput(9999);
  EXPECT_EQ(kit::GetActiveTextInput(), -1);
  EXPECT_EQ(kit::DeleteTextInput(h), 0);
  // A deleted handle behaves like one that never existed.
  EXPECT_EQ(kit::GetTextInputCursor(h), -1);
}

}  // namespace
