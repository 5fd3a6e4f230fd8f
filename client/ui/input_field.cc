/*
 * Edits text held by a backend and lays it out in wrapped lines. ProcessInput handles focus and
 * Enter, then arrow keys and line feeds, then wraps the prompt and the text, with the input
 * method's composition inserted at the cursor. The results stay in members such as lines, ranges,
 * caret and height, which Draw and LayoutCandidates only read, so a change shows after the next
 * ProcessInput. The backend holds the text and the cursor; an up or down key merely sets
 * caret_target_, which the layout turns into a cursor position.
 */
#include "client/ui/input_field.h"

#include <algorithm>

#include "client/ui/ui_super.h"
#include "kit/font.h"
#include "kit/graphics2d.h"
#include "kit/text_input.h"
#include "network/text.h"

namespace {

// A held key repeats on counts 1, 8, 15, ...
bool Repeating(const InputSnapshot& input, int code) {
  // Adding 6 turns counts 1, 8 and 15 into 7, 14 and 21. A swallowed key has count 0 and does not
  // repeat.
  const int count = input.keys[code];
  return count > 0 && (count + 6) % 7 == 0;
}

// The field's text buffer is one of the kit's text-input handles.
class KitTextInput : public TextInputBackend {
 public:
  KitTextInput() : handle_(kit::CreateTextInput(400)), font_(SharedFont15()) {}
  ~KitTextInput() override {
    // The focus goes first, so the kit is not left with a deleted handle as its active one. If
    // another field has the focus, it and the input method are left alone.
    if (HasFocus()) {
      kit::SetActiveTextInput(-1);
      kit::SetImeEnabled(false);
    }
    kit::DeleteTextInput(handle_);
  }

  void Focus() override {
    kit::ReactivateTextInput(handle_);
    kit::SetActiveTextInput(handle_);
  }
  void Blur() override {
    // Done even when another handle has the focus, so an end reported earlier does not count as a
    // send later.
    kit::ReactivateTextInput(handle_);
    if (HasFocus()) kit::SetActiveTextInput(-1);
  }
  // Since -1 stands for no active handle, a field whose own handle is -1 must not pass for the
  // focused one.
  bool HasFocus() const override { return handle_ != -1 && kit::GetActiveTextInput() == handle_; }
  bool InputEnded() const override { return kit::CheckTextInputEnded(handle_) == 1; }
  std::wstring GetText() const override { return kit::GetTextInputText(handle_); }
  void SetText(const std::wstring& text) override { kit::SetTextInputText(handle_, text); }
  int GetCursor() const override { return kit::GetTextInputCursor(handle_); }
  void SetCursor(int position) override { kit::SetTextInputCursor(handle_, position); }
  void SetSelection(int start, int end) override {
    kit::SetTextInputSelection(handle_, start, end);
  }
  void SetImeEnabled(bool enabled) override { kit::SetImeEnabled(enabled); }
  ImeState GetImeState() const override {
    ImeState ime;
    kit::ImeState state;
    if (kit::GetImeState(&state) != 1) return ime;
    for (const auto& clause : state.clauses) {
      const int size = static_cast<int>(state.composition.size());
      // In a composition of 5 characters, a clause at 3 with length 4 is cut to the last 2. A
      // clause past the end stays in the list as an empty string, so selected_clause still points
      // at the right entry.
      const int start = std::clamp(clause.position, 0, size);
      const int length = std::clamp(clause.length, 0, size - start);
      ime.clauses.push_back(state.composition.substr(start, length));
    }
    // Without this, a composition reported with no clauses would be missing from the layout.
    if (ime.clauses.empty() && !state.composition.empty()) {
      ime.clauses.push_back(state.composition);
    }
    ime.selected_clause = state.selected_clause;
    ime.candidates = state.candidates;
    ime.selected_candidate = state.selected_candidate;
    return ime;
  }
  int TextWidth(const std::wstring& text) const override {
    return kit::GetTextWidth(text, font_);
  }

 private:
  int handle_;
  int font_;
};

}  // namespace

InputField::InputField()
    : frame_pieces_(LoadFrameTiles(L"resources/images/gui/gui_inputbox_input_bg.png", 12)),
      candidate_pieces_(LoadFrameTiles(L"resources/images/gui/gui_inputbox_ime_bg.png", 12)),
      backend_(std::make_unique<KitTextInput>()) {}

// The backend must not be null, as the methods call it directly.
InputField::InputField(std::unique_ptr<TextInputBackend> backend)
    : backend_(std::move(backend)) {}

InputField::~InputField() = default;

bool InputField::active() const { return backend_->HasFocus(); }

void InputField::Activate() {
  backend_->SetImeEnabled(true);
  backend_->Focus();
  // Draw shows the caret for counts 0 to 29 of 60, so it is visible at once.
  blink_count_ = 0;
}

void InputField::Deactivate() {
  backend_->SetImeEnabled(false);
  backend_->Blur();
}

int InputField::TextWidth(const std::wstring& text) const { return backend_->TextWidth(text); }

std::wstring InputField::Text() const { return backend_->GetText(); }

void InputField::SetText(const std::wstring& text) { backend_->SetText(text); }

bool InputField::IsPasteChord(const InputSnapshot& input) {
  return input.held(kit::kKeyV) && input.control_held();
}

void InputField::SwallowKeys(InputSnapshot* input) {
  for (int code = 0; code < 255; ++code) {
    if (code != kit::kKeyTab && code != kit::kKeyLeftShift) input->keys[code] = 0;
  }
}

void InputField::ProcessInput(InputSnapshot* input) {
  // Comes first: Enter may send and empty the text before anything below reads it, and Shift+Enter
  // makes the field editable again before the line feed goes in.
  HandleFocusAndEnter(*input);
  MoveCaretTarget(*input);
  if (input->shift_held() && Repeating(*input, kit::kKeyEnter) && multiline_) InsertLineFeed();
  const std::wstring text = SingleLineText();
  // LayoutText places the text below the prompt by counting message_lines_, so the prompt is
  // wrapped first.
  WrapMessage();
  if (active()) {
    FollowBackend(text);
  } else {
    // Still shown when another field has the keys (text set from outside);
    // arrow keys meant for someone else move nothing here.
    caret_target_ = {};
    LayoutText(text, static_cast<int>(text.size()), ImeState{});
  }
  // Both lists hold at least one line, even for empty texts, so the least height is 2 * 15 + 12 =
  // 42. The 12 is 6 pixels above the lines and 6 below.
  height_ = static_cast<int>(message_lines_.size() + lines_.size()) * kLineHeight + 12;
  if (active()) SwallowKeys(input);
}

void InputField::HandleFocusAndEnter(const InputSnapshot& input) {
  if (!active() && IsPasteChord(input)) {
    Activate();
  } else if (input.shift_held() && input.held(kit::kKeyEnter)) {
    backend_->Focus();  // Shift+Enter keeps editing; the line feed follows
  } else if (input.keys[kit::kKeyEnter] == 1 && backend_->InputEnded()) {
    // Without a callback, or when it answers false, the text stays.
    if (on_enter_ && on_enter_(WideToUtf8(backend_->GetText()))) backend_->SetText(L"");
    // Lets the ended input be edited again. It also overrides a Deactivate made in the callback,
    // so an owner that wants to leave must do it after ProcessInput.
    backend_->Focus();
  }
}

// Up and down aim the caret half a line above or below; the next layout
// moves the cursor to the character there.
void InputField::MoveCaretTarget(const InputSnapshot& input) {
  if (Repeating(input, kit::kKeyUp)) {
    // Half a line is 7 pixels. From a caret at y 30, up aims at 23, in the line from 15 to 29, and
    // down at 52, in the line from 45 to 59. The 2 pixels in x carry the target past the character
    // that ends at the caret.
    caret_target_ = {caret_.x + 2, caret_.y - kLineHeight / 2};
  } else if (Repeating(input, kit::kKeyDown)) {
    caret_target_ = {caret_.x + 2, caret_.y + kLineHeight + kLineHeight / 2};
  }
}

void InputField::InsertLineFeed() {
  std::wstring text = backend_->GetText();
  const int cursor = std::clamp(backend_->GetCursor(), 0, static_cast<int>(text.size()));
  text.insert(text.begin() + cursor, L'\n');
  backend_->SetText(text);
  // SetText moved the cursor to the end. With the cursor at 2 in "abcd", the feed goes in after
  // "ab" and the cursor becomes 3.
  backend_->SetCursor(cursor + 1);
  backend_->SetSelection(-1, -1);
}

std::wstring InputField::SingleLineText() {
  std::wstring text = backend_->GetText();
  if (!multiline_) {
    const auto feed = text.find(L'\n');
    if (feed != std::wstring::npos) {
      text.erase(feed);
      // Written back only after a cut, as each SetText moves the cursor to the end.
      backend_->SetText(text);
    }
  }
  return text;
}

void InputField::FollowBackend(const std::wstring& text) {
  // LayoutText reads the text up to this index, so it must not exceed the length.
  const int cursor = std::clamp(backend_->GetCursor(), 0, static_cast<int>(text.size()));
  if (cursor != prev_cursor_) blink_count_ = 0;
  prev_cursor_ = cursor;
  const ImeState ime = backend_->GetImeState();
  candidates_ = ime.candidates;
  selected_candidate_ = ime.selected_candidate;
  selected_clause_ = ime.selected_clause;
  LayoutText(text, cursor, ime);
}

void InputField::WrapMessage() {
  // The 16 is a margin of 8 pixels on each side. A character that passes the limit still stays on
  // its line, so the limit stops 7 pixels earlier: 137 at width 160.
  const int limit = width_ - 16 - kLineHeight / 2;
  message_lines_.clear();
  std::wstring line;
  for (const wchar_t c : message_) {
    line += c;
    if (c == L'\n' || backend_->TextWidth(line) > limit) {
      if (c == L'\n') line.pop_back();
      message_lines_.push_back(line);
      line.clear();
    }
  }
  message_lines_.push_back(line);
}

// Walks the text before the cursor, the composition and the remaining text as one run of
// characters. Lines break at feeds and after the character that passes the limit, not at spaces.
// On the way it collects the pixel ranges to highlight and looks for the character under a pending
// caret target.
void InputField::LayoutText(const std::wstring& text, int cursor, const ImeState& ime) {
  const int limit = width_ - 16 - kLineHeight / 2;
  const int base = static_cast<int>(message_lines_.size());
  lines_.clear();
  composition_ranges_.clear();
  selected_clause_ranges_.clear();
  selecting_point_ = {};

  std::wstring line;
  // A fresh Range runs from 99999 to 0, so the first min and max set both ends, and start > end
  // marks a line with nothing to highlight.
  Range composition, clause;
  int new_cursor = -1;

  auto line_top = [&] { return (base + static_cast<int>(lines_.size())) * kLineHeight; };
  auto in_line = [&](int y) { return y >= line_top() && y < line_top() + kLineHeight; };
  auto pending = [&] { return caret_target_.x != -1 || caret_target_.y != -1; };

  // Ends the current line; `end` is the text position just before its end.
  auto end_line = [&](int end) {
    // A target to the right of the whole line puts the cursor at the line's end.
    if (pending() && in_line(caret_target_.y) &&
        caret_target_.x >= backend_->TextWidth(line)) {
      new_cursor = end;
      caret_target_ = {};
    }
    // Only the first line holding part of the selected clause counts; the candidate list is placed
    // by it.
    if (selecting_point_.x == -1 && clause.start <= clause.end) {
      selecting_point_ = {clause.start, line_top()};
    }
    lines_.push_back(line);
    composition_ranges_.push_back(composition);
    selected_clause_ranges_.push_back(clause);
    line.clear();
    composition = clause = Range{};
  };

  // `position` is the text index before a text character; composition
  // characters carry the cursor's index and are never hit by a target.
  auto add = [&](wchar_t c, int position, bool composing, bool selected) {
    const int left = backend_->TextWidth(line);
    // The first match from the left wins. With characters 10 wide and the target at x 22, the one
    // at 10 covers 5 to 20 and misses; the one at 20 covers 15 to 30, so the cursor goes before
    // it.
    if (!composing && pending() && in_line(caret_target_.y)) {
      const int w = backend_->TextWidth(std::wstring(1, c));
      if (caret_target_.x >= left - w / 2 && caret_target_.x <= left + w) {
        new_cursor = position;
        caret_target_ = {};
      }
    }
    line += c;
    const int right = backend_->TextWidth(line);
    if (composing) {
      composition.start = std::min(composition.start, left);
      composition.end = std::max(composition.end, right);
      if (selected) {
        clause.start = std::min(clause.start, left);
        clause.end = std::max(clause.end, right);
      }
    }
    if (c == L'\n') {
      // The feed is not drawn, and its own index as the end keeps the cursor in front of it. After
      // a wrap the end is the index past the last character.
      line.pop_back();
      end_line(position);
    } else if (right > limit) {
      end_line(composing ? position : position + 1);
    }
  };

  for (int i = 0; i < cursor; ++i) add(text[i], i, false, false);
  // Taken before the composition is added, so the caret marks where the composition begins.
  caret_ = {backend_->TextWidth(line), line_top()};
  for (int k = 0; k < static_cast<int>(ime.clauses.size()); ++k) {
    for (const wchar_t c : ime.clauses[k]) add(c, cursor, true, k == ime.selected_clause);
  }
  for (int i = cursor; i < static_cast<int>(text.size()); ++i) add(text[i], i, false, false);
  // Runs even with nothing left over, so a text ending in a feed gets an empty line for the caret.
  end_line(static_cast<int>(text.size()));

  // caret_ still holds the old place; the next ProcessInput reads the new cursor and lays out from
  // it.
  if (new_cursor >= 0) backend_->SetCursor(new_cursor);
}

InputField::CandidateLayout InputField::LayoutCandidates(int screen_height) const {
  CandidateLayout layout;
  const int count = static_cast<int>(candidates_.size());
  if (selected_candidate_ < 0 || selected_candidate_ >= count) return layout;
  // With 9 candidates and index 8 selected, the page runs from 6 * (8 / 6) = 6 up to 9: three
  // rows, 45 pixels high, with the highlight on the third.
  layout.first = kCandidatesPerPage * (selected_candidate_ / kCandidatesPerPage);
  layout.last = std::min(layout.first + kCandidatesPerPage, count);

  int width = 120;
  for (int i = layout.first; i < layout.last; ++i) {
    width = std::max(width, backend_->TextWidth(candidates_[i]));
  }
  const int height = (layout.last - layout.first) * kLineHeight;
  const int origin_x = x_ + 8, origin_y = y_ + 6;
  // At -1 no selected clause was laid out, and the list goes by the corner of the text area.
  const int clause_x = selecting_point_.x == -1 ? 0 : selecting_point_.x;
  const int clause_top = origin_y + (selecting_point_.y == -1 ? 0 : selecting_point_.y);
  const int bottom = clause_top + kLineHeight;
  layout.list.x = origin_x + clause_x;
  // Below the clause if there is room, otherwise above. On a screen 720 high with a list of 45, a
  // clause at 600 gives 660 < 688 and the list starts at 631; a clause at 640 gives 700, so it
  // starts at 579.
  layout.list.y = bottom + height < screen_height - 32 ? bottom + 16 : clause_top - 16 - height;
  layout.list.width = width;
  layout.list.height = height;
  layout.highlight = {layout.list.x - 2,
                      layout.list.y + (selected_candidate_ - layout.first) * kLineHeight,
                      width + 4, kLineHeight};
  return layout;
}

void InputField::Draw() {
  const bool is_active = active();
  const int font = SharedFont15();
  kit::SetBlendMode(reverse_color_ ? kit::kBlendInvert : kit::kBlendAlpha, is_active ? 255 : 150);
  DrawFrame(frame_pieces_, 12, x_, y_, x_ + width_, y_ + height_);
  kit::SetBlendMode(kit::kBlendNone, 0);

  const int origin_x = x_ + 8, origin_y = y_ + 6;
  const int base = static_cast<int>(message_lines_.size());
  bool composing = false;
  // Range i belongs to lines_[i], below the prompt's lines. A range that is not empty also sets
  // composing, which hides the caret further down.
  auto highlight = [&](const std::vector<Range>& ranges, unsigned color) {
    kit::SetBlendMode(kit::kBlendAlpha, 100);
    for (int i = 0; i < static_cast<int>(ranges.size()); ++i) {
      if (ranges[i].start > ranges[i].end) continue;
      composing = true;
      const int top = origin_y + (base + i) * kLineHeight;
      kit::DrawBox(origin_x + ranges[i].start, top, origin_x + ranges[i].end, top + kLineHeight,
                   color, true);
    }
    kit::SetBlendMode(kit::kBlendNone, 0);
  };
  // The boxes come before the text so that the text is drawn over them.
  highlight(composition_ranges_, kit::MakeColor(0, 255, 255));
  highlight(selected_clause_ranges_, kit::MakeColor(255, 0, 255));

  const unsigned text_color = reverse_color_ ? kit::MakeColor(255, 255, 255) : kit::MakeColor(0, 0, 0);
  kit::SetBlendMode(kit::kBlendAlpha, 140);
  for (int i = 0; i < base; ++i) {
    kit::DrawText(origin_x, origin_y + i * kLineHeight - 3, message_lines_[i], text_color, font);
  }
  kit::SetBlendMode(kit::kBlendNone, 0);
  for (int i = 0; i < static_cast<int>(lines_.size()); ++i) {
    kit::DrawText(origin_x, origin_y + (base + i) * kLineHeight, lines_[i], text_color, font);
  }

  if (is_active) {
    // Tells the system input method where to open its own window.
    kit::SetImeCaretRect(origin_x + caret_.x, origin_y + caret_.y, 2, kLineHeight);
    if (!composing && blink_count_ < 30) {
      kit::DrawBox(origin_x + caret_.x, origin_y + caret_.y, origin_x + caret_.x + 2,
                   origin_y + caret_.y + kLineHeight, text_color, true);
    }
  }

  int screen_width = 0, screen_height = 0;
  kit::Get2DSize(&screen_width, &screen_height);
  const CandidateLayout page = LayoutCandidates(screen_height);
  if (page.last > page.first) {
    const Rect& list = page.list;
    // The frame reaches 12 pixels beyond the list, which fits in the 16 pixel gap LayoutCandidates
    // leaves to the clause.
    DrawFrame(candidate_pieces_, 12, list.x - 12, list.y - 12, list.x + list.width + 12,
              list.y + list.height + 12);
    kit::SetBlendMode(kit::kBlendAlpha, 100);
    kit::DrawBox(page.highlight.x, page.highlight.y, page.highlight.x + page.highlight.width,
                 page.highlight.y + page.highlight.height, kit::MakeColor(255, 0, 255), true);
    kit::SetBlendMode(kit::kBlendNone, 0);
    for (int i = page.first; i < page.last; ++i) {
      kit::DrawText(list.x, list.y + (i - page.first) * kLineHeight, candidates_[i],
                    kit::MakeColor(0, 0, 0), font);
    }
  }
}
