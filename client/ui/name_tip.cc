/*
 * Draws a name box over a figure's head and, when given a widget, a speech balloon above it. Draw
 * projects the head to the screen and lets the stored anchor and name box glide towards that
 * point, so one object should follow one figure across frames. Visible is a separate test for the
 * caller, which adds a distance limit that Draw does not apply.
 */
#include "client/ui/name_tip.h"

#include <algorithm>

#include "client/ui/ui_base.h"
#include "client/ui/ui_font.h"
#include "kit/camera.h"
#include "kit/font.h"
#include "kit/graphics2d.h"
#include "kit/window.h"

namespace {

constexpr wchar_t kTipImage[] = L"resources/images/gui/gui_name_tip_base.png";
constexpr wchar_t kBalloonImage[] = L"resources/images/gui/gui_balloon_base.png";

constexpr int kTipHeight = 27;
constexpr int kTail = 24;  // the tail piece below the balloon's frame

// Tests depth alone, so a point beyond the screen's left or right edge can still pass.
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
  // Squared lengths are compared, which saves the square root.
  return glm::dot(offset, offset) < kMaxSquaredDistance && InView(kit::WorldToScreen(point));
}

// Moves a quarter of the way, or one pixel once the quarter rounds to 0. From 0 to 10 it passes 2,
// 4, 5, 6, 7, 8 and 9; without the single steps it would stop at 7.
int NameTip::Ease(int current, int target) {
  const int step = (target - current) / 4;
  if (step != 0) return current + step;
  return current + (target > current) - (target < current);
}

void NameTip::Draw(const glm::vec3& foot, float head_height, const std::wstring& name,
                   const std::shared_ptr<UIBase>& content) {
  const float height = head_height > 0.0f ? head_height : kDefaultHeadHeight;
  const kit::ScreenPoint head = kit::WorldToScreen(foot + glm::vec3(0.0f, height, 0.0f));
  // Leaves before the easing, so a tip that comes back glides on from where it was last drawn.
  if (!InView(head)) return;
  tip_ = {static_cast<int>(head.x), static_cast<int>(head.y) - kGap};
  anchor_ = {Ease(anchor_.x, tip_.x), Ease(anchor_.y, tip_.y)};

  const int font = SharedFont15();
  const int name_width = kit::GetTextWidth(name, font);
  name_box_target_ = {tip_.x - name_width / 2 - 6, tip_.y - kTipHeight, name_width + 12,
                      kTipHeight};

  if (content) {
    // The balloon's inner width is at least 80, so it is 104 or wider and the tail's clamp, 36 in
    // from both sides, has a valid range.
    const int cw = content->abs_width + content->offset_width;
    const int ch = content->abs_height + content->offset_height;
    // The tail's tip touches the top of the name tip.
    balloon_ = {anchor_.x - 62, anchor_.y - kTipHeight - kTail - ch - 24, std::max(80, cw) + 24,
                ch + 24};
    int screen_w = 0, screen_h = 0;
    kit::GetDrawSize(&screen_w, &screen_h);
    // The inner max keeps the upper bound from going below 0, which std::clamp does not allow; a
    // balloon larger than the screen starts at 0.
    balloon_.x = std::clamp(balloon_.x, 0, std::max(0, screen_w - balloon_.w));
    balloon_.y = std::clamp(balloon_.y, 0, std::max(0, screen_h - balloon_.h - kTail));
    // The tail stays between the balloon's bottom corners.
    const int tail_x = std::clamp(anchor_.x, balloon_.x + 36, balloon_.x + balloon_.w - 36);
    // The widget is placed from its next layout on.
    content->left = balloon_.x + 12;
    content->top = balloon_.y + 12;
    DrawBalloon(balloon_, tail_x);
    content->RunInScript([&content] { content->Draw(); });
  }

  // Size is eased along with position, so a changed name makes the box grow or shrink over several
  // frames.
  name_box_ = {Ease(name_box_.x, name_box_target_.x), Ease(name_box_.y, name_box_target_.y),
               Ease(name_box_.w, name_box_target_.w), Ease(name_box_.h, name_box_target_.h)};
  DrawFrame(tip_pieces_, 12, name_box_.x, name_box_.y, name_box_.x + name_box_.w,
            name_box_.y + name_box_.h);
  kit::DrawText(name_box_.x + 6, name_box_.y + 6, name, kit::MakeColor(255, 255, 255), font);
}

// Corners and tail are drawn at their own size of 24; edges and middle are stretched from strips
// one pixel wide or high.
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
  kit::DrawImageRectStretched(x0 + 24, y0, x1 - 24, y0 + 24, 0, 0, 1, 24, top_right, true);
  // The bottom edge is drawn in two parts around the 24 wide tail joint. It needs tail_x at least
  // 36 from both sides, or a part would have a negative width.
  kit::DrawImageRectStretched(x0 + 24, y1 - 24, ax - 12, y1, 0, 0, 1, 24, bottom_right, true);
  kit::DrawImageRectStretched(ax + 12, y1 - 24, x1 - 24, y1, 0, 0, 1, 24, bottom_right, true);
  kit::DrawImageRectStretched(x0, y0 + 24, x0 + 24, y1 - 24, 0, 0, 24, 1, bottom_left, true);
  kit::DrawImageRectStretched(x1 - 24, y0 + 24, x1, y1 - 24, 0, 0, 24, 1, bottom_right, true);
  kit::DrawImageRectStretched(x0 + 24, y0 + 24, x1 - 24, y1 - 24, 0, 0, 1, 1, bottom_right, true);
}
