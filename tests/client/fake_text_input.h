// The text buffer and font the client's input tests give an InputField.
#pragma once

#include <string>
#include <utility>

#include "client/ui/input_field.h"

// A text buffer with a fixed-width font: 10 pixels per character, none for a
// line feed.
class FakeTextInput : public TextInputBackend {
 public:
  void Focus() override {
    focused = true;
    ended = false;
  }
  void Blur() override {
    focused = false;
    ended = false;
  }
  bool HasFocus() const override { return focused; }
  bool InputEnded() const override { return ended; }
  std::wstring GetText() const override { return text; }
  void SetText(const std::wstring& t) override {
    text = t;
    cursor = static_cast<int>(t.size());
    selection = {-1, -1};
  }
  int GetCursor() const override { return cursor; }
  void SetCursor(int position) override { cursor = position; }
  void SetSelection(int start, int end) override { selection = {start, end}; }
  void SetImeEnabled(bool enabled) override { ime_on = enabled; }
  ImeState GetImeState() const override { return ime; }
  int TextWidth(const std::wstring& t) const override {
    int width = 0;
    for (wchar_t c : t) width += c == L'\n' ? 0 : 10;
    return width;
  }

  bool focused = false;
  bool ended = false;
  bool ime_on = false;
  std::wstring text;
  int cursor = 0;
  std::pair<int, int> selection{0, 0};
  ImeState ime;
};
