#include "client/cards/card_manager.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "client/managers/player.h"
#include "network/logger.h"

namespace {

const char kOpenMarker[] = "/***MetaData***";
const char kCloseMarker[] = "***MetaData***/";
constexpr std::size_t kMarkerLength = sizeof kOpenMarker - 1;

}  // namespace

bool ReadCardMetadata(const std::string& source, const std::string& path, CardMetadata* metadata) {
  const std::size_t open = source.find(kOpenMarker);
  const std::size_t close = source.find(kCloseMarker);
  // "/***MetaData***/" holds both markers overlapping: there is no block.
  if (open == std::string::npos || close == std::string::npos || close < open + kMarkerLength) {
    Logger::Error("Cannot read script metadata : %s", path);
    return false;
  }
  boost::property_tree::ptree tree;
  try {
    std::istringstream block(source.substr(open + kMarkerLength, close - open - kMarkerLength));
    boost::property_tree::read_json(block, tree);
  } catch (const boost::property_tree::json_parser_error& e) {
    Logger::Error("%s", e.what());
    return false;
  }
  metadata->name = tree.get<std::string>("name", "");
  metadata->author = tree.get<std::string>("author", "");
  metadata->caption = tree.get<std::string>("caption", "");
  metadata->icon = tree.get<std::string>("icon", "");
  metadata->group = tree.get<bool>("group", false);
  metadata->autorun = tree.get<bool>("autorun", true);
  return true;
}

CardManager::CardManager(const ManagerAccessorPtr& manager_accessor, const std::string& card_dir,
                         const std::string& library_dir)
    : manager_accessor_(manager_accessor), card_dir_(card_dir), library_dir_(library_dir) {}

CardManager::~CardManager() {
  // Front to back, so the cards close in the order they were loaded.
  for (CardPtr& card : cards_) card.reset();
}

void CardManager::Load() {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!fs::is_directory(card_dir_, error)) {
    Logger::Error("Connot find card directory");
    return;
  }
  // In name order, so that every start lists the cards the same way.
  std::vector<fs::path> folders;
  for (fs::directory_iterator it(card_dir_, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code entry_error;
    if (it->is_directory(entry_error)) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end());
  for (const fs::path& folder : folders) {
    std::error_code entry_error;
    const fs::path script = folder / "main.js";
    if (!fs::exists(script, entry_error)) continue;
    try {
      LoadCard(script.string());
    } catch (const std::exception& e) {
      Logger::Error("Cannot load card : %s %s", script.string(), e.what());
    }
  }
}

void CardManager::LoadCard(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string source((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
  CardMetadata metadata;
  if (!ReadCardMetadata(source, path, &metadata)) return;
  auto card = std::make_shared<Card>(manager_accessor_,
                                     std::filesystem::path(path).parent_path().string(), metadata,
                                     std::vector<std::string>{"main.js"}, library_dir_);
  if (metadata.autorun) card->Run();
  cards_.push_back(std::move(card));
}

void CardManager::AddCard(const CardPtr& card) {
  if (card) cards_.push_back(card);
}

void CardManager::ProcessInput(InputSnapshot* input) {
  std::stable_sort(cards_.begin(), cards_.end(), [](const CardPtr& a, const CardPtr& b) {
    return a->GetZOrder() < b->GetZOrder();
  });
  for (auto it = cards_.rbegin(); it != cards_.rend(); ++it) (*it)->ProcessInput(input);
}

void CardManager::Update() {
  for (auto it = cards_.rbegin(); it != cards_.rend(); ++it) (*it)->Update();
  SaveChangedStorage();
}

void CardManager::SaveChangedStorage() {
  const auto now = std::chrono::steady_clock::now();
  if (cards_.empty() || now < next_storage_check_) return;
  // One card's turn every interval / count: each card is checked once a
  // second, a frame rarely serialises more than one storage, and a slow
  // frame takes the turns it missed. Only a changed storage is written.
  const auto turn =
      std::chrono::duration_cast<std::chrono::microseconds>(kStorageCheckInterval) / cards_.size();
  std::size_t turns = 1;
  if (next_storage_check_ != std::chrono::steady_clock::time_point{}) {
    turns += static_cast<std::size_t>((now - next_storage_check_) / turn);
  }
  for (turns = std::min(turns, cards_.size()); turns > 0; --turns) {
    storage_turn_ %= cards_.size();
    cards_[storage_turn_++]->SaveStorage();
  }
  next_storage_check_ = now + turn;
}

void CardManager::Draw() {
  for (const CardPtr& card : cards_) card->Draw();
}

void CardManager::OnReceiveJSON(const std::string& info_json, const std::string& json) {
  for (const CardPtr& card : cards_) card->OnReceiveJSON(info_json, json);
}

void CardManager::OnLogin(const std::shared_ptr<Player>& player) {
  if (!player) return;
  for (const CardPtr& card : cards_) card->OnLogin(player->id());
}

void CardManager::OnLogout(const std::shared_ptr<Player>& player) {
  if (!player) return;
  for (const CardPtr& card : cards_) card->OnLogout(player->id());
}

void CardManager::OnUpdate(const std::shared_ptr<Player>& player) {
  if (!player) return;
  for (const CardPtr& card : cards_) card->OnUpdate(player->id());
}
