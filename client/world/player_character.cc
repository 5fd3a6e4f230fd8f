/*
 * Moves a remote character's model towards the target held in its CharacterState and picks the
 * animation and face to match. Unless the character is hidden, Update reads the target, cuts the
 * frame time into steps for Walk, and then passes the motion to show to the MotionBlender. Walk
 * moves the character, tests the stage, chooses the motion and writes position and facing back to
 * the state. While the model is loading only this movement runs, until TakeOverLoadedModel swaps
 * in a duplicate of the character's own. The state is held by plain pointer and must outlive every
 * Update and Draw.
 */
#include "client/world/player_character.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "client/world/character_movement.h"
#include "client/world/emote.h"
#include "client/world/face.h"
#include "client/world/motion_blender.h"
#include "kit/model.h"
#include "network/logger.h"

namespace {

// A target at least this far away is jumped to at once.
constexpr float kJumpDistance = 200.0f;
constexpr float kMaxSpeed = 80.0f;

}  // namespace

struct PlayerCharacter::Impl {
  CharacterState* state = nullptr;
  int model_handle = -1;
  // The handle is the cache's base while its background load runs.
  bool model_loading = false;
  glm::vec3 last_target{0.0f, 1000.0f, 0.0f};
  glm::vec3 prev_target{0.0f, 1000.0f, 0.0f};
  glm::vec3 position{0.0f};
  glm::vec3 rotation{0.0f};
  float vertical_speed = 0.0f;
  bool airborne = false;
  float air_time = 1.0f;
  float height = 1.58f;
  float jump_speed = 1.0f;
  int motion = -1;
  int last_motion = -1;
  float speed = 0.0f;
  std::unique_ptr<MotionBlender> blender;
  TimerPtr timer;
  StagePtr stage;
  MotionSet motions;
  bool animation_failed = false;
  Emote emote;
  Face face{0};
  // Hidden since the last update: shown again where he is, not walking there.
  bool reappear = false;

  // What the character shows: an emote while it stands, else its own choice.
  int ShownMotion() {
    // The request is used up even when the model has no such animation. It waits in the state
    // while the character is hidden or its model is loading, because Update returns before it gets
    // here.
    if (state->motion_requested) {
      state->motion_requested = false;
      const int anim = kit::FindAnimation(model_handle, state->requested_motion);
      if (anim != -1) emote.Start(anim, Emote::Loops(state->requested_motion));
    }
    // Checked after the request, so an emote asked for in mid-walk is stopped in the same call.
    if (emote.anim() != -1 && motion != motions.stand) emote.Stop();
    return emote.anim() != -1 ? emote.anim() : motion;
  }

  // A blender is tied to one handle, so a new model needs a new one, and last_motion -1 makes the
  // next Update play the shown motion on it. Position and rotation are applied again because the
  // character may have walked while the model was loading.
  void UseModel(int handle) {
    model_handle = handle;
    motions = MotionSet::Find(handle);
    blender = std::make_unique<MotionBlender>(handle);
    last_motion = -1;
    kit::SetModelPosition(handle, position);
    kit::SetModelRotation(handle, rotation);
  }

  // A model that was still loading when the character was made.
  void TakeOverLoadedModel() {
    if (!model_loading || kit::IsModelLoading(model_handle) == 1) return;
    const int duplicate = kit::DuplicateModel(model_handle);
    if (state->model.read_data) ResourceManager::NameMotions(*state->model.read_data, duplicate);
    model_loading = false;
    state->model.handle = duplicate;
    state->model.loading = false;
    UseModel(duplicate);
  }

  void Place(const glm::vec3& at) {
    position = at;
    state->position = at;
    kit::SetModelPosition(model_handle, at);
    // Reset after the move, so that the physics does not take the jump for a very fast motion.
    kit::ResetModelPhysics(model_handle);
  }

  // One step towards the last target; false when it jumped there instead.
  bool Walk(float dt_s) {
    const float scale = stage ? stage->scale() : 1.0f;
    const float k = jump_speed / 5.0f;
    const glm::vec3 cur = position;
    const glm::vec3 d = last_target - cur;
    const float dist = glm::length(d);
    if (dist >= kJumpDistance) {
      Place(last_target);
      return false;
    }
    // Slows down near the target: 10 units away gives 30 units per second, and the cap holds from
    // about 27 units on. A step covers 3 × dt_s of the distance, so it cannot overshoot while it
    // is shorter than a third of a second.
    speed = std::min(3.0f * dist, kMaxSpeed);
    const bool moving = dist > 2.0f;
    if (!moving) {
      motion = motions.Choose(moving, false);
      return true;
    }
    // The distance is above 2 here, so normalize has no zero vector to divide by.
    const glm::vec3 step = glm::normalize(d) * (speed * dt_s);
    // Facing 0 looks towards -z: a target straight along -z gives atan2(0, 1) = 0.
    const float facing = std::atan2(-d.x, -d.z);
    rotation = glm::vec3(0.0f, facing, 0.0f);
    glm::vec3 p = cur + step;
    const float gravity_step = k * (-6.5f * scale) * dt_s / air_time;
    // In the air the height comes from the vertical speed alone and replaces the y part of the
    // step towards the target.
    if (airborne) {
      vertical_speed += gravity_step;
      p.y = cur.y + k * vertical_speed * dt_s;
    }
    StageHit probe;
    if (stage) {
      if (!airborne) {
        probe = stage->ProbeFloor(p, height, 8.0f);
      } else if (p.y <= cur.y) {
        // Falling, only a floor between mid-body and the feet counts, so the character lands when
        // it reaches it. On the ground the probe goes 8 height units deep, to find the floor below
        // a ledge.
        probe = stage->ProbeFloor(p, height, 0.0f);
      }
    }
    const float probe_height = probe.hit ? probe.position.y : 0.0f;
    if (airborne && stage) {
      if (cur.y >= p.y) {
        if (probe.hit) {
          p = probe.position;
          vertical_speed = 0.0f;
        }
      } else if (const auto below_ceiling = StopAtCeiling(*stage, cur, p, scale * height)) {
        p = *below_ceiling;
        // The rise turns into a fall of the same speed: 10 up becomes 10 down, plus this step's
        // gravity.
        vertical_speed = -vertical_speed + gravity_step;
      }
    }
    if (!airborne && stage) {
      if (const auto on_slope = FollowSlope(*stage, cur, p, glm::length(step), probe_height)) {
        p = *on_slope;
      }
      // Tested after the slope has corrected p, so walking downhill need not count as leaving the
      // ground. The fall itself starts with the next step.
      if (probe.hit && p.y > probe_height) airborne = true;
    }
    state->position = p;
    state->facing = facing;
    position = p;
    kit::SetModelPosition(model_handle, p);
    kit::SetModelRotation(model_handle, rotation);
    // The threshold is a distance per step, not a speed: at 16 ms it is passed above about 12.8
    // units per second.
    motion = motions.Choose(moving, speed * dt_s > 0.205f);
    return true;
  }
};

PlayerCharacter::PlayerCharacter(CharacterState* state, const StagePtr& stage,
                                 const TimerPtr& timer)
    : impl_(std::make_unique<Impl>()) {
  Impl& r = *impl_;
  r.state = state;
  r.timer = timer;
  r.stage = stage;
  r.face = Face(static_cast<std::uint32_t>(state->id));
  r.model_loading = state->model.loading;
  r.height = state->model.info->get<float>("character.height", 1.58f);
  r.air_time = AirTime(r.height);
  r.jump_speed = kJumpSpeed;
  // Motions and blender need a finished model, so a loading one only has its handle stored here.
  if (r.model_loading) {
    r.model_handle = state->model.handle;
  } else {
    r.UseModel(state->model.handle);
  }
}

PlayerCharacter::~PlayerCharacter() {
  // The state may already be gone; the record knows the handle. A base still
  // loading belongs to the cache.
  if (!impl_->model_loading && impl_->model_handle != -1) kit::DeleteModel(impl_->model_handle);
}

void PlayerCharacter::Draw() {
  if (!impl_->model_loading && !impl_->state->hidden) kit::DrawModel(impl_->model_handle);
}

int PlayerCharacter::PhysicsModel(glm::vec3* position) const {
  if (position) *position = impl_->position;
  return impl_->model_loading || impl_->state->hidden ? -1 : impl_->model_handle;
}

void PlayerCharacter::Update() {
  Impl& r = *impl_;
  if (r.state->hidden) {
    r.reappear = true;
    return;
  }
  // Comes before the walk, so that the steps below already move the duplicate.
  r.TakeOverLoadedModel();
  r.prev_target = r.last_target;
  r.last_target = r.state->target;
  if (r.reappear) {
    r.reappear = false;
    r.airborne = false;
    r.Place(r.last_target);
  }
  const int dt = std::max(r.timer ? r.timer->Delta() : 0, 0);
  bool jumped = false;
  int left = dt;
  // With a limit of 20 ms, a 50 ms frame would be walked as 20, 20 and 10. The body runs once even
  // for a frame of 0 ms, so facing and motion still follow the target.
  do {
    const int step = std::min(left, kMaxStepMs);
    if (!r.Walk(step / 1000.0f)) {
      jumped = true;
      break;
    }
    left -= step;
  } while (left > 0);
  if (r.model_loading || !r.blender || r.animation_failed) return;
  try {
    const int shown = r.ShownMotion();
    // After a jump Walk has chosen no motion, so a change waits for the next update.
    if (!jumped && shown != r.last_motion && shown != -1) {
      r.blender->Play(shown, false, 200);
      r.last_motion = shown;
      if (shown == r.emote.anim()) {
        // The length is read from the attachment that Play has just made, so this cannot move
        // above it.
        r.emote.SetLength(kit::GetAnimationTotalTime(r.model_handle,
                                                     r.blender->current_attach_index()));
      }
      r.state->motion_name = kit::GetAnimationName(r.model_handle, shown);
    }
    r.blender->Tick(dt);
    r.emote.Advance(dt);
  } catch (const std::logic_error& e) {
    // The kit lost the model's animation; the character goes on without it.
    Logger::Error("Animation stopped for player %d: %s", r.state->id, e.what());
    // From the next update on, the check before the try block skips animation and face, while the
    // walking goes on.
    r.animation_failed = true;
  }
  r.face.Update(r.model_handle, dt, r.last_motion == r.motions.stand, r.state->speech,
                r.state->voice_vowel, r.state->voice_open);
}

int PlayerCharacter::drawn_model() const {
  return impl_->model_loading || impl_->state->hidden ? -1 : impl_->model_handle;
}

int PlayerCharacter::motion() const { return impl_->motion; }
bool PlayerCharacter::airborne() const { return impl_->airborne; }
