// Wearing another model: what Account.updateModelName does, for the avatar
// picker and the script API alike.
#pragma once

#include <string>

#include "client/managers/manager_accessor.h"

// The local field player changes to the model, the account keeps its name
// (saved at once) and the server is told with ClientAccountField 165 and
// the model's hash with 166, each
// only where the accessor has the manager for it.
void ChooseModel(const ManagerAccessor& managers, const std::string& model_name);
