// The local player's character: its model and motions, and its movement on
// the stage under keyboard, mouse and joypad control (run, turn, jump, walls
// slid along, slopes followed, low steps climbed, ledges fallen from, a fall
// below the stage's lowest height put back at the nearest start).
//
// Per frame the world view copies the input snapshot in (set_input), then
// calls Update; the camera reads position, facing, height, acceleration and
// moved, and links its yaw while it is being dragged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <glm/glm.hpp>

#include "client/base/input_state.h"
#include "client/base/resource_manager.h"
#include "client/world/character.h"
#include "client/world/character_movement.h"
#include "client/world/character_state.h"
#include "client/world/emote.h"
#include "client/world/face.h"
#include "client/world/motion_blender.h"
#include "client/world/stage.h"
#include "client/world/timer.h"

class FieldPlayer : public Character {
 public:
  // What one movement step integrates; acceleration.y is 0 on the ground.
  struct MovementState {
    glm::vec3 position{0.0f};
    glm::vec3 velocity{0.0f};
    glm::vec3 acceleration{0.0f};
    float facing = 0.0f;
    float turn_speed = 0.0f;
    std::int32_t motion = 0;
  };

  FieldPlayer(CharacterState* state, const StagePtr& stage, const TimerPtr& timer);
  ~FieldPlayer() override;

  void Draw() override;
  int drawn_model() const override { return model_.handle; }
  void Update() override;
  int PhysicsModel(glm::vec3* position) const override;

  // The first model loads at once; later ones load in the background and
  // replace the shown model once loaded.
  void SetModel(const std::wstring& name);
  void ApplyModel(const ModelHandle& model);
  // Plays the named animation at the next frame without a motion change.
  void PlayMotion(const std::wstring& name);

  // One movement step over the frame time (at most kMaxStepMs), then the
  // input step.
  void Move();
  void ReadInput();
  void PlaceAtRandomStart();
  // The start of the user `id` (Stage::StartFor), on the floor there.
  void PlaceAtStartFor(std::uint32_t id);
  void PlaceAtNearestStart();
  // How often the player was put at a start point (entering, Player.escape,
  // a fall below the stage).
  int placements() const { return placements_; }

  void set_input(const InputSnapshot& input) { input_ = input; }
  const InputSnapshot& input() const { return input_; }
  // The camera's yaw while it is dragged with the left button; null unlinks.
  void set_camera_angle_link(float* angle) { camera_angle_link_ = angle; }
  float* camera_angle_link() const { return camera_angle_link_; }

  const MovementState& state() const { return current_; }
  MovementState& mutable_state() { return current_; }
  const MovementState& previous_state() const { return previous_; }
  const glm::vec3& position() const { return current_.position; }
  float facing() const { return current_.facing; }
  bool on_ground() const { return current_.acceleration.y == 0.0f; }
  bool moved() const { return moved_; }
  float height() const { return height_; }
  float air_time() const { return air_time_; }
  float jump_speed() const { return jump_speed_; }
  const ModelHandle& model() const { return model_; }
  const ModelHandle& pending_model() const { return pending_model_; }
  int stand_anim() const { return motions_.stand; }
  int walk_anim() const { return motions_.walk; }
  int run_anim() const { return motions_.run; }
  const MotionBlender* motion_blender() const { return blender_.get(); }
  const Face& face() const { return face_; }
  const StagePtr& stage() const { return stage_; }

 private:
  void Step(float dt_s);
  void Integrate(float dt_s);
  void Collide();
  StageHit SlideAlongWalls();
  void MoveOnGround(const StageHit& floor, float length);
  void MoveInAir();
  void TakeOverPendingModel();
  void ChangeMotion(std::int32_t motion_before, std::int32_t dt_ms);
  void DropModel(ModelHandle& model);
  void PlaceAt(const glm::vec3& start);

  // Model and motions.
  ModelHandle model_;
  ModelHandle pending_model_;
  float height_ = 1.58f;
  float air_time_ = 1.0f;
  float jump_speed_ = 1.0f;
  MotionSet motions_;
  std::unique_ptr<MotionBlender> blender_;
  bool motion_requested_ = false;
  int requested_motion_ = -1;
  bool requested_loops_ = false;
  int playing_ = -1;  // what the blender plays now
  Emote emote_;
  Face face_{0};
  bool animation_failed_ = false;

  // Movement.
  MovementState current_;
  MovementState previous_;
  std::int32_t takeoff_mouse_y_ = 0;
  bool moved_ = false;
  InputSnapshot input_;
  float* camera_angle_link_ = nullptr;

  StagePtr stage_;
  TimerPtr timer_;
  CharacterState* character_state_;
  int placements_ = 0;
};

using FieldPlayerPtr = std::shared_ptr<FieldPlayer>;
