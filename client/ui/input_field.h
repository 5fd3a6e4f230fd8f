// The client's text entry: a word-wrapping text area with a prompt, a caret,
// the input method's composition and its candidate list. While it has the
// key-input focus it swallows the keys of the frame's snapshot.
//
// The text buffer and the input method live behind TextInputBackend, so the
// editing and layout rules can run against a fake; KitTextInput is the real
// one on the kit's text-input handles.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/base/input_state.h"
#include "client/base/resource_manager.h"
#include "client/ui/ui_font.h"

struct ImeState {
  std::vector<std::wstring> clauses;  // the composition, clause by clause
  int selected_clause = -1;
  std::vector<std::wstring> candidates;
  int selected_candidate = -1;
};

class TextInputBackend {
 public:
  virtual ~TextInputBackend() = default;
  virtual void Focus() = 0;  // also lets an ended input be edited again
  // Focuses no handle if this one has the focus; clears the ended state.
  virtual void Blur() = 0;
  virtual bool HasFocus() const = 0;
  virtual bool InputEnded() const = 0;
  virtual std::wstring GetText() const = 0;
  virtual void SetText(const std::wstring& text) = 0;  // cursor to the end
  virtual int GetCursor() const = 0;
  virtual void SetCursor(int position) = 0;
  virtual void SetSelection(int start, int end) = 0;  // (-1, -1) clears
  virtual void SetImeEnabled(bool enabled) = 0;
  virtual ImeState GetImeState() const = 0;
  virtual int TextWidth(const std::wstring& text) const = 0;  // in the field's font
};

class InputField {
 public:
  struct Point {
    int x = -1, y = -1;
    bool operator==(const Point&) const = default;
  };
  struct Range {
    int start = 99999, end = 0;  // a line without such characters
    bool operator==(const Range&) const = default;
  };
  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
  };
  // One page of the candidate list, in screen pixels.
  struct CandidateLayout {
    int first = 0, last = 0;  // the page's candidates [first, last)
    Rect list;                // the entries' area, without the frame
    Rect highlight;           // behind the selected entry
  };

  static constexpr int kLineHeight = 15;
  static constexpr int kCandidatesPerPage = 6;

  // Uses the kit's text input and fonts.
  InputField();
  explicit InputField(std::unique_ptr<TextInputBackend> backend);
  ~InputField();

  void ProcessInput(InputSnapshot* input);
  void Draw();

  // Ctrl+V: gives a field without the focus the focus, so a paste lands.
  static bool IsPasteChord(const InputSnapshot& input);
  // What a focused text entry does to the frame's snapshot: it takes every
  // key but Tab and the left Shift.
  static void SwallowKeys(InputSnapshot* input);

  bool active() const;
  // Focus with the input method on; the owner decides when.
  void Activate();
  std::wstring Text() const;
  void SetText(const std::wstring& text);
  // Width of a text in the field's font.
  int TextWidth(const std::wstring& text) const;
  // Leaves the field: no handle focused, input method off, ended state cleared.
  void Deactivate();

  void set_x(int x) { x_ = x; }
  void set_y(int y) { y_ = y; }
  void set_width(int width) { width_ = width; }
  int x() const { return x_; }
  int y() const { return y_; }
  int width() const { return width_; }
  int height() const { return height_; }
  void set_multiline(bool multiline) { multiline_ = multiline; }
  void set_message(const std::wstring& message) { message_ = message; }
  void set_reverse_color(bool reverse) { reverse_color_ = reverse; }
  // Called with the text (UTF-8) on Enter; answering true empties the field.
  void set_on_enter(std::function<bool(const std::string&)> on_enter) {
    on_enter_ = std::move(on_enter);
  }
  int blink_count() const { return blink_count_; }
  void set_blink_count(int count) { blink_count_ = count; }
  void AdvanceBlink() { blink_count_ = (blink_count_ + 1) % 60; }

  const std::vector<std::wstring>& message_lines() const { return message_lines_; }
  const std::vector<std::wstring>& lines() const { return lines_; }
  Point caret() const { return caret_; }
  Point caret_target() const { return caret_target_; }
  const std::vector<Range>& composition_ranges() const { return composition_ranges_; }
  const std::vector<Range>& selected_clause_ranges() const { return selected_clause_ranges_; }

  // Where the current candidate page goes; empty (last == first) without one.
  CandidateLayout LayoutCandidates(int screen_height) const;

 private:
  void HandleFocusAndEnter(const InputSnapshot& input);
  void MoveCaretTarget(const InputSnapshot& input);
  void InsertLineFeed();
  // The backend's text, cut at its first line feed in a single-line field.
  std::wstring SingleLineText();
  // Caret blink, the input method's state and the wrapped lines.
  void FollowBackend(const std::wstring& text);
  void WrapMessage();
  void LayoutText(const std::wstring& text, int cursor, const ImeState& ime);

  int x_ = 100, y_ = 100, width_ = 160, height_ = 19;
  std::vector<ImageHandlePtr> frame_pieces_;
  std::vector<ImageHandlePtr> candidate_pieces_;
  std::unique_ptr<TextInputBackend> backend_;
  std::vector<std::wstring> message_lines_;
  std::vector<std::wstring> lines_;
  std::vector<std::wstring> candidates_;
  int selected_candidate_ = -1;
  Point selecting_point_;
  Point caret_target_;
  bool multiline_ = true;
  Point caret_{0, 0};
  std::vector<Range> composition_ranges_;
  std::vector<Range> selected_clause_ranges_;
  int selected_clause_ = -1;
  std::function<bool(const std::string&)> on_enter_;
  std::wstring message_;
  bool reverse_color_ = false;
  int blink_count_ = 0;
  int prev_cursor_ = -1;
};
