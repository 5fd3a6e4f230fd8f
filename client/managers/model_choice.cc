/*
 * Applies one model name to the character in the world, the account and the server in turn; a
 * manager that is gone skips its own step and leaves the others to run.
 */
#include "client/managers/model_choice.h"

#include <cstdint>

#include "client/managers/account_manager.h"
#include "client/managers/command_manager.h"
#include "client/managers/world_manager.h"
#include "network/header.h"
#include "network/text.h"

namespace {
constexpr std::uint32_t kFieldModelName = 165;
}  // namespace

void ChooseModel(const ManagerAccessor& managers, const std::string& model_name) {
  if (const auto world_manager = managers.world_manager()) {
    if (const auto field_player = world_manager->GetFieldPlayer())
      field_player->SetModel(Utf8ToWide(model_name));
  }
  if (const auto account_manager = managers.account_manager())
    account_manager->SetModelName(model_name);
  if (const auto command_manager = managers.command_manager()) {
    command_manager->Send(network::BuildClientAccountField(kFieldModelName, model_name));
    // Wear calls the lambda before it returns and keeps no copy, so the captured reference does
    // not outlive command_manager.
    command_manager->model_sharing()->Wear(
        model_name, [&command_manager](const network::Command& command) {
          command_manager->Send(command);
        });
  }
}
