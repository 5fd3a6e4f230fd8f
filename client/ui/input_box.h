// The chat box of the main scene: an InputField in a frame that can be moved
// and resized, with one tab per card that takes typed text and, on the right,
// the script tab, whose text is run as script in a console card.
//
// The box reaches the cards through InputBox::Cards, so its focus, tab and
// layout rules run without the card manager in tests.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/base/input_state.h"
#include "client/base/resource_manager.h"
#include "client/ui/input_field.h"

class InputBox {
 public:
  // A card with a tab, as the box sees it.
  struct TabCard {
    std::wstring label;
    // Fires the card's Enter event with the text (UTF-8); a no-op once the
    // card is gone.
    std::function<void(const std::string&)> on_enter;
  };

  // What the box needs of the cards.
  class Cards {
   public:
    virtual ~Cards() = default;
    // The cards that take typed text, in list order.
    virtual std::vector<TabCard> TabCards() = 0;
    // Runs script-tab text in the console card; answers the prompt to show.
    virtual std::wstring RunConsole(const std::string& text) = 0;
    // The lines the cards had for the script tab (errors, a card stopped,
    // what a reload did) since the last call, oldest first.
    virtual std::vector<std::wstring> TakeConsoleLines() { return {}; }
    // F12 in the script tab: every card changed on disk and every new card
    // folder is loaded again, soon after.
    virtual void ReloadCards() {}
    // True when the card list changed since the last TabCards.
    virtual bool TabsChanged() { return false; }
  };

  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool Contains(int px, int py) const {
      return px >= x && px < x + width && py >= y && py < y + height;
    }
  };

  struct Tab {
    std::function<void(const std::string&)> on_enter;
    std::wstring label;
    std::wstring prompt;
    std::wstring saved_text;  // kept while another tab is shown
    Rect rect;
  };

  static constexpr int kScriptTab = -1;
  // The script tab shows this many of its latest lines above the text.
  static constexpr std::size_t kConsoleLines = 5;
  static constexpr int kMinWidth = 200;
  static constexpr int kResizeCorner = 18;

  // The box starts centred above the bottom of a screen of that size,
  // without the focus: the world begins walking. `cards` may be empty: no tabs and no console then. `field`
  // defaults to one on the kit's text input.
  InputBox(std::shared_ptr<Cards> cards, int screen_width, int screen_height,
           std::unique_ptr<InputField> field = nullptr);

  // Rebuilds the tabs from the cards, keeping the current tab and each
  // tab's text and prompt by label. Done again whenever the cards change.
  void Init();
  // Takes the snapshot before anyone else; swallows the keys while active.
  void ProcessInput(InputSnapshot* input);
  // Background, tabs, then the field; leaves the brightness at full.
  void Draw();
  void AdvanceBlink() { field_->AdvanceBlink(); }
  // What the box says of the keys: "Esc to walk" while it has them,
  // "Enter to chat" otherwise.
  std::wstring hint() const;

  void set_screen_size(int width, int height) {
    screen_width_ = width;
    screen_height_ = height;
  }
  void SelectTab(int index);

  const Rect& rect() const { return rect_; }
  void set_position(int x, int y) {
    rect_.x = x;
    rect_.y = y;
  }
  const std::vector<Tab>& tabs() const { return tabs_; }
  const Rect& script_tab_rect() const { return script_tab_; }
  int current_tab() const { return current_tab_; }
  // The script tab's lines, one per line feed.
  const std::wstring& script_prompt() const { return script_prompt_; }
  InputField& field() { return *field_; }
  const InputField& field() const { return *field_; }
  bool dragging() const { return move_offset_x_ >= 0 || resize_offset_x_ >= 0; }

  static constexpr int kLineHeight = 15;

 private:
  bool OnEnter(const std::string& text);
  void Leave();
  void SelectClickedTab(const InputSnapshot& input);
  void HandleMouse(InputSnapshot* input);
  void Layout();
  void AddConsoleLine(const std::wstring& line);

  Rect rect_{100, 100, 800, 100};
  std::unique_ptr<InputField> field_;
  std::vector<ImageHandlePtr> background_;
  std::vector<ImageHandlePtr> tab_active_;
  std::vector<ImageHandlePtr> tab_inactive_;
  ImageHandlePtr script_icon_;
  int move_offset_x_ = -1, move_offset_y_ = -1;
  int resize_offset_x_ = -1, resize_offset_y_ = -1;
  int current_tab_ = 0;
  std::vector<Tab> tabs_;
  Rect script_tab_;
  std::deque<std::wstring> console_lines_;
  std::wstring script_prompt_;
  std::wstring script_saved_text_;
  std::shared_ptr<Cards> cards_;
  int screen_width_;
  int screen_height_;
};
