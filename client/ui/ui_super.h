// The common base of every 2D widget: the requested rectangle, margins,
// docking, visibility and the rectangle computed from them each frame.
// UIBase (the script-visible tree node) and the mini map build on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/base/resource_manager.h"

struct InputSnapshot;

class UISuper : public std::enable_shared_from_this<UISuper> {
 public:
  // Docking bits; the first four are published to scripts.
  static constexpr int kDockingTop = 1;
  static constexpr int kDockingLeft = 2;
  static constexpr int kDockingRight = 4;
  static constexpr int kDockingBottom = 8;
  static constexpr int kDockingHorizontalCentre = 16;
  static constexpr int kDockingVerticalCentre = 32;

  UISuper() = default;
  virtual ~UISuper() = default;
  UISuper(const UISuper&) = delete;
  UISuper& operator=(const UISuper&) = delete;

  // Computes abs_* against the whole screen.
  virtual void UpdateLayout();

  // The drawn rectangle: the computed one plus the offsets.
  int x0() const { return abs_x + offset_x; }
  int y0() const { return abs_y + offset_y; }
  int x1() const { return x0() + abs_width + offset_width; }
  int y1() const { return y0() + abs_height + offset_height; }
  // Both edges count as inside.
  bool Contains(int x, int y) const { return x0() <= x && x <= x1() && y0() <= y && y <= y1(); }

  int z_order = 0;
  int width = 100, height = 100;
  int top = 12, left = 12, bottom = 12, right = 12;
  int abs_x = 0, abs_y = 0, abs_width = 0, abs_height = 0;
  // Never written by the layout: dragging, resizing and list placement.
  int offset_x = 0, offset_y = 0, offset_width = 0, offset_height = 0;
  int docking = kDockingTop | kDockingLeft;
  // Only drawing looks at it; a hidden widget still takes input.
  bool visible = true;

  // The docking rules inside the parent area (px, py, pw, ph).
  void LayoutIn(int px, int py, int pw, int ph);

 protected:
  // One axis of the docking rules: stretched between both margins or the
  // requested size; centred, kept off the far edge, or off the near edge.
  static void DockAxis(int start, int extent, int near_margin, int far_margin, int requested,
                       bool near_bit, bool far_bit, bool centre, int* position, int* size);
};

// The next value of the process-wide z-order serial (main thread only).
int NextZOrder();

// A frame image cut into 2 × 2 tiles of t × t (cached by path).
std::vector<ImageHandlePtr> LoadFrameTiles(const std::wstring& path, int t);
// Corners unscaled, edges and centre stretched from the first row or column
// of the right and bottom tiles. Missing tiles draw nothing.
void DrawFrame(const std::vector<ImageHandlePtr>& tiles, int t, int x0, int y0, int x1, int y1);

// Moving by the body and resizing by the 18-pixel grip at the bottom right,
// as boards and the mini map do. A grab x below 0 means "not grabbed".
struct DragResize {
  int drag_x = -1, drag_y = -1;
  int resize_x = -1, resize_y = -1;
  int min_width = 100, max_width = 800, min_height = 100, max_height = 800;

  bool dragging() const { return drag_x >= 0; }
  bool resizing() const { return resize_x >= 0; }
  // Steps after the bring-to-front: stop on release, start on a fresh press,
  // follow the mouse (consuming it) and clamp the requested size plus offset.
  void ProcessInput(UISuper* widget, InputSnapshot* input, int mouse_x, int mouse_y);
};
