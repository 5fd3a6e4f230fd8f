/*
 * Moves the local player by small time steps and keeps model, face and shared state in line with
 * the result. Each step copies current_ to previous_, integrates from previous_ into current_,
 * corrects that against the stage, and then lets ReadInput set the velocity, turn and motion the
 * next step will use. A vertical acceleration of 0 is the flag for standing on the ground, and the
 * collision, input and jump code all branch on it. Models arrive through a pending slot, and
 * animation changes are settled once per frame after the last step.
 */
#include "client/world/field_player.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <random>
#include <stdexcept>

#include "kit/camera.h"
#include "kit/model.h"
#include "network/logger.h"

namespace {

// Height units behind a step up over which its rise is measured: one
// 50 ms step of a run.
constexpr float kStepRun = 0.4f;

constexpr float kPi = 3.14159265358979f;
constexpr float kGravity = 9.8f;

// Key codes (DirectInput scan codes) and the joypad's first button bit.
constexpr int kKeyW = 0x11, kKeyS = 0x1F, kKeyA = 0x1E, kKeyD = 0x20, kKeySpace = 0x39;
constexpr int kKeyQ = 0x10, kKeyE = 0x12, kKeyLeftShift = 0x2A, kKeyRightShift = 0x36;
constexpr int kKeyUp = 0xC8, kKeyDown = 0xD0, kKeyLeft = 0xCB, kKeyRight = 0xCD;
constexpr int kJoypadFirstButton = 4;

}  // namespace

FieldPlayer::FieldPlayer(CharacterState* state, const StagePtr& stage, const TimerPtr& timer)
    : input_(InputState::Global().Snapshot()),
      stage_(stage),
      timer_(timer),
      character_state_(state) {}

// Both slots may hold a model, since a replacement can still be pending; DropModel decides which
// handles are this player's to delete.
FieldPlayer::~FieldPlayer() {
  DropModel(model_);
  DropModel(pending_model_);
}

// A duplicate is this player's own; a base still loading is the cache's.
void FieldPlayer::DropModel(ModelHandle& model) {
  if (model.handle != -1 && !model.loading) kit::DeleteModel(model.handle);
  model = ModelHandle{};
}

// A later model goes through the pending slot even if it is ready at once, so the swap happens at
// the start of an Update and not between steps. A newer request replaces one still waiting.
void FieldPlayer::SetModel(const std::wstring& name) {
  if (model_.handle == -1) {
    ModelHandle loaded = ResourceManager::LoadModel(name, false);
    // Another caller's background load of the same file is still running.
    if (loaded.loading) {
      DropModel(pending_model_);
      pending_model_ = loaded;
      return;
    }
    ApplyModel(loaded);
    return;
  }
  DropModel(pending_model_);
  pending_model_ = ResourceManager::LoadModel(name, true);
}

// Takes ownership of the handle and rebuilds what depends on it: height, air time, motion indices
// and blender. Indices from the old model mean nothing on the new one, so any running emote ends
// here.
void FieldPlayer::ApplyModel(const ModelHandle& model) {
  // Applying the handle already shown must not delete it first.
  if (model_.handle != model.handle) DropModel(model_);
  model_ = model;
  height_ = model_.info->get<float>("character.height", 1.58f);
  air_time_ = AirTime(height_);
  jump_speed_ = kJumpSpeed;
  motions_ = MotionSet::Find(model_.handle);
  blender_ = std::make_unique<MotionBlender>(model_.handle);
  // A new model gets a fresh try at animation even if the last one failed.
  animation_failed_ = false;
  emote_.Stop();
  try {
    // Stand is the starting motion whatever the player is doing; ChangeMotion notices that
    // playing_ differs from current_.motion and blends over.
    blender_->Play(motions_.stand, false, 0);
    playing_ = motions_.stand;
  } catch (const std::logic_error& e) {
    Logger::Error("Animation stopped for the local player: %s", e.what());
    animation_failed_ = true;
  }
  const float factor = GetOutlineFactor();
  const int materials = kit::GetMaterialCount(model_.handle);
  for (int i = 0; i < materials; ++i) {
    kit::SetMaterialOutlineDotWidth(model_.handle, i,
                                    kit::GetMaterialOutlineDotWidth(model_.handle, i) * factor);
    kit::SetMaterialOutlineWidth(model_.handle, i,
                                 kit::GetMaterialOutlineWidth(model_.handle, i) * factor);
  }
}

// A name the model lacks yields -1 and also cancels an earlier request. The request waits through
// frames in which the movement changes motion, because ChangeMotion handles that case first.
void FieldPlayer::PlayMotion(const std::wstring& name) {
  requested_motion_ = kit::FindAnimation(model_.handle, name);
  requested_loops_ = Emote::Loops(name);
  motion_requested_ = requested_motion_ != -1;
}

void FieldPlayer::TakeOverPendingModel() {
  if (pending_model_.handle == -1) return;
  if (pending_model_.loading) {
    if (kit::IsModelLoading(pending_model_.handle) == 1) return;
    // The loaded base belongs to the cache, so the player takes a duplicate. Clearing loading
    // afterwards marks it as owned, which is what lets DropModel delete it later.
    pending_model_.handle = kit::DuplicateModel(pending_model_.handle);
    if (pending_model_.read_data) {
      ResourceManager::NameMotions(*pending_model_.read_data, pending_model_.handle);
    }
    pending_model_.loading = false;
  }
  ApplyModel(pending_model_);
  // Emptied without deleting, because model_ now owns the handle.
  pending_model_ = ModelHandle{};
}

// Long frames are cut into steps of at most kMaxStepMs so that one move cannot jump far through
// the stage: if that were 50, a 120 ms frame would run as 50, 50 and 20. The loop body runs once
// even when no time has passed, so input is still read.
void FieldPlayer::Update() {
  TakeOverPendingModel();
  const std::int32_t motion_before = current_.motion;
  const std::int32_t dt = std::max<std::int32_t>(timer_ ? timer_->Delta() : 0, 0);
  std::int32_t left = dt;
  do {
    const std::int32_t step = std::min<std::int32_t>(left, kMaxStepMs);
    // Must come before the copy below: the restart changes current_, and the step integrates from
    // previous_.
    if (stage_ && stage_->min_height() > previous_.position.y) PlaceAtNearestStart();
    previous_ = current_;
    Step(step / 1000.0f);
    ReadInput();
    left -= step;
  } while (left > 0);
  // Compared with the motion from before the loop, so several steps in one frame cause at most one
  // blend.
  ChangeMotion(motion_before, dt);
  // Placed now, so this frame's physics sees where the player went.
  kit::SetModelPosition(model_.handle, current_.position);
  kit::SetModelRotation(model_.handle, glm::vec3(0.0f, current_.facing, 0.0f));
  face_.Update(model_.handle, dt, playing_ == motions_.stand,
               character_state_ ? character_state_->speech : std::wstring(),
               character_state_ ? character_state_->voice_vowel : 0,
               character_state_ ? character_state_->voice_open : 0.0f);
  if (character_state_) {
    character_state_->position = current_.position;
    character_state_->facing = current_.facing;
    character_state_->motion = current_.motion;
    character_state_->vertical_speed = current_.velocity.y;
  }
  if (stage_) {
    const glm::vec3 target = kit::GetCameraTarget();
    // The sky follows the camera target horizontally, which keeps its centre over the view
    // wherever the player walks.
    kit::SetModelPosition(stage_->skydome().handle, glm::vec3(target.x, 800.0f, target.z));
  }
}

// Order of precedence: a change of movement, then a requested emote, then the return from a
// finished one. A looping emote keeps its anim set and so never reaches the last case by itself.
void FieldPlayer::ChangeMotion(std::int32_t motion_before, std::int32_t dt_ms) {
  if (!blender_ || animation_failed_) return;
  try {
    if (current_.motion != motion_before) {
      // Moving ends an emote.
      emote_.Stop();
      blender_->Play(current_.motion,
                     motions_.IsMoving(playing_) && motions_.IsMoving(current_.motion), 200);
      playing_ = current_.motion;
    } else if (motion_requested_) {
      blender_->Play(requested_motion_, false, 400);
      playing_ = requested_motion_;
      emote_.Start(requested_motion_, requested_loops_);
      // Asked for after Play, since the attach index has to be the emote's.
      emote_.SetLength(
          kit::GetAnimationTotalTime(model_.handle, blender_->current_attach_index()));
      motion_requested_ = false;
    } else if (emote_.anim() == -1 && playing_ != current_.motion) {
      // A one-shot emote has played through.
      blender_->Play(current_.motion, false, 400);
      playing_ = current_.motion;
    }
    blender_->Tick(dt_ms);
    // An emote that ends here is replaced in the next frame, by the last case above.
    emote_.Advance(dt_ms);
    if (character_state_) character_state_->motion_name = kit::GetAnimationName(model_.handle, playing_);
  } catch (const std::logic_error& e) {
    // The kit lost the model's animation; the player goes on without it.
    Logger::Error("Animation stopped for the local player: %s", e.what());
    animation_failed_ = true;
  }
}

int FieldPlayer::PhysicsModel(glm::vec3* position) const {
  if (position) *position = current_.position;
  return model_.loading ? -1 : model_.handle;
}

void FieldPlayer::Draw() {
  kit::SetModelPosition(model_.handle, current_.position);
  kit::SetModelRotation(model_.handle, glm::vec3(0.0f, current_.facing, 0.0f));
  kit::DrawModel(model_.handle);
}

// Time beyond kMaxStepMs is dropped here, not split as in Update. previous_ is left alone too, so
// the step starts from whatever it holds.
void FieldPlayer::Move() {
  const std::int32_t dt = timer_ ? timer_->Delta() : 0;
  Step(std::clamp<std::int32_t>(dt, 0, kMaxStepMs) / 1000.0f);
  ReadInput();
}

// One step: the last state carried on over dt_s, then kept out of the stage.
// On the ground it ends at rest; ReadInput then sets this frame's motion.
void FieldPlayer::Step(float dt_s) {
  Integrate(dt_s);
  if (stage_) Collide();
  // Without this the velocity of the last input would carry on after the keys are released. In the
  // air it is kept, which gives jumps and falls their forward travel.
  if (current_.acceleration.y == 0.0f) current_.velocity = glm::vec3(0.0f);
}

void FieldPlayer::Integrate(float dt_s) {
  const MovementState& p = previous_;
  MovementState& s = current_;
  // k scales both the climb and the pull, so jump_speed_ changes the height of a jump but not its
  // length in time: back at take-off height after about 2 * 5 / 9.8 = 1.02 times air_time_, if the
  // mouse does not alter the pull.
  const float k = jump_speed_ / 5.0f;
  s.position = p.position + p.velocity * dt_s;
  s.position.y = p.position.y + k * p.velocity.y * dt_s;
  s.velocity = p.velocity + p.acceleration * dt_s;
  s.velocity.y = p.velocity.y + (1.0f / air_time_) * k * p.acceleration.y * dt_s;
  s.acceleration = p.acceleration;
  s.facing = p.facing + p.turn_speed * dt_s;
  // The link works both ways: a player who is not turning faces where the camera looks, and one
  // who is turning drags the camera's yaw along. The pointer must stay valid until it is unlinked.
  if (camera_angle_link_) {
    if (p.turn_speed == 0.0f) {
      s.facing = *camera_angle_link_;
    } else {
      *camera_angle_link_ = s.facing;
    }
  }
}

// Walls come first, because the floor has to be probed where the wall test lets the player end up.
void FieldPlayer::Collide() {
  MovementState& s = current_;
  const StageHit wall = SlideAlongWalls();
  const StageHit floor = stage_->ProbeFloor(s.position, height_, 50.0f);
  if (!floor.hit) {
    // No floor within reach: back to where the wall test left the move.
    s.position.x = wall.position.x;
    s.position.z = wall.position.z;
    s.velocity.x = s.velocity.z = 0.0f;
  }
  const float length = glm::length(s.position - previous_.position);
  if (length == 0.0f) return;
  // Decided by the state before the step, so the step after a jump key already counts as airborne.
  if (previous_.acceleration.y == 0.0f) {
    MoveOnGround(floor, length);
  } else {
    MoveInAir();
  }
}

StageHit FieldPlayer::SlideAlongWalls() {
  MovementState& s = current_;
  const float scale = stage_->scale();
  const StageHit wall =
      stage_->CollideWalls(previous_.position, s.position, 0.4f, scale, (height_ - 0.1f) * scale);
  if (wall.hit) {
    // In the air only the horizontal part is taken, so touching a wall neither holds up a fall nor
    // cuts a jump short.
    if (s.acceleration.y == 0.0f) {
      s.position = wall.position;
    } else {
      s.position.x = wall.position.x;
      s.position.z = wall.position.z;
    }
    s.velocity.x = s.velocity.z = 0.0f;
  }
  return wall;
}

// Up a slope, off a ledge, up a low step; a high step or no floor stops it.
void FieldPlayer::MoveOnGround(const StageHit& floor, float length) {
  const MovementState& p = previous_;
  MovementState& s = current_;
  const float scale = stage_->scale();
  // Tried before the height comparisons, since a downward slope would otherwise look like a ledge
  // and start a fall.
  if (const auto on_slope = FollowSlope(*stage_, p.position, s.position, length, floor.position.y)) {
    s.position = *on_slope;
  } else if (!floor.hit) {
    s.position = p.position;
  } else if (floor.position.y < s.position.y) {
    // A non-zero pull makes the player airborne; the next step goes through MoveInAir, starting
    // from a vertical speed of 0.
    s.acceleration.y = -kGravity * scale;
  } else if (floor.position.y < s.position.y + 0.6f * scale) {
    // The rise over a fixed run behind the new position, not over this
    // frame's move: a short frame would otherwise turn every low step into
    // a wall.
    const glm::vec2 move(s.position.x - p.position.x, s.position.z - p.position.z);
    const float hd = glm::length(move);
    if (hd > 0.0f) {
      const float run = kStepRun * scale;
      const glm::vec2 back = move / hd * run;
      const StageHit behind = stage_->ProbeFloor(
          glm::vec3(s.position.x - back.x, s.position.y, s.position.z - back.y), height_, 50.0f);
      const float from = behind.hit ? std::min(behind.position.y, s.position.y) : s.position.y;
      // At scale 1 the run is 0.4: with level ground behind, a step of 0.3 gives 0.75 and is
      // climbed, while 0.5 gives 1.25 and stops the player although it is under the 0.6 limit.
      if ((floor.position.y - from) / run < 1.0f) {
        s.position.y = floor.position.y;
      } else {
        s.position = p.position;
      }
    }
  } else {
    s.position = p.position;
  }
}

// Falling it lands on the floor it reaches; rising its head stops at a ceiling.
void FieldPlayer::MoveInAir() {
  const MovementState& p = previous_;
  MovementState& s = current_;
  if (p.acceleration.y > 0.0f) {
    std::cerr << "Player's Y-acceleration is a positive number. Is this an error?\n";
  } else if (p.position.y >= s.position.y) {
    const StageHit landing = stage_->ProbeFloor(s.position, height_, 0.0f);
    if (landing.hit) {
      s.position = landing.position;
      // Zero acceleration puts the player back on the ground, so ReadInput can steer and jump in
      // this same step.
      s.acceleration.y = 0.0f;
      s.velocity.y = 0.0f;
    }
  } else if (const auto below_ceiling = StopAtCeiling(*stage_, p.position, s.position,
                                                      stage_->scale() * height_)) {
    s.position = *below_ceiling;
    // The climb is turned round at the same speed: rising at 3, it falls at 3 from the next step
    // on.
    s.velocity.y = -p.velocity.y;
  }
}

void FieldPlayer::ReadInput() {
  const MovementState& p = previous_;
  MovementState& s = current_;
  const InputState& global = InputState::Global();
  const float scale = stage_ ? stage_->scale() : 1.0f;
  const bool on_ground = s.acceleration.y == 0.0f;
  moved_ = false;

  float v = 0.0f;
  // Speed follows the motion chosen one step earlier. From stand, the first step with a key held
  // picks run but sets speed 0; the next sets 8 times the scale.
  if (p.motion == motions_.walk) {
    v = 2.0f;
  } else if (p.motion == motions_.run) {
    v = 8.0f;
  }
  // If walk and run share an index, as when a model has neither (-1), the walking rate applies,
  // matching the speed chosen above.
  float turn_rate = (p.motion == motions_.run && p.motion != motions_.walk) ? kPi : kPi / 2.0f;

  auto held = [this](int a, int b) { return input_.keys[a] > 0 || input_.keys[b] > 0; };
  float f = 0.0f;
  if (held(kKeyW, kKeyUp)) f += 1.0f;
  if (held(kKeyS, kKeyDown)) f -= 1.0f;
  // Sideways, to the right for E: the direction forward turns towards.
  float side = 0.0f;
  if (input_.keys[kKeyE] > 0) side += 1.0f;
  if (input_.keys[kKeyQ] > 0) side -= 1.0f;
  const bool walking = held(kKeyLeftShift, kKeyRightShift);
  if (global.axis(1) > 0.0) f -= 1.0f;
  if (global.axis(1) < 0.0) f += 1.0f;

  int drag = 0;
  // The mouse height is refreshed on each grounded step, so in the air it is the height at
  // take-off that a drag is measured against.
  if (on_ground) {
    takeoff_mouse_y_ = global.mouse_y();
  } else if (input_.left && global.prev_left()) {
    if (takeoff_mouse_y_ < global.mouse_y()) {
      drag = -1;
    } else if (takeoff_mouse_y_ > global.mouse_y()) {
      drag = 1;
    }
  }

  const float sn = std::sin(p.facing), cs = std::cos(p.facing);
  // Forward is -(sin, cos) of the facing, right is (-cos, sin); both held
  // together move along the diagonal at the same speed.
  glm::vec2 way = f * glm::vec2(-sn, -cs) + side * glm::vec2(-cs, sn);
  // A key and the stick pushed the same way add up to 2, which is cut to 1 here as well.
  if (glm::length(way) > 1.0f) way = glm::normalize(way);
  const bool moving = f != 0.0f || side != 0.0f;
  if (on_ground) {
    if (moving) {
      moved_ = true;
      const float k = v * scale;
      s.velocity = glm::vec3(way.x * k, 0.0f, way.y * k);
    }
    // Shift held walks; otherwise the local player runs.
    s.motion = motions_.Choose(moving, !walking);
  } else {
    moved_ = true;
    const float k = 5.0f * scale;
    glm::vec2 horizontal(s.velocity.x + way.x * k, s.velocity.z + way.y * k);
    // Airborne motion is not rechosen, so v is still that of take-off: a jump from stand can drift
    // at 1 times the scale, a running jump at 8.
    const float limit = std::max(v, 1.0f) * scale;
    if (glm::length(horizontal) > limit) horizontal = glm::normalize(horizontal) * limit;
    s.velocity.x = horizontal.x;
    s.velocity.z = horizontal.y;
    // At scale 1 a drag changes the pull by 0.2 a step, so -9.8 reaches the light limit of -6.5
    // after 17 steps. Both limits are below 0, so a drag cannot make the player seem grounded.
    s.acceleration.y = std::clamp(s.acceleration.y + drag * 0.2f * scale, -11.0f * scale,
                                  -6.5f * scale);
  }

  float t = 0.0f;
  if (held(kKeyD, kKeyRight)) t += 1.0f;
  if (held(kKeyA, kKeyLeft)) t -= 1.0f;
  const double x = global.axis(0);
  if (x != 0.0) {
    t += x > 0.0 ? 1.0f : -1.0f;
    // The stick sets its own rate, even while running: an axis value of 0.5 turns at a quarter of
    // pi per second.
    turn_rate = static_cast<float>(std::fabs(x)) * kPi / 2.0f;
  }
  if (t != 0.0f) {
    moved_ = true;
    s.turn_speed = t * turn_rate;
  } else {
    s.turn_speed = 0.0f;
  }

  // Tests the key's state, not a fresh press, so holding it jumps again on each landing. The
  // vertical speed is 0 on the ground, so the addition below starts every jump alike.
  if (s.acceleration.y == 0.0f &&
      (input_.keys[kKeySpace] > 0 || input_.joypad[kJoypadFirstButton] > 0)) {
    moved_ = true;
    s.acceleration.y = -kGravity * scale;
    s.velocity.y += jump_speed_ * scale;
  }
}

// The floor is searched from 100 above to 100 below the start. Velocity and acceleration are left
// as they were; a caller that rescues a falling player has to clear them.
void FieldPlayer::PlaceAt(const glm::vec3& start) {
  ++placements_;
  // A warp: hair and skirt start from the pose there, not flung across.
  kit::ResetModelPhysics(model_.handle);
  current_.position = start;
  if (stage_) {
    current_.position.y = stage_->FloorHeight(start + glm::vec3(0.0f, 100.0f, 0.0f),
                                              start - glm::vec3(0.0f, 100.0f, 0.0f));
  }
}

void FieldPlayer::PlaceAtRandomStart() {
  if (!stage_) return;
  const auto& points = stage_->start_points();
  // Seeded per call from the system's entropy: two players entering in the
  // same second must not share a start.
  std::random_device entropy;
  std::mt19937 generator(entropy());
  const double u = static_cast<double>(generator());
  const std::size_t b = points.size() - 1;
  // Scales the draw to an index: with 4 points, 3000000000 gives 2.79 and so index 2. The stage
  // needs at least one start point.
  std::size_t index = static_cast<std::size_t>(u / 4294967296.0 * static_cast<double>(b + 1));
  if (index > b) index = b;
  PlaceAt(points[index]);
}

void FieldPlayer::PlaceAtStartFor(std::uint32_t id) {
  if (stage_) PlaceAt(stage_->StartFor(id));
}

void FieldPlayer::PlaceAtNearestStart() {
  if (!stage_) return;
  const auto& points = stage_->start_points();
  std::size_t nearest = 0;
  float best = std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < points.size(); ++i) {
    // Height counts in this distance, and of equally near points the first is kept.
    const float distance = glm::length(points[i] - current_.position);
    if (distance < best) {
      best = distance;
      nearest = i;
    }
  }
  PlaceAt(points[nearest]);
  // Ends the fall; otherwise the player would arrive still dropping at the speed gathered below
  // the stage.
  current_.acceleration.y = 0.0f;
  current_.velocity.y = 0.0f;
}
