#include "client/world/world_view.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "kit/camera.h"
#include "kit/clock.h"
#include "kit/graphics2d.h"
#include "kit/input.h"
#include "kit/model.h"
#include "network/logger.h"

namespace {

constexpr float kPi = 3.1415927f;
constexpr float kMinDistance = 2.0f;
constexpr float kMaxDistance = 20.0f;
constexpr float kZoomStep = 0.5f;
// How far the pointer may stray from a drag's origin before it is put back.
constexpr int kDragReach = 40;
// Height units between the camera and a wall it was pulled in front of:
// more than the near clipping distance (one height unit) and the half
// diagonal of the near plane at 60 degrees.
constexpr float kWallClearance = 1.6f;
// Frames measured before an unset "shadows" is decided; the first ones load.
constexpr int kShadowTrialSkip = 30;
constexpr int kShadowTrialFrames = 120;
// How far below a character its shadow may fall (height units).
constexpr float kShadowDepth = 8.0f;
// Characters drawn into the shadow map with "shadows": "full", the nearest
// ones at the full level; the others keep their ground shadows.
constexpr size_t kShadowCasters = 8;

}  // namespace

WorldView::WorldView(const StagePtr& stage) : stage_(stage), detail_(DetailSettings(), stage->scale()) {
  kit::SetCameraPerspective(1.0471976f);
  kit::SetCameraNearFar(stage_->scale(), stage_->scale() * 700.0f);
}

void WorldView::SetCharacterManager(const CharacterManagerPtr& character_manager) {
  character_manager_ = character_manager;
  field_player_ = std::dynamic_pointer_cast<FieldPlayer>(
      character_manager_->Get(character_manager_->local_id()));
}

void WorldView::SetPhysics(const TimerPtr& timer, float distance) {
  timer_ = timer;
  physics_distance_ = std::max(distance, 0.0f) * stage_->scale();
}

void WorldView::Update(const InputSnapshot& snapshot) {
  ControlCamera(snapshot);
  if (field_player_) field_player_->set_input(snapshot);
  if (!character_manager_) return;
  for (const auto& [id, character] : character_manager_->characters()) character->Update();
  UpdatePhysics();
}

void WorldView::UpdatePhysics() {
  if (!timer_) return;
  physics_models_.clear();
  const glm::vec3 centre = field_player_ ? field_player_->position() : glm::vec3(0.0f);
  for (const auto& [id, character] : character_manager_->characters()) {
    glm::vec3 at(0.0f);
    const int model = character->PhysicsModel(&at);
    if (model < 0) continue;
    // Far ones and those out of view are left out; the kit resets them to
    // their pose when they are back.
    if (field_player_ && physics_distance_ > 0.0f && glm::distance(at, centre) > physics_distance_) continue;
    if (!kit::IsModelInView(model)) continue;
    physics_models_.push_back(model);
  }
  kit::UpdateModelPhysics(physics_models_, std::max(timer_->Delta(), 0) / 1000.0f);
}

void WorldView::Draw() {
  const int now = kit::GetNowCount();
  if (last_draw_ms_ >= 0) {
    detail_.Pace(static_cast<float>(now - last_draw_ms_));
    MeasureShadows(static_cast<float>(now - last_draw_ms_));
  }
  last_draw_ms_ = now;
  if (field_player_) PlaceCamera();
  casters_.clear();
  if (character_manager_) {
    PlanDetail();
    posed_.clear();
    for (int model : seen_)
      if (model >= 0) posed_.push_back(model);
    kit::PoseModels(posed_);
    // Before the stage, which the map's shadows fall on.
    if (shadows_ == Shadows::kFull) DrawShadowMap();
  }
  kit::DrawModel(stage_->skydome().handle);
  kit::DrawModel(stage_->model().handle);
  if (character_manager_) {
    if (shadows_ != Shadows::kOff) DrawShadows();
    for (const auto& [id, character] : character_manager_->characters()) character->Draw();
  }
  kit::ClearShadowMap();
}

void WorldView::set_detail(const DetailSettings& settings) {
  detail_ = DetailPlanner(settings, stage_->scale());
}

void WorldView::set_shadows(std::optional<Shadows> shadows) {
  shadows_ = shadows.value_or(Shadows::kGround);
  shadows_measured_ = shadows.has_value();
  trial_frames_.clear();
}

void WorldView::MeasureShadows(float frame_ms) {
  if (shadows_measured_) return;
  trial_frames_.push_back(frame_ms);
  if (static_cast<int>(trial_frames_.size()) < kShadowTrialSkip + kShadowTrialFrames) return;
  std::vector<float> frames(trial_frames_.begin() + kShadowTrialSkip, trial_frames_.end());
  std::nth_element(frames.begin(), frames.begin() + frames.size() / 2, frames.end());
  const float median = frames[frames.size() / 2];
  shadows_ = AffordableShadows(median, detail_.settings().frame_target);
  shadows_measured_ = true;
  trial_frames_.clear();
  Logger::Info("Shadows: %s (frames took %.1f ms with ground shadows)", ShadowsName(shadows_), median);
}

void WorldView::DrawShadowMap() {
  const glm::vec3 eye = kit::GetCameraPosition();
  std::vector<std::pair<float, int>> near;
  for (int model : seen_)
    if (model >= 0 && kit::GetModelDetail(model) == kit::kDetailFull)
      near.emplace_back(glm::length(kit::GetModelPosition(model) - eye), model);
  std::sort(near.begin(), near.end());
  for (size_t k = 0; k < near.size() && k < kShadowCasters; ++k) casters_.push_back(near[k].second);
  if (kit::DrawShadowMap(casters_) != 0) casters_.clear();
}

// Each character's shadow on the floor below it, which for a jumping one is
// not where its feet are; those in the shadow map cast theirs there.
void WorldView::DrawShadows() {
  for (int model : seen_) {
    if (model < 0 || std::find(casters_.begin(), casters_.end(), model) != casters_.end()) continue;
    const StageHit floor = stage_->ProbeFloor(kit::GetModelPosition(model), 0.2f, kShadowDepth);
    if (floor.hit) kit::DrawModelShadow(model, floor.position.y);
  }
}

void WorldView::PlanDetail() {
  seen_.clear();
  int in_view = 0;
  for (const auto& [id, character] : character_manager_->characters()) {
    const int model = character->drawn_model();
    seen_.push_back(model >= 0 && kit::IsModelInView(model) ? model : -1);
    in_view += seen_.back() >= 0;
  }
  const glm::vec3 eye = kit::GetCameraPosition();
  for (int model : seen_) {
    if (model < 0) continue;
    const float distance = glm::length(kit::GetModelPosition(model) - eye);
    const int level = detail_.Level(distance, in_view, kit::GetModelDetail(model), kit::GetModelRank(model));
    kit::SetModelDetail(model, level);
    kit::SetModelPoseInterval(model, DetailPlanner::PoseInterval(level));
  }
}

void WorldView::ControlCamera(const InputSnapshot& snapshot) {
  ControlCamera(snapshot, InputState::Global(), kit::IsWindowActive());
}

void WorldView::ControlCamera(const InputSnapshot& snapshot, const InputState& input,
                              bool window_active) {
  if (!window_active || !field_player_) return;
  const bool r = snapshot.right, l = snapshot.left;
  const bool r_before = input.prev_right(), l_before = input.prev_left();

  const bool start = (r && !r_before && !l) || (l && !l_before && !r);
  // Only a drag that started continues: both buttons pressed together and
  // then held would otherwise turn the camera from a stale origin.
  const bool drag = dragging_ && ((r && r_before) || (l && l_before));
  if (start) {
    dragging_ = true;
    free_look_ = true;
    drag_origin_x_ = drag_last_x_ = input.mouse_x();
    drag_origin_y_ = drag_last_y_ = input.mouse_y();
    kit::SetMouseCursorVisible(false);
    if (l) field_player_->set_camera_angle_link(&camera_yaw_);
  } else if (drag) {
    const int dx = input.mouse_x() - drag_last_x_;
    const int dy = input.mouse_y() - drag_last_y_;
    drag_last_x_ = input.mouse_x();
    drag_last_y_ = input.mouse_y();
    // Back to the origin only once the pointer strays: a warp lands on a
    // whole interface unit, so warping every frame would drop the part of a
    // slow move below one unit when the interface is scaled up.
    if (std::abs(drag_last_x_ - drag_origin_x_) > kDragReach ||
        std::abs(drag_last_y_ - drag_origin_y_) > kDragReach) {
      kit::SetMousePosition(drag_origin_x_, drag_origin_y_);
      drag_last_x_ = drag_origin_x_;
      drag_last_y_ = drag_origin_y_;
    }
    // The turn follows the hand, in pixels, whatever the interface scale.
    const float turn = static_cast<float>(kit::Get2DScale()) * mouse_sensitivity_;
    if (field_player_->on_ground()) {
      camera_yaw_ += dx * 0.005f * turn;
      camera_pitch_ += dy * 0.005f * turn;
    } else {
      camera_yaw_ += dx * 0.003f * turn;
      camera_pitch_ += dy * 0.0005f * turn;
    }
    if (camera_pitch_ < -0.6981317f) camera_pitch_ = -0.6963864f;
    if (camera_pitch_ > 3.8397243f) camera_pitch_ = 3.822271f;
  } else {
    dragging_ = false;
    field_player_->set_camera_angle_link(nullptr);
    if (!kit::IsMouseCursorVisible()) kit::SetMouseCursorVisible(true);
    if (free_look_ && field_player_->moved()) free_look_ = false;
  }

  if (!r && !l) {
    const double hat_cos = input.hat_cos(), hat_sin = input.hat_sin();
    if (!free_look_ && (hat_cos != 0 || hat_sin != 0)) free_look_ = true;
    if (hat_cos > 0) camera_yaw_ -= 0.02f;
    if (hat_cos < 0) camera_yaw_ += 0.02f;
    if (hat_sin > 0) camera_pitch_ -= 0.02f;
    if (hat_sin < 0) camera_pitch_ += 0.02f;
  }

  // One step per frame, whatever the amount turned.
  if (snapshot.wheel > 0 && camera_distance_ > kMinDistance) camera_distance_ -= kZoomStep;
  if (snapshot.wheel < 0 && camera_distance_ < kMaxDistance) camera_distance_ += kZoomStep;
  const float slider = static_cast<float>(input.slider(0));
  if ((slider > 0 && camera_distance_ > kMinDistance) ||
      (slider < 0 && camera_distance_ < kMaxDistance)) {
    camera_distance_ -= slider * kZoomStep;
  }
  default_distance_ = camera_distance_;
}

glm::vec3 WorldView::WantedCameraPosition(glm::vec3* target) {
  const float scale = stage_->scale();
  const glm::vec3 p = field_player_->position();
  const float h = field_player_->height();
  if (!free_look_) camera_yaw_ = field_player_->facing();

  const glm::vec3 t = p + glm::vec3(0.0f, (h * camera_height_ + 0.2f) * scale, 0.0f);
  const float q = camera_pitch_ >= kPi ? camera_pitch_ + kPi / 2 : camera_pitch_;
  const glm::vec3 v(std::sin(camera_yaw_) * std::cos(camera_pitch_), std::sin(q),
                    std::cos(camera_yaw_) * std::cos(camera_pitch_));
  glm::vec3 c = t + v * camera_distance_ * scale;
  const float near_limit = (std::max(camera_height_, 1.0f - camera_height_) * h + 0.25f) * scale;

  // Every sight line from the character to the camera must be clear, not
  // only the one from the look-at point: that line can pass just over a
  // wall that still hides the legs and, a few units before the camera,
  // fills the lower part of the view.
  const glm::vec3 sights[] = {t, p + glm::vec3(0.0f, h * scale, 0.0f),
                              p + glm::vec3(0.0f, 0.1f * scale, 0.0f)};
  // Pulling in changes the lines from the head and feet, so test again.
  for (int pass = 0; pass < 3; ++pass) {
    const float now = glm::length(c - t);
    float reach = now;  // how far from t along t → c the camera may stand
    for (const glm::vec3& from : sights) {
      const StageHit wall = stage_->TestLine(from, c);
      if (!wall.hit) continue;
      const float along = glm::length(wall.position - from) / glm::length(c - from);
      reach = std::min(reach, along * now);
    }
    if (reach >= now) break;
    // In front of the wall by a fifth of the way, and by more than the near
    // clipping distance, which would otherwise cut the wall open.
    const float clearance = std::max(0.2f * reach, kWallClearance * scale);
    c = t + (c - t) * (std::max(reach - clearance, 0.0f) / now);
    if (reach - clearance <= 0.0f) break;
  }

  const glm::vec3 offset = c - t;
  if (glm::length(offset) <= near_limit) {
    const float length = std::max(glm::length(offset), 1e-6f);
    c = t + offset * (near_limit / length);
  }
  if (target) *target = t;
  return c;
}

void WorldView::PlaceCamera() {
  glm::vec3 target;
  const glm::vec3 wanted = WantedCameraPosition(&target);
  const glm::vec3 now = kit::GetCameraPosition();
  glm::vec3 next = now + (wanted - now) * 0.3f;
  // Easing in from behind a wall would show it for several frames: the
  // camera jumps to the clear place instead.
  if (stage_->TestLine(target, next).hit) next = wanted;
  kit::SetCameraPositionAndTarget(next, target);
}
