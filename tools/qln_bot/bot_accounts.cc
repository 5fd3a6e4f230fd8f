#include "tools/qln_bot/bot_accounts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

std::string BotName(int index) {
  char name[16];
  std::snprintf(name, sizeof name, "bot-%03d", index);
  return name;
}

std::vector<std::shared_ptr<AccountManager>> LoadBotAccounts(
    const std::string& dir, int count, const std::atomic<bool>& stop,
    const std::function<void(int)>& on_making) {
  std::error_code error;
  if (!fs::is_directory(dir)) {
    fs::create_directories(dir, error);
    // The files hold private keys.
    if (!error) fs::permissions(dir, fs::perms::owner_all, error);
    if (error) {
      throw std::runtime_error("cannot make the key folder " + dir + ": " + error.message());
    }
  }
  std::vector<std::string> files(count);
  int missing = 0;
  for (int i = 0; i < count; ++i) {
    files[i] = (fs::path(dir) / (BotName(i) + ".xml")).string();
    if (!fs::exists(files[i])) ++missing;
  }
  if (missing > 0 && on_making) on_making(missing);

  std::vector<std::shared_ptr<AccountManager>> accounts(count);
  std::atomic<int> next{0};
  std::atomic<bool> unwritable{false};
  const auto work = [&] {
    for (int i = next++; i < count && !stop; i = next++) {
      auto account = std::make_shared<AccountManager>(nullptr);
      account->Load(files[i]);  // makes the key pair when there is none
      if (account->GetName() != BotName(i)) {
        account->SetName(BotName(i));
        account->Save(files[i]);
      }
      // Load and Save log their errors; a key that was not kept would be
      // made again on every run.
      if (!fs::exists(files[i])) unwritable = true;
      accounts[i] = std::move(account);
    }
  };
  // All in parallel: a file that is there may still hold a key the account
  // replaces (one the server would refuse).
  const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, count);
  std::vector<std::thread> workers;
  for (int t = 1; t < threads; ++t) workers.emplace_back(work);
  work();
  for (auto& worker : workers) worker.join();
  if (unwritable) {
    throw std::runtime_error("cannot write the accounts in " + dir + " (see the log)");
  }
  // Keep the ones made before a stop, in order.
  accounts.erase(std::find(accounts.begin(), accounts.end(), nullptr), accounts.end());
  return accounts;
}
