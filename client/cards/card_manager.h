// Finds and loads the cards (cards/*/main.js), keeps them in a list, passes
// network and roster events to them and drives their per-frame work for the
// main scene. Loaded on the start-up scene's loading thread; used on the main
// thread afterwards. A card that fails to load is logged and skipped; it
// never stops the others.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "client/cards/card.h"
#include "client/managers/card_events.h"
#include "client/managers/manager_accessor.h"

struct InputSnapshot;

// Reads the metadata block between "/***MetaData***" and "***MetaData***/"
// of a card script. False with the log message when the block is missing
// or is not JSON.
bool ReadCardMetadata(const std::string& source, const std::string& path, CardMetadata* metadata);

class CardManager : public CardEvents, public std::enable_shared_from_this<CardManager> {
 public:
  // Folders relative to the working directory.
  explicit CardManager(const ManagerAccessorPtr& manager_accessor,
                       const std::string& card_dir = "cards",
                       const std::string& library_dir = "resources/js");
  // Destroys the cards in list order: each runs Card.onClose and saves.
  ~CardManager() override;
  CardManager(const CardManager&) = delete;
  CardManager& operator=(const CardManager&) = delete;

  // Every direct subfolder of the card folder that holds a main.js.
  void Load();
  void LoadCard(const std::string& path);
  // Another card, for example the chat box's console card.
  void AddCard(const CardPtr& card);

  // The list in its current order (main thread).
  const std::vector<CardPtr>& cards() const { return cards_; }

  // The main scene's card steps: sort by z-order, input and update from the
  // last card to the first (the front board first), drawing from the first.
  // Update also saves changed storage.
  void ProcessInput(InputSnapshot* input);
  void Update();
  void Draw();

  // Every card's storage is compared once a second (spread over the frames)
  // with what its file holds, and written when it changed, so a crash or a
  // kill loses no more than the last two seconds of it.
  void SaveChangedStorage();
  static constexpr std::chrono::seconds kStorageCheckInterval{1};

  // Every card that set the matching handler, in list order.
  void OnReceiveJSON(const std::string& info_json, const std::string& json) override;
  void OnLogin(const std::shared_ptr<Player>& player) override;
  void OnLogout(const std::shared_ptr<Player>& player) override;
  void OnUpdate(const std::shared_ptr<Player>& player) override;

  const ManagerAccessorPtr& manager_accessor() const { return manager_accessor_; }
  const std::string& library_dir() const { return library_dir_; }

 private:
  ManagerAccessorPtr manager_accessor_;
  std::string card_dir_;
  std::string library_dir_;
  std::vector<CardPtr> cards_;
  std::chrono::steady_clock::time_point next_storage_check_{};
  std::size_t storage_turn_ = 0;  // the card checked next
};
