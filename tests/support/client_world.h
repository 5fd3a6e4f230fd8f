// The main scene's managers without a window, for tests and benchmarks:
// the roster with the local character, the command handling, the world with
// the town stage and the account, all registered in one accessor.
//
// Header-only: its users link qln_managers. The working directory must see the
// run folder's resources (UseRunFolderResources).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "client/base/resource_manager.h"
#include "client/managers/account_manager.h"
#include "client/managers/command_manager.h"
#include "client/managers/player_manager.h"
#include "client/managers/world_manager.h"

namespace qln::test {

// Links $QLN_RUN_DIR/resources (or `fallback`'s) into `dir` and builds the
// model table from it. False when the run folder has no resources.
inline bool UseRunFolderResources(const std::filesystem::path& dir,
                                  const std::string& fallback = "") {
  namespace fs = std::filesystem;
  const char* env = std::getenv("QLN_RUN_DIR");
  const fs::path run = env ? fs::path(env) : fs::path(fallback);
  if (!fs::exists(run / "resources")) return false;
  std::error_code error;
  if (!fs::exists(dir / "resources")) {
    fs::create_directory_symlink(run / "resources", dir / "resources", error);
  }
  ResourceManager::RebuildModelTable();
  return !error;
}

struct ClientWorld {
  explicit ClientWorld(std::chrono::microseconds budget = CommandManager::kDefaultBudget)
      : accessor(std::make_shared<ManagerAccessor>()),
        account(std::make_shared<AccountManager>(accessor)),
        players(std::make_shared<PlayerManager>(accessor)),
        commands(std::make_shared<CommandManager>(accessor, budget)),
        world(std::make_shared<WorldManager>(accessor)) {
    accessor->set_account_manager(account);
    accessor->set_player_manager(players);
    accessor->set_command_manager(commands);
    accessor->set_world_manager(world);
    players->CreateLocalCharacter();
    world->Link(players->character_manager(), players->timer());
  }

  bool HasCharacter(std::uint32_t id) const {
    return players->character_manager()->Get(static_cast<std::int32_t>(id)) != nullptr;
  }

  ManagerAccessorPtr accessor;
  std::shared_ptr<AccountManager> account;
  std::shared_ptr<PlayerManager> players;
  std::shared_ptr<CommandManager> commands;
  std::shared_ptr<WorldManager> world;
};

}  // namespace qln::test
