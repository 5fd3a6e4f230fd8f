// What a player carries over its head on screen: a framed name tip and,
// when a script handed it a widget, a speech balloon around that widget.
// Both follow the head with an easing motion, so the state lives from frame
// to frame; a new tip slides in from the top-left corner.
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

  // Over the head of a character standing at `foot`. Nothing happens when
  // the head is out of view. `content` may be empty.
  void Draw(const glm::vec3& foot, const std::wstring& name, const std::shared_ptr<UIBase>& content);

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
  void DrawBalloon(const Box& balloon) const;

  std::vector<ImageHandlePtr> tip_pieces_;
  std::vector<ImageHandlePtr> balloon_pieces_;
  Point tip_, anchor_;
  Box name_box_target_, name_box_, balloon_;
};
