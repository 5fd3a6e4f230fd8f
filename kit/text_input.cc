// Text-input handles and the input method (see text_input.h).
// SDL delivers typed text as SDL_TEXTINPUT and the input method's
// composition as SDL_TEXTEDITING; editing keys come as SDL_KEYDOWN. Text
// input is started while a handle has the focus, so that the input method
// only opens for a focused field.
#include "kit/text_input.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "kit/graphics2d.h"
#include "kit/internal2d.h"
#include "network/text.h"

namespace kit {

// Holds editable text fields and feeds them from SDL. A TextBuffer keeps its text, cursor and
// selection, the last two as positions in text_ that are clamped to its length. The free functions
// reach the buffers by handle through one shared State; a dead handle gives -1, an empty string or
// no focus. TextInputHandleEvent passes typed text and keys to the focused buffer only, and each
// change of focus ends in SyncTextInput, which starts or stops SDL's text input to match.
void TextBuffer::SetText(const std::wstring& text) {
  text_ = text.substr(0, static_cast<std::size_t>(std::max(0, max_length_)));
  cursor_ = static_cast<int>(text_.size());
  sel_start_ = sel_end_ = anchor_ = -1;
}

void TextBuffer::SetCursor(int position) {
  cursor_ = std::clamp(position, 0, static_cast<int>(text_.size()));
}

// The ends may come in either order. Only two negative values clear the selection, so (-1, 5)
// selects 0 … 5. The cursor does not move.
void TextBuffer::SetSelection(int start, int end) {
  if (start < 0 && end < 0) {
    sel_start_ = sel_end_ = anchor_ = -1;
    return;
  }
  int length = static_cast<int>(text_.size());
  sel_start_ = std::clamp(std::min(start, end), 0, length);
  sel_end_ = std::clamp(std::max(start, end), 0, length);
  anchor_ = sel_start_;
}

void TextBuffer::DeleteSelection() {
  if (HasSelection()) {
    text_.erase(sel_start_, sel_end_ - sel_start_);
    cursor_ = sel_start_;
  }
  sel_start_ = sel_end_ = anchor_ = -1;
}

void TextBuffer::Insert(const std::wstring& text) {
  if (ended_) return;
  // Done before the room is measured, so that replaced text makes space: at a limit of 10 with 10
  // characters, 3 of them selected, three new ones fit. Whatever exceeds the room is cut off.
  DeleteSelection();
  int room = max_length_ - static_cast<int>(text_.size());
  if (room <= 0) return;
  std::wstring part = text.substr(0, static_cast<std::size_t>(room));
  text_.insert(cursor_, part);
  cursor_ += static_cast<int>(part.size());
}

// Cleans the text before Insert, so dropped characters do not use up the length limit. CR LF and a
// lone CR become one line feed, a tab becomes a space, and other control characters vanish.
void TextBuffer::Paste(const std::wstring& text) {
  std::wstring clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c == L'\r') {
      clean += L'\n';
      if (i + 1 < text.size() && text[i + 1] == L'\n') ++i;
    } else if (c == L'\t') {
      clean += L' ';
    } else if (c == L'\n' || !(c < 0x20 || (c >= 0x7F && c < 0xA0))) {
      clean += c;
    }
  }
  Insert(clean);
}

void TextBuffer::Backspace() {
  if (ended_) return;
  if (HasSelection()) return DeleteSelection();
  sel_start_ = sel_end_ = anchor_ = -1;
  if (cursor_ > 0) text_.erase(--cursor_, 1);
}

void TextBuffer::Delete() {
  if (ended_) return;
  if (HasSelection()) return DeleteSelection();
  sel_start_ = sel_end_ = anchor_ = -1;
  if (cursor_ < static_cast<int>(text_.size())) text_.erase(cursor_, 1);
}

void TextBuffer::Move(int to, bool select) {
  if (ended_) return;
  to = std::clamp(to, 0, static_cast<int>(text_.size()));
  if (select) {
    // The anchor stays while the cursor moves. From 5, two steps left with select set give 4 … 5,
    // then 3 … 5; two steps back meet the anchor and leave no selection.
    if (!HasSelection()) anchor_ = cursor_;
    sel_start_ = std::min(anchor_, to);
    sel_end_ = std::max(anchor_, to);
    if (sel_start_ == sel_end_) sel_start_ = sel_end_ = -1;
  } else {
    sel_start_ = sel_end_ = anchor_ = -1;
  }
  cursor_ = to;
}

void TextBuffer::MoveLeft(bool select) {
  // A plain step with a selection only collapses it to its left edge. At the start of the text the
  // line below asks for -1, which Move clamps to 0.
  if (!select && HasSelection()) return Move(sel_start_, false);
  Move(cursor_ - 1, select);
}
void TextBuffer::MoveRight(bool select) {
  if (!select && HasSelection()) return Move(sel_end_, false);
  Move(cursor_ + 1, select);
}
void TextBuffer::MoveHome(bool select) { Move(0, select); }
void TextBuffer::MoveEnd(bool select) { Move(static_cast<int>(text_.size()), select); }

void TextBuffer::SelectAll() {
  // Keeps an empty text from getting a selection of 0 … 0.
  if (text_.empty()) return;
  sel_start_ = anchor_ = 0;
  sel_end_ = cursor_ = static_cast<int>(text_.size());
}

std::wstring TextBuffer::SelectedText() const {
  if (!HasSelection()) return {};
  return text_.substr(sel_start_, sel_end_ - sel_start_);
}

namespace {

struct State {
  // A handle is an index into this list. Deleting one leaves a null slot instead of shrinking the
  // list, so the other handles stay valid and no number is given out twice.
  std::vector<std::unique_ptr<TextBuffer>> inputs;
  int active = -1;
  bool ime = false;
  std::wstring composition;
  int composition_cursor = 0;
  // A negative x means that no caret has been set, and SyncTextInput then sends none.
  SDL_Rect caret{-1, -1, 0, 0};
};

State& S() {
  static State state;
  return state;
}

TextBuffer* Find(int handle) {
  State& s = S();
  if (handle < 0 || handle >= static_cast<int>(s.inputs.size())) return nullptr;
  return s.inputs[handle].get();
}

// The caret in window coordinates, for the input method's own window.
void SendCaret() {
  SDL_Rect rect = S().caret;
  // Both corners are mapped as points and the size is taken from their difference.
  int x2 = rect.x + rect.w, y2 = rect.y + rect.h;
  detail::DrawToWindow(&rect.x, &rect.y);
  detail::DrawToWindow(&x2, &y2);
  rect.w = x2 - rect.x;
  rect.h = y2 - rect.y;
  SDL_SetTextInputRect(&rect);
}

// Text input runs while a handle has the focus.
void SyncTextInput() {
  // Without a window this does nothing; a handle focused earlier gets its text input when
  // TextInputOpen calls this again.
  if (!detail::Window()) return;
  State& s = S();
  if (Find(s.active)) {
    if (!SDL_IsTextInputActive()) SDL_StartTextInput();
    if (s.caret.x >= 0) SendCaret();
  } else {
    if (SDL_IsTextInputActive()) SDL_StopTextInput();
    s.composition.clear();
  }
}

void HandleKey(TextBuffer& input, const SDL_KeyboardEvent& key) {
  bool shift = (key.keysym.mod & KMOD_SHIFT) != 0;
  bool ctrl = (key.keysym.mod & KMOD_CTRL) != 0;
  switch (key.keysym.sym) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
      input.Enter();
      break;
    case SDLK_BACKSPACE: input.Backspace(); break;
    case SDLK_DELETE: input.Delete(); break;
    case SDLK_LEFT: input.MoveLeft(shift); break;
    case SDLK_RIGHT: input.MoveRight(shift); break;
    case SDLK_HOME: input.MoveHome(shift); break;
    case SDLK_END: input.MoveEnd(shift); break;
    case SDLK_a:
      if (ctrl) input.SelectAll();
      break;
    case SDLK_c:
    case SDLK_x:
      if (ctrl && input.HasSelection()) {
        SDL_SetClipboardText(WideToUtf8(input.SelectedText()).c_str());
        // Comes after the copy; with a selection, Backspace removes just that.
        if (key.keysym.sym == SDLK_x) input.Backspace();
      }
      break;
    case SDLK_v:
      if (ctrl && SDL_HasClipboardText()) {
        char* text = SDL_GetClipboardText();
        if (text) {
          input.Paste(Utf8ToWide(text));
          // SDL hands over ownership of the clipboard string, so it is freed once converted.
          SDL_free(text);
        }
      }
      break;
    default:
      break;
  }
}

}  // namespace

int CreateTextInput(int max_length) {
  if (max_length <= 0) return -1;
  State& s = S();
  s.inputs.push_back(std::make_unique<TextBuffer>(max_length));
  return static_cast<int>(s.inputs.size() - 1);
}

int DeleteTextInput(int handle) {
  State& s = S();
  if (!Find(handle)) return -1;
  s.inputs[handle].reset();
  if (s.active == handle) {
    s.active = -1;
    SyncTextInput();
  }
  return 0;
}

// Passing a handle that does not exist, such as -1, removes the focus; that also returns 0.
int SetActiveTextInput(int handle) {
  State& s = S();
  TextBuffer* input = Find(handle);
  if (input) input->SetEnded(false);  // focusing resumes editing
  s.active = input ? handle : -1;
  SyncTextInput();
  return 0;
}

int GetActiveTextInput() { return S().active; }

int CheckTextInputEnded(int handle) {
  TextBuffer* input = Find(handle);
  return input ? (input->Ended() ? 1 : 0) : -1;
}

int ReactivateTextInput(int handle) {
  TextBuffer* input = Find(handle);
  if (!input) return -1;
  input->SetEnded(false);
  return 0;
}

std::wstring GetTextInputText(int handle) {
  TextBuffer* input = Find(handle);
  return input ? input->Text() : std::wstring();
}

int SetTextInputText(int handle, const std::wstring& text) {
  TextBuffer* input = Find(handle);
  if (!input) return -1;
  input->SetText(text);
  return 0;
}

int GetTextInputCursor(int handle) {
  TextBuffer* input = Find(handle);
  return input ? input->Cursor() : -1;
}

int SetTextInputCursor(int handle, int position) {
  TextBuffer* input = Find(handle);
  if (!input) return -1;
  input->SetCursor(position);
  return 0;
}

int SetTextInputSelection(int handle, int start, int end) {
  TextBuffer* input = Find(handle);
  if (!input) return -1;
  input->SetSelection(start, end);
  return 0;
}

int SetClipboardText(const std::string& text) {
  return SDL_SetClipboardText(text.c_str()) == 0 ? 0 : -1;
}

int GetTextInputSelection(int handle, int* start, int* end) {
  TextBuffer* input = Find(handle);
  if (!input) return -1;
  bool any = input->HasSelection();
  if (start) *start = any ? input->SelectionStart() : -1;
  if (end) *end = any ? input->SelectionEnd() : -1;
  return 0;
}

// The switch only decides whether GetImeState reports a composition; SDL's text input follows the
// focus instead.
int SetImeEnabled(bool on) {
  S().ime = on;
  if (!on) S().composition.clear();
  return 0;
}

int GetImeState(ImeState* state) {
  State& s = S();
  // Reset before the early return, so a result of 0 leaves no old composition with the caller.
  if (state) *state = ImeState();
  if (!s.ime || s.composition.empty() || !Find(s.active)) return 0;
  if (state) {
    state->composition = s.composition;
    state->cursor = std::clamp(s.composition_cursor, 0, static_cast<int>(s.composition.size()));
    // The whole composition is reported as a single clause, which is also the selected one.
    state->clauses.push_back({0, static_cast<int>(s.composition.size())});
    state->selected_clause = 0;
  }
  return 1;
}

int SetImeCaretRect(int x, int y, int width, int height) {
  State& s = S();
  // The input method's window is placed in pixels.
  const double scale = Get2DScale();
  const auto pixels = [scale](int units) { return static_cast<int>(std::lround(units * scale)); };
  SDL_Rect rect{pixels(x), pixels(y), pixels(width), pixels(height)};
  // The same rectangle can be set every frame without a call to SDL. A changed one is stored even
  // while text input is off, and SyncTextInput sends it at the next focus.
  if (rect.x == s.caret.x && rect.y == s.caret.y && rect.w == s.caret.w && rect.h == s.caret.h)
    return 0;
  s.caret = rect;
  if (detail::Window() && SDL_IsTextInputActive()) SendCaret();
  return 0;
}

namespace detail {

void TextInputOpen() {
  State& s = S();
  s.composition.clear();
  s.caret = SDL_Rect{-1, -1, 0, 0};
  // SDL starts text input with the video subsystem; only a focused handle
  // should have it.
  SDL_StopTextInput();
  SyncTextInput();
}

void TextInputHandleEvent(const SDL_Event& event) {
  State& s = S();
  TextBuffer* input = Find(s.active);
  if (!input) return;
  switch (event.type) {
    case SDL_TEXTINPUT:
      // The committed text takes the place of the composition. Left uncleared, it would keep the
      // editing keys below blocked.
      s.composition.clear();
      input->Insert(Utf8ToWide(event.text.text));
      break;
    case SDL_TEXTEDITING:
      s.composition = Utf8ToWide(event.edit.text);
      s.composition_cursor = event.edit.start;
      break;
    case SDL_TEXTEDITING_EXT:  // compositions longer than the short event holds
      s.composition = event.editExt.text ? Utf8ToWide(event.editExt.text) : std::wstring();
      s.composition_cursor = event.editExt.start;
      break;
    case SDL_KEYDOWN:
      // While composing, the input method owns the editing keys.
      if (s.composition.empty()) HandleKey(*input, event.key);
      break;
    default:
      break;
  }
}

}  // namespace detail

}  // namespace kit
