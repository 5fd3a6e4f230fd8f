// What a player carries over its head on screen: a framed name tip and,
// when a script handed it a widget, a speech balloon around that widget.
// Both follow the head with an easing motion, so the state lives from frame
// to frame; a new tip slides in from the top-left corner. The tip sits a few
// units above the top of the head, the balloon above the tip with its tail
// pointing down at it, kept inside the window. A head off the screen or
// behind the camera has neither. Sizes are 2D units (kit/graphics2d.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "client/base/resource_manager.h"

class UIBase;

class NameTip {
 public:
  struct Point {
    int x = 0, y = 0;
    bool operator==(const Point&) const = default;
  };
  struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Box&) const = default;
  };

  // Tips and balloons are drawn only this close to the camera (squared).
  static constexpr float kMaxSquaredDistance = 500000.0f;

  NameTip();

  // Whether a point is near enough to the camera and in front of it.
  static bool Visible(const glm::vec3& point);

  // The head's height when the model's is not known.
  static constexpr float kDefaultHeadHeight = 22.0f;
  // Units between the top of the head and the bottom of the name tip.
  static constexpr int kGap = 6;

  // This frame's place over the head, `head_height` units above `foot` (0:
  // the default), of a character standing at `foot`. `content` may be empty.
  // False, with nothing changed, when the head is behind the camera or off
  // the screen: then Draw draws nothing.
  bool Place(const glm::vec3& foot, float head_height, const std::wstring& name,
             const std::shared_ptr<UIBase>& content);
  // What the placed tip and its balloon, tail included, cover once settled.
  Box Footprint() const;
  // Eases towards the place, `lift` units higher, and draws. A lifted tip
  // keeps a line down to the head it belongs to.
  void Draw(int lift = 0);
  // Place, then Draw without lift.
  void Draw(const glm::vec3& foot, float head_height, const std::wstring& name,
            const std::shared_ptr<UIBase>& content);

  // A quarter of the remaining distance, truncated, but at least one pixel
  // while any is left, so the motion ends on the target.
  static int Ease(int current, int target);

  const Point& tip() const { return tip_; }
  const Point& anchor() const { return anchor_; }
  const Box& name_box_target() const { return name_box_target_; }
  const Box& name_box() const { return name_box_; }
  // The balloon of the latest frame that had content.
  const Box& balloon() const { return balloon_; }

 private:
  // The name box of a tip at `tip`, and the balloon round `content` hanging
  // from `anchor` (w 0 without content).
  Box NameBoxAt(const Point& tip) const;
  static Box BalloonAt(const Point& anchor, const UIBase* content);
  void DrawBalloon(const Box& balloon, int tail_x) const;

  std::vector<ImageHandlePtr> tip_pieces_;
  std::vector<ImageHandlePtr> balloon_pieces_;
  Point tip_, anchor_;
  Box name_box_target_, name_box_, balloon_;
  // Of the latest Place, until its Draw.
  bool placed_ = false;
  Point head_;
  std::wstring name_;
  int name_width_ = 0;
  std::shared_ptr<UIBase> content_;
};
