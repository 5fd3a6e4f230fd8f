// The five widget classes: a movable, resizable board (every card's root), a
// framed button with a native click action, an invisible group, a wrapped
// text label with colours and a click handler, and a scrolling list.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/ui/ui_base.h"

class UIBoard : public UIBase {
 public:
  UIBoard();
  void ProcessInput(InputSnapshot* input) override;
  void Update() override;
  void Draw() override;

  // The size bounds of resizing and the grabs.
  DragResize grab;

 private:
  std::vector<ImageHandlePtr> tiles_;
};

class UIButton : public UIBase {
 public:
  UIButton();
  void ProcessInput(InputSnapshot* input) override;
  void Update() override;
  void Draw() override;

  // Run on a fresh press inside; native code only.
  std::function<void()> click_callback;

 private:
  std::vector<ImageHandlePtr> tiles_;
};

class UIGroup : public UIBase {
 public:
  void ProcessInput(InputSnapshot* input) override;
  void Update() override;
  void Draw() override;
};

class UILabel : public UIBase {
 public:
  struct Color {
    std::uint8_t red = 255, green = 255, blue = 255, alpha = 255;
    bool operator==(const Color&) const = default;
  };
  static constexpr int kLineHeight = 17;

  void SetText(const std::wstring& text);
  const std::wstring& text() const { return text_; }
  // (start, end) of each laid-out line; the end excludes a line feed.
  const std::vector<std::pair<int, int>>& lines() const { return lines_; }

  void UpdateLayout() override;
  void ProcessInput(InputSnapshot* input) override;
  void Update() override;
  void Draw() override;

  // "#rrggbbaa"-style texts; see the parser for what short texts give.
  static Color ParseColor(const std::wstring& text);
  // "#RRGGBB" or "#RRGGBBAA" in hex digits of either case, nothing else.
  static std::optional<Color> ReadColor(const std::wstring& text);
  static std::string FormatColor(const Color& color);

  Color color;
  Color bgcolor;
  // One line, cut with "…" where it would overflow, instead of wrapping
  // (a list of names stays one line per name).
  bool ellipsis = false;
  // The label's one line ends with "…" (ellipsis set and the text too long).
  bool cut() const { return cut_; }

 private:
  void BreakLines(int limit);
  void CutLine(int limit);

  std::wstring text_;
  std::vector<int> char_widths_;
  std::vector<std::pair<int, int>> lines_{{0, 0}};
  bool cut_ = false;
};

class UIList : public UIBase {
 public:
  UIList();
  void ProcessInput(InputSnapshot* input) override;
  void Update() override;
  void Draw() override;

  std::vector<std::shared_ptr<UIBase>> items() const { return Members(kItems); }
  bool AddItem(v8::Local<v8::Value> w) { return AddMember(kItems, w); }
  bool RemoveItem(v8::Local<v8::Value> w) { return RemoveMember(kItems, w); }

  int scroll = 0;
  int max_scroll = 0;
  int scroll_request = -1;
  int thumb_height = 0;
  int thumb_offset = 0;
  int thumb_grab = -1;
  int first_visible = -1, last_visible = -1;

 private:
  std::vector<ImageHandlePtr> tiles_;
};
