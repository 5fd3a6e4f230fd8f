// The world of the main scene: the town stage and the world view that
// updates and draws the characters from behind the local player.
#pragma once

#include <memory>

#include "client/base/input_state.h"
#include "client/managers/manager_accessor.h"
#include "client/world/field_player.h"
#include "client/world/stage.h"
#include "client/world/world_view.h"

class WorldManager {
 public:
  static const wchar_t* const kStageName;

  // Loads the stage; before any character exists.
  explicit WorldManager(const ManagerAccessorPtr& manager_accessor);

  // Hands the roster's characters and its frame clock (for their physics)
  // to the world view; after the local character has been created. Given by
  // the caller, as the roster itself asks the world for its stage.
  void Link(const CharacterManagerPtr& characters, const TimerPtr& timer);
  // Empty until linked, or when the local character is not a FieldPlayer.
  FieldPlayerPtr GetFieldPlayer() const { return world_view_.field_player(); }
  const StagePtr& GetStage() const { return stage_; }

  void Update(const InputSnapshot& snapshot) { world_view_.Update(snapshot); }
  void Draw() { world_view_.Draw(); }

  WorldView& world_view() { return world_view_; }

 private:
  ManagerAccessorPtr manager_accessor_;
  StagePtr stage_;
  WorldView world_view_;
};
