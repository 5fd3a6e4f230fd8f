/*
 * Runs the chat box: ProcessInput turns a snapshot into focus, tab, drag and layout changes, and
 * Draw paints from the rectangles Layout left behind. Typed text goes from the field through
 * OnEnter to the current card's callback or to the script console, whose answer comes back through
 * AddConsoleLine as the field's prompt. One field serves every tab, so SelectTab swaps texts in
 * and out of it. The tab list stays empty until Init has run, called by the owner or by
 * ProcessInput when the cards changed.
 */
#include "client/ui/input_box.h"

#include <algorithm>

#include "client/base/language.h"
#include "client/ui/ui_super.h"
#include "kit/font.h"
#include "kit/graphics2d.h"
#include "kit/input.h"

InputBox::InputBox(std::shared_ptr<Cards> cards, int screen_width, int screen_height,
                   std::unique_ptr<InputField> field)
    : field_(field ? std::move(field) : std::make_unique<InputField>()),
      cards_(std::move(cards)),
      screen_width_(screen_width),
      screen_height_(screen_height) {
  background_ = LoadFrameTiles(L"resources/images/gui/gui_inputbox_bg.png", 24);
  tab_active_ = LoadFrameTiles(L"resources/images/gui/gui_inputbox_tab_bg.png", 12);
  tab_inactive_ = LoadFrameTiles(L"resources/images/gui/gui_inputbox_tab_inactive_bg.png", 12);
  script_icon_ =
      ResourceManager::LoadImage(L"resources/images/gui/gui_inputbox_tab_script_icon.png");
  // On a 1280 by 720 screen the width is min(512, 600) = 512 and x is 384. A default field starts
  // 19 high, so the box is 71 high and y is 720 - 71 - 16 = 633.
  rect_.width = std::min(static_cast<int>(screen_width * 0.4), 600);
  rect_.height = field_->height() + 52;
  rect_.x = (screen_width - rect_.width) / 2;
  rect_.y = screen_height - rect_.height - 16;
  // The callback holds this, so the box must stay at one address while the field can call it.
  field_->set_on_enter([this](const std::string& text) { return OnEnter(text); });
  Layout();
}

void InputBox::Init() {
  std::vector<Tab> old;
  old.swap(tabs_);
  if (!cards_) return;
  // False on the script tab, whose index is -1, and when there were no tabs before; current_tab_
  // is then left alone.
  const bool on_card_tab = current_tab_ >= 0 && current_tab_ < static_cast<int>(old.size());
  const std::wstring current = on_card_tab ? old[current_tab_].label : std::wstring();
  for (TabCard& card : cards_->TabCards()) {
    Tab tab;
    tab.label = std::move(card.label);
    tab.on_enter = std::move(card.on_enter);
    for (const Tab& before : old) {
      if (before.label != tab.label) continue;
      tab.prompt = before.prompt;
      tab.saved_text = before.saved_text;
      break;
    }
    tabs_.push_back(std::move(tab));
  }
  if (on_card_tab) {
    // A reloaded card keeps its tab; the field keeps what is being typed.
    current_tab_ = 0;
    for (int i = 0; i < static_cast<int>(tabs_.size()); ++i) {
      // If the label is gone, the index stays 0 and the first card, if there is one, gets the text
      // on Enter.
      if (tabs_[i].label == current) current_tab_ = i;
    }
  }
  Layout();
}

void InputBox::Leave() { field_->Deactivate(); }

std::wstring InputBox::hint() const { return field_->active() ? Tr("Esc to walk") : Tr("Enter to chat"); }

// Called from inside field_->ProcessInput. It answers true in each case, so the field is emptied
// even when nobody took the text.
bool InputBox::OnEnter(const std::string& text) {
  if (text.empty()) {
    Leave();
  } else if (current_tab_ == kScriptTab) {
    if (cards_) AddConsoleLine(cards_->RunConsole(text));
  } else if (current_tab_ >= 0 && current_tab_ < static_cast<int>(tabs_.size())) {
    if (tabs_[current_tab_].on_enter) tabs_[current_tab_].on_enter(text);
  }
  return true;
}

// A short scroll-back: an author reads an error and what came before it.
void InputBox::AddConsoleLine(const std::wstring& line) {
  if (line.empty()) return;
  console_lines_.push_back(line);
  while (console_lines_.size() > kConsoleLines) console_lines_.pop_front();
  script_prompt_.clear();
  for (const std::wstring& kept : console_lines_) {
    if (!script_prompt_.empty()) script_prompt_ += L'\n';
    script_prompt_ += kept;
  }
  if (current_tab_ == kScriptTab) field_->set_message(script_prompt_);
}

// Saves the field's text under the old tab before current_tab_ changes, then loads the new tab's.
// Picking the current tab again puts the same text back.
void InputBox::SelectTab(int index) {
  const std::wstring text = field_->Text();
  if (current_tab_ == kScriptTab) {
    script_saved_text_ = text;
  } else if (current_tab_ >= 0 && current_tab_ < static_cast<int>(tabs_.size())) {
    tabs_[current_tab_].saved_text = text;
  }
  current_tab_ = index;
  if (index == kScriptTab) {
    field_->SetText(script_saved_text_);
    field_->set_message(script_prompt_);
    field_->set_reverse_color(true);
  } else if (index >= 0 && index < static_cast<int>(tabs_.size())) {
    field_->SetText(tabs_[index].saved_text);
    field_->set_message(tabs_[index].prompt);
    field_->set_reverse_color(false);
  }
}

void InputBox::ProcessInput(InputSnapshot* input) {
  if (cards_) {
    if (cards_->TabsChanged()) Init();
    // The console's key: no card gets F12 while the script tab is open.
    if (current_tab_ == kScriptTab && input->keys[kit::kKeyF12] == 1) {
      input->keys[kit::kKeyF12] = 0;
      cards_->ReloadCards();
    }
    // Taken before the field runs, because the field wraps its prompt in ProcessInput.
    for (const std::wstring& line : cards_->TakeConsoleLines()) AddConsoleLine(line);
  }
  // Read before the field takes the keys.
  const bool escape = input->held(kit::kKeyEscape);
  const bool shift = input->shift_held();
  const bool paste = InputField::IsPasteChord(*input);
  const bool enter = input->keys[kit::kKeyEnter] == 1;
  // The field empties itself when a text is sent. Asked afterwards, that would look like Enter on
  // an empty box and close it.
  const bool empty = field_->Text().empty();

  field_->ProcessInput(input);

  // The field takes the focus back after its Enter callback, so the Leave in OnEnter does not
  // last; this one does.
  if (field_->active() && (escape || (enter && !shift && empty))) {
    Leave();
  } else if (!field_->active() && (enter || paste)) {
    // The else keeps an Enter that has just left the box from opening it again.
    field_->Activate();
  }

  // Must come before HandleMouse, which sets left_count to 0 once a press starts a drag.
  SelectClickedTab(*input);
  HandleMouse(input);
  Layout();

  // The field may have got the focus only now.
  if (field_->active()) InputField::SwallowKeys(input);
}

void InputBox::SelectClickedTab(const InputSnapshot& input) {
  if (input.left_count != 1) return;
  const int mx = InputState::Global().mouse_x(), my = InputState::Global().mouse_y();
  for (int i = 0; i < static_cast<int>(tabs_.size()); ++i) {
    // Neighbours share 3 pixels, so a click can match two tabs and the later one wins. Each
    // SelectTab first saves what the one before it loaded, so both texts survive.
    if (tabs_[i].rect.Contains(mx, my)) SelectTab(i);
  }
  if (script_tab_.Contains(mx, my)) SelectTab(kScriptTab);
}

void InputBox::HandleMouse(InputSnapshot* input) {
  const int mx = InputState::Global().mouse_x(), my = InputState::Global().mouse_y();
  const bool inside = rect_.Contains(mx, my);

  if (input->left_count == 1 && inside) {
    const int right = rect_.x + rect_.width, bottom = rect_.y + rect_.height;
    // Inside the box the offsets are 0 or more, which leaves -1 free to mean no drag. With the
    // right edge at 896, a press at 890 near the bottom resizes with offset 6; one at 870 moves
    // the box.
    if (mx >= right - kResizeCorner && my >= bottom - kResizeCorner) {
      resize_offset_x_ = right - mx;
      resize_offset_y_ = bottom - my;
    } else {
      move_offset_x_ = mx - rect_.x;
      move_offset_y_ = my - rect_.y;
    }
  }

  if (!input->left) {
    move_offset_x_ = move_offset_y_ = resize_offset_x_ = resize_offset_y_ = -1;
    return;
  }

  if (inside) {
    if (!field_->active()) field_->Activate();
  } else if (!dragging() && field_->active()) {
    Leave();
  }

  if (move_offset_x_ >= 0) {
    rect_.x = mx - move_offset_x_;
    rect_.y = my - move_offset_y_;
  } else if (resize_offset_x_ >= 0) {
    // Only the width follows the mouse; Layout sets the height from the field.
    rect_.width =
        std::min(std::max(kMinWidth, mx + resize_offset_x_ - rect_.x), screen_width_ - rect_.x);
  }
  if (dragging()) {
    input->left = false;
    input->left_count = 0;
  }
}

void InputBox::Layout() {
  // The 52 is 36 pixels above the field and 16 below it. The field wrapped its text at its
  // previous width, so after a resize the height follows in the next ProcessInput.
  const int height = field_->height() + 52;
  // A box at the bottom of the screen grows upwards.
  if (rect_.y + rect_.height > screen_height_ - 36) rect_.y += rect_.height - height;
  // The step above needs the old height. On a screen 720 high, a box at 610 and 94 high ends at
  // 704, past 684; growing to 109 moves it to 595 and the bottom stays at 704.
  rect_.height = height;

  // Kept on screen, however it got off: a smaller screen or a drag.
  rect_.width = std::max(kMinWidth, std::min(rect_.width, screen_width_));
  // Needs the final width. The outer max wins for a box larger than the screen, so its top left
  // corner stays in view.
  rect_.x = std::max(0, std::min(rect_.x, screen_width_ - rect_.width));
  rect_.y = std::max(0, std::min(rect_.y, screen_height_ - rect_.height));

  const int tab_height = kLineHeight + 20;
  int x = rect_.x + 21;
  for (Tab& tab : tabs_) {
    tab.rect = {x, rect_.y - 3, field_->TextWidth(tab.label) + 18, tab_height};
    x += tab.rect.width - 3;  // neighbours overlap
  }
  script_tab_ = {rect_.x + rect_.width - 55, rect_.y - 3, 34, tab_height};

  field_->set_x(rect_.x + 8);
  field_->set_y(rect_.y + 36);
  field_->set_width(rect_.width - 16);
}

void InputBox::Draw() {
  const int x0 = rect_.x, y0 = rect_.y, x1 = rect_.x + rect_.width, y1 = rect_.y + rect_.height;
  kit::SetBlendMode(kit::kBlendAdd, field_->active() ? 255 : 150);
  DrawFrame(background_, 24, x0, y0, x1, y1);
  kit::SetBlendMode(kit::kBlendNone, 0);

  const int font = SharedFont15();
  // Cuts off card tabs that would run under the script tab; the full area is restored after the
  // loop.
  kit::SetClipRect(0, 0, script_tab_.x, screen_height_);
  for (int i = 0; i < static_cast<int>(tabs_.size()); ++i) {
    const Rect& r = tabs_[i].rect;
    DrawFrame(i == current_tab_ ? tab_active_ : tab_inactive_, 12, r.x, r.y, r.x + r.width,
               r.y + r.height);
    kit::SetBlendMode(kit::kBlendAlpha, 100);
    kit::DrawText(r.x + 9, y0 + 8, tabs_[i].label, kit::MakeColor(255, 255, 255), font);
    kit::SetBlendMode(kit::kBlendNone, 0);
    kit::DrawText(r.x + 9, y0 + 7, tabs_[i].label, kit::MakeColor(0, 0, 0), font);
  }
  kit::SetClipRect(0, 0, screen_width_, screen_height_);

  kit::SetBrightness(210, 47, 47);
  const Rect& s = script_tab_;
  DrawFrame(current_tab_ == kScriptTab ? tab_active_ : tab_inactive_, 12, s.x, s.y,
             s.x + s.width, s.y + s.height);
  kit::SetBrightness(255, 255, 255);
  kit::DrawImage(x1 - 46, y0 + 7, script_icon_ ? script_icon_->handle() : -1, true);

  // How to get out of the box or into it, beside the script tab.
  // Left out where the tabs need the room.
  const std::wstring how = hint();
  const int how_x = s.x - kit::GetTextWidth(how, font) - 8;
  // Layout places tabs from left to right, so the last one reaches furthest. The empty test comes
  // first because back() needs an element.
  if (tabs_.empty() || how_x > tabs_.back().rect.x + tabs_.back().rect.width) {
    kit::SetBlendMode(kit::kBlendAlpha, 170);
    kit::DrawText(how_x, y0 + 7, how, kit::MakeColor(0, 0, 0), font);
    kit::SetBlendMode(kit::kBlendNone, 0);
  }

  field_->Draw();
}
