/*
 * Places a framed name and an optional speech balloon over a character's head and moves both there
 * a little per frame. A frame runs in two steps: Place projects the head and stores the result,
 * then Draw consumes it, so a second Draw without a new Place draws nothing. Between the two,
 * Footprint gives the settled area, from which a caller can choose the lift it passes to Draw. The
 * eased positions persist across frames, while name and content come anew from Place.
 */
#include "client/ui/name_tip.h"

#include <algorithm>

#include "client/ui/ui_base.h"
#include "client/ui/ui_font.h"
#include "kit/camera.h"
#include "kit/font.h"
#include "kit/graphics2d.h"

namespace {

constexpr wchar_t kTipImage[] = L"resources/images/gui/gui_name_tip_base.png";
constexpr wchar_t kBalloonImage[] = L"resources/images/gui/gui_balloon_base.png";

constexpr int kTipHeight = 27;
constexpr int kTail = 24;  // the tail piece below the balloon's frame

bool InView(const kit::ScreenPoint& point) { return point.depth > 0.0f && point.depth < 1.0f; }

int Handle(const std::vector<ImageHandlePtr>& pieces, size_t index) {
  return index < pieces.size() && pieces[index] ? pieces[index]->handle() : -1;
}

}  // namespace

NameTip::NameTip()
    : tip_pieces_(LoadFrameTiles(kTipImage, 12)),
      balloon_pieces_(ResourceManager::LoadDividedImage(kBalloonImage, 9, 3, 3, 24, 24)) {}

bool NameTip::Visible(const glm::vec3& point) {
  const glm::vec3 offset = point - kit::GetCameraPosition();
  return glm::dot(offset, offset) < kMaxSquaredDistance && InView(kit::WorldToScreen(point));
}

// Division truncates towards zero in both directions. From 0 to 10 the values run 2, 4, 5, 6, 7,
// 8, 9, 10: with fewer than four left the step is 0 and one unit is added instead.
int NameTip::Ease(int current, int target) {
  const int step = (target - current) / 4;
  if (step != 0) return current + step;
  return current + (target > current) - (target < current);
}

bool NameTip::Place(const glm::vec3& foot, float head_height, const std::wstring& name,
                    const std::shared_ptr<UIBase>& content) {
  // Last frame's place and content go first, so after a refusal Draw stops at `placed_` and the
  // widget is no longer held.
  placed_ = false;
  content_.reset();
  const float height = head_height > 0.0f ? head_height : kDefaultHeadHeight;
  const kit::ScreenPoint head = kit::WorldToScreen(foot + glm::vec3(0.0f, height, 0.0f));
  if (!InView(head)) return false;
  // The projection is in pixels, the tip in units.
  const double scale = kit::Get2DScale();
  const int x = static_cast<int>(head.x / scale), y = static_cast<int>(head.y / scale);
  int screen_w = 0, screen_h = 0;
  kit::Get2DSize(&screen_w, &screen_h);
  // Off the screen the window's edges would pull the balloon over whatever
  // lies there (a board, the chat box), far from the speaker.
  if (x < 0 || x >= screen_w || y < 0 || y >= screen_h) return false;
  placed_ = true;
  head_ = {x, y};
  tip_ = {x, y - kGap};
  name_ = name;
  name_width_ = kit::GetTextWidth(name, SharedFont15());
  content_ = content;
  return true;
}

NameTip::Box NameTip::NameBoxAt(const Point& tip) const {
  return {tip.x - name_width_ / 2 - 6, tip.y - kTipHeight, name_width_ + 12, kTipHeight};
}

// With the anchor at (400, 300) and content of 100 × 40, the box starts as x 338, y 185, 124 × 64.
// Its bottom is at 249, and the 24 units of tail end at 273, where the 27-high name tip begins.
NameTip::Box NameTip::BalloonAt(const Point& anchor, const UIBase* content) {
  if (!content) return {};
  const int cw = content->abs_width + content->offset_width;
  const int ch = content->abs_height + content->offset_height;
  // The tail's tip touches the top of the name tip.
  Box balloon{anchor.x - 62, anchor.y - kTipHeight - kTail - ch - 24, std::max(80, cw) + 24,
              ch + 24};
  int screen_w = 0, screen_h = 0;
  kit::Get2DSize(&screen_w, &screen_h);
  // The inner max keeps the bounds in order for a balloon larger than the window, which then
  // starts at 0. Room for the tail is kept below.
  balloon.x = std::clamp(balloon.x, 0, std::max(0, screen_w - balloon.w));
  balloon.y = std::clamp(balloon.y, 0, std::max(0, screen_h - balloon.h - kTail));
  return balloon;
}

NameTip::Box NameTip::Footprint() const {
  if (!placed_) return {};
  const Box name = NameBoxAt(tip_);
  // Measured from `tip_`, not from the moving `anchor_`, so the area does not change while the
  // balloon is still easing.
  const Box balloon = BalloonAt(tip_, content_.get());
  if (balloon.w == 0) return name;
  const int x0 = std::min(name.x, balloon.x), y0 = std::min(name.y, balloon.y);
  const int x1 = std::max(name.x + name.w, balloon.x + balloon.w);
  const int y1 = std::max(name.y + name.h, balloon.y + balloon.h + kTail);
  return {x0, y0, x1 - x0, y1 - y0};
}

void NameTip::Draw(const glm::vec3& foot, float head_height, const std::wstring& name,
                   const std::shared_ptr<UIBase>& content) {
  if (Place(foot, head_height, name, content)) Draw(0);
}

void NameTip::Draw(int lift) {
  if (!placed_) return;
  placed_ = false;
  // The local pointer keeps the widget alive through its drawing and lets go of it on return, as
  // `content_` is empty from here on.
  const std::shared_ptr<UIBase> content = std::move(content_);
  tip_.y -= lift;
  anchor_ = {Ease(anchor_.x, tip_.x), Ease(anchor_.y, tip_.y)};
  name_box_target_ = NameBoxAt(tip_);

  if (content) {
    balloon_ = BalloonAt(anchor_, content.get());
    // The tail stays between the balloon's bottom corners.
    const int tail_x = std::clamp(anchor_.x, balloon_.x + 36, balloon_.x + balloon_.w - 36);
    // The widget is placed from its next layout on.
    content->left = balloon_.x + 12;
    content->top = balloon_.y + 12;
    DrawBalloon(balloon_, tail_x);
    // Widgets find their children through script properties, which needs the environment's
    // context.
    content->RunInScript([&content] { content->Draw(); });
  }

  name_box_ = {Ease(name_box_.x, name_box_target_.x), Ease(name_box_.y, name_box_target_.y),
               Ease(name_box_.w, name_box_target_.w), Ease(name_box_.h, name_box_target_.h)};
  if (lift > 0) {
    kit::DrawLine(head_.x, head_.y - kGap, name_box_.x + name_box_.w / 2, name_box_.y + name_box_.h,
                  kit::MakeColor(70, 70, 90), 2);
  }
  DrawFrame(tip_pieces_, 12, name_box_.x, name_box_.y, name_box_.x + name_box_.w,
            name_box_.y + name_box_.h);
  kit::DrawText(name_box_.x + 6, name_box_.y + 6, name_, kit::MakeColor(255, 255, 255),
                SharedFont15());
}

void NameTip::DrawBalloon(const Box& b, int tail_x) const {
  const int top_right = Handle(balloon_pieces_, 2), bottom_left = Handle(balloon_pieces_, 3);
  const int bottom_right = Handle(balloon_pieces_, 5);
  const int right = b.x + b.w, bottom = b.y + b.h;
  kit::DrawImage(b.x, b.y, Handle(balloon_pieces_, 0), true);
  kit::DrawImage(right - 24, b.y, top_right, true);
  kit::DrawImage(b.x, bottom - 24, bottom_left, true);
  kit::DrawImage(right - 24, bottom - 24, bottom_right, true);
  kit::DrawImage(tail_x - 12, bottom - 24, Handle(balloon_pieces_, 4), true);
  kit::DrawImage(tail_x - 12, bottom, Handle(balloon_pieces_, 7), true);
  const float x0 = b.x, y0 = b.y, x1 = right, y1 = bottom, ax = tail_x;
  // Edges and the middle are strips of corner pieces, one pixel wide or high, stretched between
  // the corners; the bottom edge is split in two around the tail piece.
  kit::DrawImageRectStretched(x0 + 24, y0, x1 - 24, y0 + 24, 0, 0, 1, 24, top_right, true);
  kit::DrawImageRectStretched(x0 + 24, y1 - 24, ax - 12, y1, 0, 0, 1, 24, bottom_right, true);
  kit::DrawImageRectStretched(ax + 12, y1 - 24, x1 - 24, y1, 0, 0, 1, 24, bottom_right, true);
  kit::DrawImageRectStretched(x0, y0 + 24, x0 + 24, y1 - 24, 0, 0, 24, 1, bottom_left, true);
  kit::DrawImageRectStretched(x1 - 24, y0 + 24, x1, y1 - 24, 0, 0, 24, 1, bottom_right, true);
  kit::DrawImageRectStretched(x0 + 24, y0 + 24, x1 - 24, y1 - 24, 0, 0, 1, 1, bottom_right, true);
}
