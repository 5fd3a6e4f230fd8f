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
  drag_resize_.min_width = min_width;
  drag_resize_.max_width = max_width;
  drag_resize_.min_height = min_height;
  drag_resize_.max_height = max_height;
  drag_resize_.ProcessInput(this, &snapshot, mouse_x, mouse_y);
}

MiniMap::Dot MiniMap::PlaceDot(float local_x, float local_z, float facing, float other_x,
                               float other_z, float scale) const {
  const int cx = x0() + (x1() - x0()) / 2;
  const int cy = y0() + (y1() - y0()) / 2;
  const float dx = other_x - local_x;
  const float dz = other_z - local_z;
  const float d = std::sqrt(dx * dx + dz * dz);
  const float alpha = std::atan2(-dx, -dz);
  const float beta = facing + kPi - alpha;
  float x = d * std::sin(beta) * (1.0f / scale) / 3 + cx;
  float y = d * std::cos(beta) * (1.0f / scale) / 3 + cy;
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
  const auto local = states.find(static_cast<std::uint32_t>(local_id));
  if (local_id < 0 || local == states.end()) return;
  const CharacterState& me = local->second;
  kit::DrawCircle(x0() + (x1() - x0()) / 2, y0() + (y1() - y0()) / 2, 2,
                  kit::MakeColor(206, 52, 95), true);

  const float scale = world_manager->GetStage()->scale();
  const unsigned other_colour = kit::MakeColor(23, 162, 175);
  for (const auto& [id, state] : states) {
    if (static_cast<std::int32_t>(id) == local_id) continue;
    const Dot dot = PlaceDot(me.position.x, me.position.z, me.facing, state.position.x,
                             state.position.z, scale);
    kit::DrawCircle(dot.x, dot.y, 2, other_colour, true);
  }
}
