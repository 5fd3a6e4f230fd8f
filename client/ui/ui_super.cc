/*
 * Turns margins, a requested size and docking bits into a screen rectangle, draws tiled frames and
 * lets the mouse move or resize a widget. On the widget, the layout writes only abs_* while
 * dragging and resizing write only offset_*, and the drawn rectangle is their sum, so a
 * displacement survives the layout being recomputed.
 */
#include "client/ui/ui_super.h"

#include "client/base/input_state.h"
#include "kit/graphics2d.h"

namespace {

int z_order_serial = 0;

int Handle(const std::vector<ImageHandlePtr>& tiles, size_t index) {
  return index < tiles.size() && tiles[index] ? tiles[index]->handle() : -1;
}

}  // namespace

void UISuper::UpdateLayout() {
  int screen_width = 0, screen_height = 0;
  kit::Get2DSize(&screen_width, &screen_height);
  LayoutIn(0, 0, screen_width, screen_height);
}

void UISuper::LayoutIn(int px, int py, int pw, int ph) {
  DockAxis(px, pw, left, right, width, docking & kDockingLeft, docking & kDockingRight,
           docking & kDockingHorizontalCentre, &abs_x, &abs_width);
  DockAxis(py, ph, top, bottom, height, docking & kDockingTop, docking & kDockingBottom,
           docking & kDockingVerticalCentre, &abs_y, &abs_height);
}

// The centre bit decides the position alone and ignores both margins, yet the size still stretches
// when both edge bits are set. In an extent of 800 with margins of 12, a requested 100 lands at 12
// when docked near, at 800 - 12 - 100 = 688 when docked far and at 400 - 50 = 350 when centred;
// both edges give 776 at 12.
void UISuper::DockAxis(int start, int extent, int near_margin, int far_margin, int requested,
                       bool near_bit, bool far_bit, bool centre, int* position, int* size) {
  *size = near_bit && far_bit ? extent - far_margin - near_margin : requested;
  if (centre) {
    *position = start + extent / 2 - *size / 2;
  } else if (far_bit) {
    *position = start + extent - far_margin - *size;
  } else {
    *position = start + near_margin;
  }
}

int NextZOrder() { return ++z_order_serial; }

std::vector<ImageHandlePtr> LoadFrameTiles(const std::wstring& path, int t) {
  return ResourceManager::LoadDividedImage(path, 4, 2, 2, t, t);
}

void DrawFrame(const std::vector<ImageHandlePtr>& tiles, int t, int x0, int y0, int x1, int y1) {
  const int tile0 = Handle(tiles, 0), tile1 = Handle(tiles, 1);
  const int tile2 = Handle(tiles, 2), tile3 = Handle(tiles, 3);
  kit::DrawImage(x0, y0, tile0, true);
  kit::DrawImage(x1 - t, y0, tile1, true);
  kit::DrawImage(x0, y1 - t, tile2, true);
  kit::DrawImage(x1 - t, y1 - t, tile3, true);
  const float fx0 = x0, fy0 = y0, fx1 = x1, fy1 = y1, ft = t;
  // The source is one pixel wide and a full tile high, so the border profile in the tile's first
  // column is repeated along the edge.
  kit::DrawImageRectStretched(fx0 + ft, fy0, fx1 - ft, fy0 + ft, 0, 0, 1, t, tile1, true);
  kit::DrawImageRectStretched(fx0 + ft, fy1 - ft, fx1 - ft, fy1, 0, 0, 1, t, tile3, true);
  kit::DrawImageRectStretched(fx0, fy0 + ft, fx0 + ft, fy1 - ft, 0, 0, t, 1, tile2, true);
  kit::DrawImageRectStretched(fx1 - ft, fy0 + ft, fx1, fy1 - ft, 0, 0, t, 1, tile3, true);
  kit::DrawImageRectStretched(fx0 + ft, fy0 + ft, fx1 - ft, fy1 - ft, 0, 0, 1, 1, tile3, true);
}

void DragResize::ProcessInput(UISuper* widget, InputSnapshot* input, int mouse_x, int mouse_y) {
  const bool inside = widget->Contains(mouse_x, mouse_y);
  const bool grip = widget->x1() - 18 <= mouse_x && mouse_x <= widget->x1() &&
                    widget->y1() - 18 <= mouse_y && mouse_y <= widget->y1();
  if (!input->left) {
    drag_x = drag_y = resize_x = resize_y = -1;
  } else if (input->left_count == 1) {
    if (!dragging() && inside && !grip) {
      // Storing the mouse position less the current offset keeps the widget from jumping when
      // grabbed: mouse 300 with offset 40 stores 260, and a move to 310 gives offset 50.
      drag_x = mouse_x - widget->offset_x;
      drag_y = mouse_y - widget->offset_y;
    }
    if (!resizing() && grip) {
      resize_x = mouse_x - widget->offset_width;
      resize_y = mouse_y - widget->offset_height;
    }
  }
  if (dragging()) {
    widget->offset_x = mouse_x - drag_x;
    widget->offset_y = mouse_y - drag_y;
    // Clearing the press here hides it from widgets handled later with the same snapshot.
    input->left = false;
    input->left_count = 0;
  } else if (resizing()) {
    widget->offset_width = mouse_x - resize_x;
    widget->offset_height = mouse_y - resize_y;
    input->left = false;
    input->left_count = 0;
    if (widget->width + widget->offset_width < min_width) {
      widget->offset_width = min_width - widget->width;
    } else if (widget->width + widget->offset_width > max_width) {
      widget->offset_width = max_width - widget->width;
    }
    if (widget->height + widget->offset_height < min_height) {
      widget->offset_height = min_height - widget->height;
    }
    if (widget->height + widget->offset_height > max_height) {
      widget->offset_height = max_height - widget->height;
    }
  }
}
