#include "client/command_manager.h"

#include "client/account_manager.h"
#include "client/network/client.h"
#include "network/header.h"

CommandManager::CommandManager(const ManagerAccessorPtr& manager_accessor)
    : manager_accessor_(manager_accessor) {}

CommandManager::~CommandManager() = default;

void CommandManager::SetClient(std::unique_ptr<network::Client> client) {
  client_ = std::move(client);
}

void CommandManager::Update() {
  if (!client_ || client_->CommandQueueEmpty()) return;
  const network::Command command = client_->PopCommand();

  // The card and player managers join here as their commands are handled.
  const auto account_manager = manager_accessor_->account_manager();

  switch (command.header) {
    case network::ServerStartEncryption:
      if (account_manager) {
        const std::string entries = account_manager->Serialize();
        const auto session = client_->GetSession();
        if (!entries.empty() && session) {
          session->Send(network::BuildClientAccountUpdate(entries));
        }
      }
      break;
    // Positions (6), account data (11), revisions (13) and JSON (21) follow
    // with the roster and the cards.
    default:
      break;
  }
}
