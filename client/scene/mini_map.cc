/*
 * Shows the stage's lines and the other players around the local player, who stays at the panel's
 * centre. Draw picks a scale from the stage's size, sends the ends of the lines through ToMap and
 * the players through PlaceDot, which is ToMap held inside the inset square. Input only changes
 * the panel itself: a press raises it, the drag helper moves or resizes it, and the next Draw
 * works from the new edges.
 */
#include "client/scene/mini_map.h"

#include <algorithm>
#include <cmath>

#include "client/managers/player_manager.h"
#include "client/managers/world_manager.h"
#include "kit/graphics2d.h"

namespace {

constexpr float kPi = 3.1415927f;

}  // namespace

MiniMap::MiniMap(const ManagerAccessorPtr& manager_accessor)
    : frame_tiles_(LoadFrameTiles(L"resources/images/gui/gui_board_bg.png", kFrameTile)),
      manager_accessor_(manager_accessor) {}

void MiniMap::ProcessInput(InputSnapshot& snapshot) {
  const InputState& input = InputState::Global();
  ProcessInput(snapshot, input.mouse_x(), input.mouse_y());
}

void MiniMap::ProcessInput(InputSnapshot& snapshot, int mouse_x, int mouse_y) {
  if (snapshot.left_count == 1 && Contains(mouse_x, mouse_y)) z_order = NextZOrder();
  // The limits are public fields and may change between frames, so the helper gets them afresh
  // before it handles the mouse.
  drag_resize_.min_width = min_width;
  drag_resize_.max_width = max_width;
  drag_resize_.min_height = min_height;
  drag_resize_.max_height = max_height;
  drag_resize_.ProcessInput(this, &snapshot, mouse_x, mouse_y);
}

// Turns the offset between the two players into a distance and an angle, then turns that angle by
// the local facing. At facing 0 with 2 units per pixel, a player 30 units towards negative z gives
// alpha 0 and beta pi, so the point lies 15 pixels above the centre. At distance 0 the angle has
// no meaning, but d cancels it and the point is the centre.
glm::vec2 MiniMap::ToMap(float local_x, float local_z, float facing, float other_x,
                        float other_z, float units_per_pixel) const {
  const int cx = x0() + (x1() - x0()) / 2;
  const int cy = y0() + (y1() - y0()) / 2;
  const float dx = other_x - local_x;
  const float dz = other_z - local_z;
  const float d = std::sqrt(dx * dx + dz * dz);
  const float alpha = std::atan2(-dx, -dz);
  const float beta = facing + kPi - alpha;
  return {d * std::sin(beta) / units_per_pixel + cx, d * std::cos(beta) / units_per_pixel + cy};
}

MiniMap::Dot MiniMap::PlaceDot(float local_x, float local_z, float facing, float other_x,
                               float other_z, float units_per_pixel) const {
  const glm::vec2 at = ToMap(local_x, local_z, facing, other_x, other_z, units_per_pixel);
  float x = at.x, y = at.y;
  // Each axis is clamped on its own, so a distant player's dot slides along the border. A panel
  // from 0 to 200 keeps dots within 12 to 188. The panel must be at least two insets wide and
  // high, since std::clamp needs its low bound not above its high one.
  x = std::clamp(x, static_cast<float>(x0() + kInset), static_cast<float>(x1() - kInset));
  y = std::clamp(y, static_cast<float>(y0() + kInset), static_cast<float>(y1() - kInset));
  return {static_cast<int>(x), static_cast<int>(y)};
}

void MiniMap::Draw() {
  if (!visible) return;
  const auto player_manager = manager_accessor_->player_manager();
  const auto world_manager = manager_accessor_->world_manager();
  if (!player_manager || !world_manager) return;

  kit::SetBlendMode(kit::kBlendAdd, 255);
  DrawFrame(frame_tiles_, kFrameTile, x0(), y0(), x1(), y1());
  kit::SetBlendMode(kit::kBlendNone, 0);

  const int x = x0() + kInset, y = y0() + kInset;
  const int w = x1() - x0() - 2 * kInset, h = y1() - y0() - 2 * kInset;
  const unsigned outline = kit::MakeColor(133, 211, 192);
  kit::DrawBox(x, y, x + w, y + 2, outline, true);
  kit::DrawBox(x, y, x + 2, y + h, outline, true);
  kit::DrawBox(x + w - 2, y, x + w, y + h, outline, true);
  kit::DrawBox(x, y + h - 2, x + w, y + h, outline, true);

  const auto& states = player_manager->states();
  const std::int32_t local_id = player_manager->character_manager()->local_id();
  // A negative id turns into a huge key here, so the next line tests the sign as well as the
  // lookup. Without a local player the frame and outline are still drawn, but nothing inside them.
  const auto local = states.find(static_cast<std::uint32_t>(local_id));
  if (local_id < 0 || local == states.end()) return;
  const CharacterState& me = local->second;
  // For the scale below, a panel 128 pixels wide has w = 104, so a stage 208 units across gets 2
  // units per pixel.
  const Stage& stage = *world_manager->GetStage();
  // The whole stage across the map while one stands in its middle: a bigger
  // map shows more detail. Without lines, 3 height units per pixel.
  const float units_per_pixel =
      stage.map_size() > 0.0f ? stage.map_size() / std::max(1, w) : 3.0f * stage.scale();

  // The stage from above, inside the outline.
  kit::SetClipRect(x + 2, y + 2, x + w - 2, y + h - 2);
  const unsigned floor_colour = kit::MakeColor(150, 140, 120);
  const unsigned wall_colour = kit::MakeColor(235, 225, 205);
  for (const MapLine& line : stage.map_lines()) {
    // The y of a line's end is passed as the world's z. ToMap serves here instead of PlaceDot
    // because clamping the ends would change a line's direction; the clip rectangle cuts it
    // instead.
    const glm::vec2 a = ToMap(me.position.x, me.position.z, me.facing, line.a.x, line.a.y,
                               units_per_pixel);
    const glm::vec2 b = ToMap(me.position.x, me.position.z, me.facing, line.b.x, line.b.y,
                               units_per_pixel);
    kit::DrawLine(static_cast<int>(a.x), static_cast<int>(a.y), static_cast<int>(b.x),
                  static_cast<int>(b.y), line.wall ? wall_colour : floor_colour, line.wall ? 2 : 1);
  }
  // The clip is opened again before the dots, because a dot clamped to the inset is centred on the
  // outline and would be cut in half.
  int screen_w = 0, screen_h = 0;
  kit::Get2DSize(&screen_w, &screen_h);
  kit::SetClipRect(0, 0, screen_w, screen_h);

  const unsigned other_colour = kit::MakeColor(23, 162, 175);
  for (const auto& [id, state] : states) {
    if (static_cast<std::int32_t>(id) == local_id || state.hidden) continue;
    const Dot dot = PlaceDot(me.position.x, me.position.z, me.facing, state.position.x,
                             state.position.z, units_per_pixel);
    kit::DrawCircle(dot.x, dot.y, 3, other_colour, true);
  }
  // The own dot last, over anyone standing close, who still shows round it.
  kit::DrawCircle(x0() + (x1() - x0()) / 2, y0() + (y1() - y0()) / 2, 2,
                  kit::MakeColor(206, 52, 95), true);
}
