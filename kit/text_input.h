// Text-input handles and the input method of the graphics kit.
// Stands in for the kit's key-input facility: a buffer of at most 400
// characters per handle with a cursor, a selection and an ended-on-Enter flag.
// One handle has the key focus; SDL text events go to it. The composition
// comes from SDL's text-editing events as one clause, which is also the
// selected clause. Limits: Linux input methods draw their own candidate
// window, so the candidate list reported here is always empty; the kit tells
// the input method where the caret is through SetImeCaretRect. Editing keys:
// Backspace, Delete, Left, Right, Home, End (with Shift to select), Ctrl+A,
// Ctrl+C, Ctrl+X, Ctrl+V; Enter ends input. Cancelling with Escape,
// single-byte-only and digits-only are not offered.
// Depends on: SDL2 (events and clipboard).
#pragma once

#include <string>
#include <vector>

namespace kit {

// The editing logic of one handle, without SDL; public for tests.
class TextBuffer {
 public:
  explicit TextBuffer(int max_length = 400) : max_length_(max_length) {}

  const std::wstring& Text() const { return text_; }
  // Replaces the text (cut to the limit); cursor at the end, no selection.
  void SetText(const std::wstring& text);
  int Cursor() const { return cursor_; }
  void SetCursor(int position);  // clamped to 0..length
  // (-1, -1) clears the selection; otherwise both ends are clamped.
  void SetSelection(int start, int end);
  bool HasSelection() const { return sel_start_ != sel_end_ && sel_start_ >= 0; }
  int SelectionStart() const { return sel_start_; }
  int SelectionEnd() const { return sel_end_; }
  bool Ended() const { return ended_; }
  void SetEnded(bool ended) { ended_ = ended; }

  // Typing: replaces the selection, inserts at the cursor, drops whatever
  // does not fit within the limit. Line feeds are kept.
  void Insert(const std::wstring& text);
  // Ctrl+V: inserts like typing, with CR LF and CR made line feeds, tabs
  // made spaces and every other control character dropped.
  void Paste(const std::wstring& text);
  void Backspace();
  void Delete();
  // Cursor keys; with select, the selection grows from where it started.
  void MoveLeft(bool select);
  void MoveRight(bool select);
  void MoveHome(bool select);
  void MoveEnd(bool select);
  void SelectAll();
  std::wstring SelectedText() const;
  // Enter: marks the input ended; an ended buffer ignores typing.
  void Enter() { ended_ = true; }

 private:
  void Move(int to, bool select);
  void DeleteSelection();

  int max_length_;
  std::wstring text_;
  int cursor_ = 0;
  int sel_start_ = -1;
  int sel_end_ = -1;
  int anchor_ = -1;
  bool ended_ = false;
};

// A handle of at most max_length characters; -1 on failure.
int CreateTextInput(int max_length);
int DeleteTextInput(int handle);
// Gives the handle the key focus; -1 focuses none.
int SetActiveTextInput(int handle);
int GetActiveTextInput();
// 1 once the user ended input with Enter, 0 while editing, -1 if invalid.
int CheckTextInputEnded(int handle);
// Clears the ended state so the handle takes keys again.
int ReactivateTextInput(int handle);
std::wstring GetTextInputText(int handle);
int SetTextInputText(int handle, const std::wstring& text);
int GetTextInputCursor(int handle);
int SetTextInputCursor(int handle, int position);
int SetTextInputSelection(int handle, int start, int end);
int GetTextInputSelection(int handle, int* start, int* end);

// Puts UTF-8 text on the system clipboard; 0, or -1 when it cannot.
int SetClipboardText(const std::string& text);

// The flag the client keeps for the input method. Linux input methods are
// switched by the user; text input runs while a handle has the focus.
int SetImeEnabled(bool on);

struct ImeClause {
  int position = 0;  // characters from the start of the composition
  int length = 0;
};
struct ImeState {
  std::wstring composition;  // empty when nothing is being composed
  int cursor = 0;            // in characters within the composition
  std::vector<ImeClause> clauses;
  int selected_clause = -1;
  std::vector<std::wstring> candidates;  // always empty on Linux
  int selected_candidate = -1;
};
// 1 while a composition is under way (state filled), else 0.
int GetImeState(ImeState* state);
// Where the caret is on screen (2D units), so the input method opens its
// window there.
// Call whenever the caret moves; unchanged rectangles are not re-sent.
int SetImeCaretRect(int x, int y, int width, int height);

}  // namespace kit
