/*
 * Sets up the town stage and a view onto it, then connects that view to characters and physics in
 * a second step.
 */
#include "client/managers/world_manager.h"

#include "client/managers/config_manager.h"

const wchar_t* const WorldManager::kStageName = L"stage:ケロリン町";

// Members initialise in declaration order, so stage_ must stay declared before world_view_, which
// is built from it.
WorldManager::WorldManager(const ManagerAccessorPtr& manager_accessor)
    : manager_accessor_(manager_accessor),
      stage_(std::make_shared<Stage>(kStageName)),
      world_view_(stage_) {
  if (const auto config = manager_accessor_->config_manager()) {
    world_view_.set_detail(config->detail());
    world_view_.set_shadows(config->shadows());
  }
}

void WorldManager::Link(const CharacterManagerPtr& characters, const TimerPtr& timer) {
  world_view_.SetCharacterManager(characters);
  // Without a config the physics distance passed is 0.
  const auto config = manager_accessor_->config_manager();
  world_view_.SetPhysics(timer, config ? config->physics_distance() : 0.0f);
}
