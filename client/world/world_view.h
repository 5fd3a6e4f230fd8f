// The third-person camera and the per-frame update and drawing of every
// character. The camera follows the local player's facing from behind; a
// right-button drag turns it alone (free look), a left-button drag turns the
// player with it; the joypad hat turns it too and the wheel or slider zooms.
// It is placed in front of walls and moves 30 % of the remaining way per
// frame, or at once when easing would take it behind a wall.
#pragma once

#include <cstdint>
#include <vector>

#include <glm/glm.hpp>

#include "client/base/input_state.h"
#include "client/world/character_manager.h"
#include "client/world/detail_planner.h"
#include "client/world/field_player.h"
#include "client/world/shadow_setting.h"
#include "client/world/stage.h"
#include "client/world/timer.h"

class WorldView {
 public:
  static constexpr float kDefaultDistance = 7.0f;
  static constexpr float kDefaultHeight = 0.8f;
  static constexpr float kDefaultPitch = 0.34906587f;  // 20 degrees

  // Sets the kit's projection: 60 degrees, near = scale, far = 700 × scale.
  explicit WorldView(const StagePtr& stage);

  // The field player is the character under the manager's local id, if it
  // is a FieldPlayer.
  void SetCharacterManager(const CharacterManagerPtr& character_manager);

  // The frame clock for the characters' physics, and how far from the local
  // player (in height units, 0 for no limit) characters are simulated.
  void SetPhysics(const TimerPtr& timer, float distance);

  // Camera control, then the snapshot to the field player, then every
  // character's update in id order, then the physics of the characters near
  // enough and in view, in parallel.
  void Update(const InputSnapshot& snapshot);
  // The camera, the sky dome, the stage and every character in id order,
  // each at the level of detail its distance and the crowd in view call for,
  // with the shadows the setting asks for ("full": the nearest characters
  // drawn in full cast theirs through the shadow map, on themselves and the
  // stage; the others on the ground).
  void Draw();
  void set_detail(const DetailSettings& settings);
  const DetailPlanner& detail() const { return detail_; }
  // No choice: ground shadows while the first frames are measured.
  void set_shadows(std::optional<Shadows> shadows);
  Shadows shadows() const { return shadows_; }

  // Drags, hat and zoom, from the global input state and window focus.
  void ControlCamera(const InputSnapshot& snapshot);
  // The same with the previous-frame buttons, mouse, hat and slider of
  // `input`, and whether the window has the focus.
  void ControlCamera(const InputSnapshot& snapshot, const InputState& input, bool window_active);

  // Where the camera should be this frame: in front of any wall between it
  // and the character's head, chest or feet, and not too close;
  // `target` receives the look-at point. Needs the field player.
  glm::vec3 WantedCameraPosition(glm::vec3* target);
  // Moves the kit's camera 30 % of the way to the wanted position.
  void PlaceCamera();

  const FieldPlayerPtr& field_player() const { return field_player_; }
  const CharacterManagerPtr& character_manager() const { return character_manager_; }
  float camera_distance() const { return camera_distance_; }
  float camera_yaw() const { return camera_yaw_; }
  float camera_pitch() const { return camera_pitch_; }
  bool free_look() const { return free_look_; }
  void set_camera_yaw(float yaw) { camera_yaw_ = yaw; }
  void set_camera_pitch(float pitch) { camera_pitch_ = pitch; }
  // Factor on how far a drag turns the camera (the mouse_sensitivity setting).
  void set_mouse_sensitivity(float factor) { mouse_sensitivity_ = factor; }

 private:
  void UpdatePhysics();

  CharacterManagerPtr character_manager_;
  FieldPlayerPtr field_player_;
  StagePtr stage_;
  TimerPtr timer_;
  float physics_distance_ = 0.0f;  // world units, 0 for no limit
  std::vector<int> physics_models_;

  // Zooming keeps the distance it leaves as the default.
  float default_distance_ = kDefaultDistance;

  float camera_distance_ = kDefaultDistance;
  float camera_height_ = kDefaultHeight;
  float camera_yaw_ = 0.0f;
  float camera_pitch_ = kDefaultPitch;
  bool free_look_ = false;
  bool dragging_ = false;
  float mouse_sensitivity_ = 1.0f;
  std::int32_t drag_origin_x_ = 0, drag_origin_y_ = 0;
  // Where the pointer was in the drag's previous frame.
  std::int32_t drag_last_x_ = 0, drag_last_y_ = 0;

  void PlanDetail();
  void DrawShadows();
  void DrawShadowMap();
  void MeasureShadows(float frame_ms);
  DetailPlanner detail_;
  std::vector<int> posed_;  // scratch: the models in view
  Shadows shadows_ = Shadows::kGround;
  bool shadows_measured_ = true;
  std::vector<float> trial_frames_;
  int last_draw_ms_ = -1;
  std::vector<int> seen_;  // scratch: the characters' models, -1 when out of view
  std::vector<int> casters_;  // this frame's models in the shadow map
};
