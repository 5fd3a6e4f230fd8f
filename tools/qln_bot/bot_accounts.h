// The bots' accounts: one account file per bot ("bot-000.xml", ...) in a
// folder of their own, the same format as a client's account.xml, so a later
// run logs in the same users without paying for key generation again.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/managers/account_manager.h"

// Reads the first `count` accounts of `dir` (created owner-only if missing),
// making the missing ones in parallel and naming each after its bot. Before
// making any, calls `on_making` with their number. Stops early, with fewer
// accounts, once `stop` is set. Throws std::runtime_error when the folder
// cannot be made or written.
std::vector<std::shared_ptr<AccountManager>> LoadBotAccounts(
    const std::string& dir, int count, const std::atomic<bool>& stop,
    const std::function<void(int)>& on_making);

std::string BotName(int index);  // "bot-007"
