// The panel that shows the stage from above (its walls and the edges of its
// floors) and where the other players stand around the local player: the
// local player a dot at the centre, drawn last, every other player a dot by
// its horizontal distance and direction, turned so that the local player's
// forward points up. Dragged by its body and resized by its bottom right
// corner like a board, down to 128 × 128.
#pragma once

#include <vector>

#include <glm/glm.hpp>

#include "client/base/input_state.h"
#include "client/base/resource_manager.h"
#include "client/managers/manager_accessor.h"
#include "client/ui/ui_super.h"

class MiniMap : public UISuper {
 public:
  static constexpr int kFrameTile = 24;
  // Inner outline and dots are kept this far inside the panel's edges.
  static constexpr int kInset = 12;

  explicit MiniMap(const ManagerAccessorPtr& manager_accessor);

  // Raise on a fresh press inside; drag or resize, consuming the mouse.
  void ProcessInput(InputSnapshot& snapshot);
  void ProcessInput(InputSnapshot& snapshot, int mouse_x, int mouse_y);
  // Frame, outline and dots; nothing when the roster or the world is gone.
  void Draw();

  // Where the dot of a player at (other_x, other_z) goes for the local
  // player at (local_x, local_z) facing `facing`, one pixel standing for
  // `units_per_pixel`; clamped to the inner square. The map shows the
  // stage's size across its inner square.
  struct Dot {
    int x = 0, y = 0;
  };
  Dot PlaceDot(float local_x, float local_z, float facing, float other_x, float other_z,
               float units_per_pixel) const;
  // The same point, not clamped: where the stage's lines go.
  glm::vec2 ToMap(float local_x, float local_z, float facing, float other_x, float other_z,
                  float units_per_pixel) const;

  int max_width = 800, min_width = 128, max_height = 800, min_height = 128;

 private:
  std::vector<ImageHandlePtr> frame_tiles_;
  ManagerAccessorPtr manager_accessor_;
  DragResize drag_resize_;
};
