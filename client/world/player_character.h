// A remote player's character: walks or runs its model towards the last
// position received from the network, jumps and falls on the stage, and
// jumps straight to a target 200 units or more away.
#pragma once

#include <memory>

#include "client/world/character.h"
#include "client/world/character_state.h"
#include "client/world/stage.h"
#include "client/world/timer.h"

class PlayerCharacter : public Character {
 public:
  // The model is the state's; the character deletes that duplicate when it
  // goes.
  PlayerCharacter(CharacterState* state, const StagePtr& stage, const TimerPtr& timer);
  ~PlayerCharacter() override;
  PlayerCharacter(const PlayerCharacter&) = delete;
  PlayerCharacter& operator=(const PlayerCharacter&) = delete;

  void Draw() override;
  int PhysicsModel(glm::vec3* position) const override;
  void Update() override;
  int drawn_model() const override;

  // For tests and the mini map: the motion chosen in the last update.
  int motion() const;
  bool airborne() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
