// Finds and loads the cards (cards/*/main.js), keeps them in a list, passes
// network and roster events to them and drives their per-frame work for the
// main scene. Loaded on the start-up scene's loading thread; used on the main
// thread afterwards. A card that fails to load is logged and skipped; it
// never stops the others.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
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

class ConfigManager;

// The settings every card runs under, from config.json: the storage limit
// and the time limit of handlers and timers (a limit that is not a positive
// number of seconds keeps the default). Before any card is made.
void ApplyCardSettings(const ConfigManager& config);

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
  // False (logged) when the metadata cannot be read or the card not made.
  bool LoadCard(const std::string& path);
  // Another card, for example the chat box's console card.
  void AddCard(const CardPtr& card);

  // Reloading from disk, on the main thread outside any call into the card:
  // the old card runs Card.onClose and saves its storage, then a fresh one
  // runs the folder's main.js and takes its place in the list. `name` is a
  // card's name or its folder's; a folder not loaded yet is loaded. False
  // (with a line for the console) when nothing could be reloaded; a card
  // whose metadata cannot be read any more keeps running as it was.
  bool Reload(const std::string& name);
  // Every card whose main.js changed since it was loaded, and every new
  // folder.
  void ReloadChanged();
  // The same, asked for from any thread (a script, the console); done at
  // the next Update, after the cards' frame work, so a card may ask for its
  // own reload from inside its handler. What is asked for while reloading
  // (by a main.js or an onClose) is dropped: it would reload every frame.
  void RequestReload(const std::string& name);
  void RequestReloadChanged();
  // Grows whenever a card joins, leaves or is replaced in the list.
  int generation() const { return generation_; }

  // Gets every card's error lines (on the thread that ran the script, under
  // its isolate lock) and the manager's own reload lines (main thread), for
  // the console; given to cards loaded later too. What the cards made by
  // this manager said before there was a listener (the errors of loading at
  // start) is handed to it first.
  void set_notice_listener(const ScriptEnvironment::MessageCallback& listener);
  static constexpr std::size_t kBacklogLines = 20;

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
  void OnVoice(const std::shared_ptr<Player>& player, bool speaking) override;

  const ManagerAccessorPtr& manager_accessor() const { return manager_accessor_; }
  const std::string& library_dir() const { return library_dir_; }

 private:
  // Makes the card from its main.js, with the notice listener, and runs it
  // when autorun.
  bool ReloadAt(std::size_t index);
  CardPtr MakeCard(const std::string& path, const CardMetadata& metadata);
  bool LoadNewFolder(const std::string& name);
  void RunReloadRequests();
  // The card folders holding a main.js that no loaded card comes from, in
  // name order.
  std::vector<std::filesystem::path> NewFolders() const;
  void Notice(const std::string& line, bool error);

  ManagerAccessorPtr manager_accessor_;
  std::string card_dir_;
  std::string library_dir_;
  std::vector<CardPtr> cards_;
  std::chrono::steady_clock::time_point next_storage_check_{};
  std::size_t storage_turn_ = 0;  // the card checked next
  // main.js's time when each folder's card was made, by folder.
  std::map<std::string, std::filesystem::file_time_type> script_times_;
  std::mutex request_mutex_;
  std::vector<std::string> reload_requests_;
  bool reload_changed_requested_ = false;
  bool reloading_ = false;
  int generation_ = 0;
  ScriptEnvironment::MessageCallback notice_listener_;
  // The latest kBacklogLines lines said while there was no listener; filled
  // on the cards' threads.
  struct Backlog {
    std::mutex mutex;
    std::deque<std::string> lines;
    void Add(const std::string& line);
  };
  std::shared_ptr<Backlog> backlog_ = std::make_shared<Backlog>();
};
