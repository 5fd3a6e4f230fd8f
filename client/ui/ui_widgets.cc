/*
 * Implements input, layout and drawing for the board, button, group, label and list. A container
 * hands the input snapshot to its children before looking at it, so a child that clears the press
 * keeps its parent from acting on it; in Update it lays itself out before its children. A label
 * measures characters when its text is set and breaks lines on each layout. A list computes item
 * offsets, the visible range and the thumb in Update, and its drawing and next input pass rely on
 * them.
 */
#include "client/ui/ui_widgets.h"

#include <cwctype>

#include <algorithm>
#include <cstdio>

#include "client/base/input_state.h"
#include "client/script/script_environment.h"
#include "client/ui/ui_font.h"
#include "kit/font.h"
#include "kit/graphics2d.h"

namespace {

constexpr wchar_t kBoardImage[] = L"resources/images/gui/gui_board_bg.png";
constexpr wchar_t kButtonImage[] = L"resources/images/gui/gui_button_base.png";

bool FreshPress(const InputSnapshot& input) { return input.left_count == 1; }

void ConsumeMouse(InputSnapshot* input) {
  input->left = false;
  input->left_count = 0;
}

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return 0;
}

}  // namespace

// Board

UIBoard::UIBoard() : tiles_(LoadFrameTiles(kBoardImage, 24)) {}

void UIBoard::ProcessInput(InputSnapshot* input) {
  ProcessChildrenInput(input);
  const InputState& state = InputState::Global();
  // When a child has consumed the press, the board is not raised, and the cleared left flag makes
  // the grab let go as on a release.
  if (FreshPress(*input) && Contains(state.mouse_x(), state.mouse_y())) BringToFront();
  grab.ProcessInput(this, input, state.mouse_x(), state.mouse_y());
}

void UIBoard::Update() {
  UpdateLayout();
  UpdateChildren();
}

void UIBoard::Draw() {
  if (!visible) return;
  kit::SetBlendMode(kit::kBlendAdd, 255);
  DrawFrame(tiles_, 24, x0(), y0(), x1(), y1());
  kit::SetBlendMode(kit::kBlendNone, 0);
  DrawChildren();
}

// Button

UIButton::UIButton() : tiles_(LoadFrameTiles(kButtonImage, 12)) {}

void UIButton::ProcessInput(InputSnapshot* input) {
  ProcessChildrenInput(input);
  const InputState& state = InputState::Global();
  if (FreshPress(*input) && Contains(state.mouse_x(), state.mouse_y()) && click_callback) {
    click_callback();
  }
}

// Its children are drawn, so they are laid out too.
void UIButton::Update() {
  UpdateLayout();
  UpdateChildren();
}

void UIButton::Draw() {
  if (!visible) return;
  DrawFrame(tiles_, 12, x0(), y0(), x1(), y1());
  DrawChildren();
}

// Group

void UIGroup::ProcessInput(InputSnapshot* input) { ProcessChildrenInput(input); }

void UIGroup::Update() {
  UpdateLayout();
  UpdateChildren();
}

void UIGroup::Draw() {
  if (visible) DrawChildren();
}

// Label

void UILabel::SetText(const std::wstring& text) {
  text_ = text;
  const int font = SharedFont15();
  // Widths are cached per character, so a layout only sums them. lines_ still indexes the previous
  // text until UpdateLayout runs, which must happen before Draw: substr throws when a start lies
  // beyond a shorter text.
  char_widths_.resize(text_.size());
  for (size_t i = 0; i < text_.size(); ++i) {
    char_widths_[i] = kit::GetTextWidth(std::wstring(1, text_[i]), font);
  }
}

// The text up to its first line feed, cut where it and the "…" fit.
void UILabel::CutLine(int limit) {
  const int count = static_cast<int>(std::find(text_.begin(), text_.end(), L'\n') - text_.begin());
  int width = 0;
  for (int i = 0; i < count; ++i) width += char_widths_[i];
  cut_ = width > limit || count < static_cast<int>(text_.size());
  int end = count;
  if (cut_) {
    const int dots = kit::GetTextWidth(L"\u2026", SharedFont15());
    end = 0;
    // With characters and dots 10 wide and a limit of 45, six characters need 60, so the loop
    // stops at three: 30 + 10 fits, 40 + 10 does not. If not even one fits, end stays 0 and Draw
    // skips the line, ellipsis included.
    for (int used = 0; end < count && used + char_widths_[end] + dots <= limit; ++end) {
      used += char_widths_[end];
    }
  }
  lines_.assign(1, {0, end});
}

// Lines wrap after the last space that fits, and the space itself is on
// neither line; a word longer than the limit is broken where it overflows.
void UILabel::BreakLines(int limit) {
  lines_.clear();
  int start = 0, w = 0;
  int space = -1;  // the last space of the current line
  const int count = static_cast<int>(text_.size());
  auto width_of = [this](int from, int to) {
    int sum = 0;
    for (int k = from; k < to; ++k) sum += char_widths_[k];
    return sum;
  };
  // With characters 10 wide and a limit of 50, "abc def" overflows at the e: the line (0, 3) is
  // stored, the next starts at 4 and w restarts at 10 for the d already passed.
  for (int i = 0; i < count; ++i) {
    if (text_[i] == L'\n') {
      lines_.emplace_back(start, i);
      start = i + 1;
      w = 0;
      space = -1;
      continue;
    }
    const int c = char_widths_[i];
    if (w + c > limit && i > start) {
      if (text_[i] == L' ') {
        lines_.emplace_back(start, i);
        start = i + 1;
        w = 0;
        space = -1;
        continue;
      }
      if (space > start) {
        lines_.emplace_back(start, space);
        start = space + 1;
        w = width_of(start, i);
        space = -1;
      }
      // A character wider than the limit gets a line of its own rather than
      // an empty line before it.
      if (w + c > limit && i > start) {
        lines_.emplace_back(start, i);
        start = i;
        w = 0;
      }
    }
    if (text_[i] == L' ') space = i;
    w += c;
  }
  // Runs unconditionally, so empty text still has one line and a trailing line feed adds an empty
  // one.
  lines_.emplace_back(start, count);
}

// Width comes first because it decides the line breaks, and the number of lines then gives the
// height, so the requested height is ignored. Three lines ask for 51 pixels, unless docking to
// both top and bottom stretches the label.
void UILabel::UpdateLayout() {
  int px, py, pw, ph;
  ParentArea(&px, &py, &pw, &ph);
  if ((docking & kDockingLeft) && (docking & kDockingRight)) {
    abs_width = pw - right - left;
  } else if (width > 0) {
    abs_width = width;
  } else {
    abs_width = 0;
    for (int c : char_widths_) abs_width += c;
  }
  if (ellipsis) {
    CutLine(abs_width + offset_width);
  } else {
    cut_ = false;
    BreakLines(abs_width + offset_width);
  }
  abs_x = px + left;  // whatever the docking
  DockAxis(py, ph, top, bottom, kLineHeight * static_cast<int>(lines_.size()),
           docking & kDockingTop, docking & kDockingBottom, docking & kDockingVerticalCentre,
           &abs_y, &abs_height);
}

void UILabel::ProcessInput(InputSnapshot* input) {
  const InputState& state = InputState::Global();
  if (!FreshPress(*input) || !Contains(state.mouse_x(), state.mouse_y()) || !isolate()) return;
  ScriptEnvironment* environment = ScriptEnvironment::FromIsolate(isolate());
  if (!environment) return;
  // The handler is card code: it gets the same time limit as every event.
  environment->TimedExecute([this](v8::Local<v8::Context> context) {
    v8::Isolate* isolate = context->GetIsolate();
    v8::HandleScope scope(isolate);
    v8::Local<v8::Value> handler = onclick();
    if (handler.IsEmpty() || !handler->IsFunction()) return;
    v8::TryCatch try_catch(isolate);
    if (handler.As<v8::Function>()->Call(context, context->Global(), 0, nullptr).IsEmpty()) return;
  });
}

void UILabel::Update() { UpdateLayout(); }

void UILabel::Draw() {
  if (!visible) return;
  if (bgcolor.alpha != 0) {
    kit::SetBlendMode(kit::kBlendAlpha, bgcolor.alpha);
    kit::DrawBox(x0(), y0(), x1(), y1(), kit::MakeColor(bgcolor.red, bgcolor.green, bgcolor.blue),
                 true);
    kit::SetBlendMode(kit::kBlendNone, 0);
  }
  const int font = SharedFont15();
  const unsigned text_color = kit::MakeColor(color.red, color.green, color.blue);
  for (size_t n = 0; n < lines_.size(); ++n) {
    const auto [start, end] = lines_[n];
    if (end <= start) continue;
    kit::DrawText(x0(), y0() + 1 + kLineHeight * static_cast<int>(n),
                  text_.substr(start, end - start) + (cut_ ? L"\u2026" : L""), text_color, font);
  }
}

// Fewer than 7 characters give opaque white; otherwise the first character is skipped unchecked
// and non-hex digits count as 0. "#ff800040" gives red 255, green 8 * 16 = 128, blue 0 and alpha
// 64; without a full fourth pair alpha is 255.
UILabel::Color UILabel::ParseColor(const std::wstring& text) {
  Color color;
  if (text.size() < 7) return color;
  auto byte = [&text](size_t at) {
    return static_cast<std::uint8_t>(HexDigit(text[at]) * 16 + HexDigit(text[at + 1]));
  };
  color.red = byte(1);
  color.green = byte(3);
  color.blue = byte(5);
  color.alpha = text.size() >= 9 ? byte(7) : 255;
  return color;
}

std::optional<UILabel::Color> UILabel::ReadColor(const std::wstring& text) {
  if ((text.size() != 7 && text.size() != 9) || text[0] != L'#') return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (!std::iswxdigit(text[i]) || text[i] > 0x7F) return std::nullopt;
  }
  return ParseColor(text);
}

std::string UILabel::FormatColor(const Color& color) {
  char text[10];
  std::snprintf(text, sizeof text, "#%02x%02x%02x%02x", color.red, color.green, color.blue,
                color.alpha);
  return text;
}

// List

UIList::UIList() : tiles_(LoadFrameTiles(kButtonImage, 12)) {}

void UIList::ProcessInput(InputSnapshot* input) {
  for (const auto& item : items()) item->ProcessInput(input);
  const InputState& state = InputState::Global();
  const int mx = state.mouse_x(), my = state.mouse_y();
  const bool inside = Contains(mx, my);
  const bool on_thumb = x1() - 22 <= mx && mx <= x1() - 6 && y0() + thumb_offset <= my &&
                        my <= y0() + thumb_offset + thumb_height;
  if (FreshPress(*input) && on_thumb) BringToFront();
  if (!input->left) {
    thumb_grab = -1;
  } else if (!state.prev_left() && thumb_grab < 0 && on_thumb) {
    thumb_grab = my - thumb_offset - y0();
  }
  if (thumb_grab >= 0) {
    // A thumb as tall as the list has no track to move along.
    const int track = abs_height + offset_height - thumb_height;
    if (track > 0) {
      // In a list 200 high with max_scroll 600 and a thumb of 50, the track is 150, so a thumb top
      // 75 below the list's top gives 75 / 150 * 600 = 300. Pulling past either end is caught by
      // the clamp below.
      scroll = static_cast<int>(static_cast<double>(my - y0() - thumb_grab) / track * max_scroll);
    }
    ConsumeMouse(input);
  } else if (inside && input->wheel != 0) {
    scroll -= input->wheel * 20;
    // Cleared so that an enclosing list, which runs after its items, does not scroll too.
    input->wheel = 0;
  }
  scroll = std::clamp(scroll, 0, std::max(0, max_scroll));
}

void UIList::Update() {
  UpdateLayout();
  const int visible_height = abs_height + offset_height;
  int y = -scroll, total = 0;
  first_visible = last_visible = -1;
  const std::vector<std::shared_ptr<UIBase>> list = items();
  for (int index = 0; index < static_cast<int>(list.size()); ++index) {
    UIBase& item = *list[index];
    // Replaces the item's own offset; the 12 cancels the default top margin, so items stack
    // without gaps.
    item.offset_y = y - 12;
    item.Update();
    const int h = item.abs_height + item.offset_height;
    total += h;
    y += h;
    // The range starts at the first item whose bottom edge is below the list's top: with scroll 50
    // and items 30 high the bottoms are -20, 10, 40, so at index 1. It ends with the first later
    // item whose bottom passes visible_height.
    if (first_visible == -1 && y > 0) {
      first_visible = index;
    } else if (y > visible_height && last_visible == -1) {
      last_visible = index;
    }
  }
  if (last_visible == -1) last_visible = static_cast<int>(list.size()) - 1;
  max_scroll = std::max(0, total - visible_height);
  // Overflow here also means max_scroll is above 0, which the division below needs.
  if (visible_height < total) {
    // 200 visible of 800 pixels gives 50; of 5000 it would give 8, so 24 is used.
    thumb_height = std::max(visible_height * visible_height / total, 24);
    thumb_offset = static_cast<int>(static_cast<double>(scroll) / max_scroll *
                                    (visible_height - thumb_height));
  } else {
    thumb_height = thumb_offset = 0;
  }
  // Applied last because max_scroll is only known now; the items move to it on the next Update.
  if (scroll_request >= 0) {
    scroll = std::min(scroll_request, max_scroll);
    scroll_request = -1;
  }
}

void UIList::Draw() {
  if (!visible) return;
  kit::SetClipRect(x0(), y0(), x1(), y1());
  if (first_visible >= 0) {
    const std::vector<std::shared_ptr<UIBase>> list = items();
    for (int index = first_visible; index <= last_visible && index < static_cast<int>(list.size());
         ++index) {
      list[index]->Draw();
    }
  }
  int screen_width = 0, screen_height = 0;
  kit::Get2DSize(&screen_width, &screen_height);
  // The clip is reset to the whole screen, not to an earlier rectangle, and before the thumb is
  // drawn.
  kit::SetClipRect(0, 0, screen_width, screen_height);
  if (thumb_height > 0) {
    DrawFrame(tiles_, 12, x1() - 22, y0() + thumb_offset, x1() - 22 + 16,
              y0() + thumb_offset + thumb_height);
  }
}
