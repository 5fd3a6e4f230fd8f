/*
 * Loads the cards found under one folder, keeps them in a list and hands the frame's input,
 * updates, drawing and events on to them. Reloads asked for through the Request methods wait until
 * the end of Update, when no loop over the list is running. A reload puts the new card into the
 * old one's slot or removes the slot, and ProcessInput reorders the list by depth, so cards are
 * found again by directory, not by a kept index. Messages go to the notice listener, or wait in
 * the backlog until one is set.
 */
#include "client/cards/card_manager.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "client/managers/config_manager.h"
#include "client/managers/player.h"
#include "client/managers/player_manager.h"
#include "client/ui/ui_base.h"
#include "network/logger.h"

namespace {

const char kOpenMarker[] = "/***MetaData***";
const char kCloseMarker[] = "***MetaData***/";
// The size of the array counts the closing zero, hence the minus one. This gives 15.
constexpr std::size_t kMarkerLength = sizeof kOpenMarker - 1;

// The metadata block of the card script at `path`.
bool ReadCardFileMetadata(const std::string& path, CardMetadata* metadata) {
  std::ifstream file(path, std::ios::binary);
  const std::string source((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
  return ReadCardMetadata(source, path, metadata);
}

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
  // A key that is missing, or whose value does not convert, takes the default given here. The
  // caller's struct is not touched until the block has parsed.
  metadata->name = tree.get<std::string>("name", "");
  metadata->author = tree.get<std::string>("author", "");
  metadata->caption = tree.get<std::string>("caption", "");
  metadata->icon = tree.get<std::string>("icon", "");
  metadata->group = tree.get<bool>("group", false);
  metadata->autorun = tree.get<bool>("autorun", true);
  return true;
}

void ApplyCardSettings(const ConfigManager& config) {
  Card::SetStorageLimit(config.max_local_storage_size());
  // A day is plenty and keeps the deadline arithmetic in range.
  auto milliseconds = [](double seconds) {
    // A setting of 2.5 gives 2500 ms, and one of a million seconds is cut to 86,400,000 ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, 86400.0) * 1000));
  };
  // Zero or a negative number leaves the environment's own limit in force; the same goes for the
  // load limit below.
  if (config.script_time_limit() > 0) {
    ScriptEnvironment::SetTimeLimit(milliseconds(config.script_time_limit()));
  }
  if (config.script_load_time_limit() > 0) {
    ScriptEnvironment::SetLoadTimeLimit(milliseconds(config.script_load_time_limit()));
  }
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
  // An error while listing ends the loop without throwing, and the folders found so far are still
  // loaded.
  for (fs::directory_iterator it(card_dir_, error), end; !error && it != end;
       it.increment(error)) {
    // Kept apart from the loop's own error, so that one unreadable entry does not end the listing.
    std::error_code entry_error;
    if (it->is_directory(entry_error)) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end());
  for (const fs::path& folder : folders) {
    std::error_code entry_error;
    const fs::path script = folder / "main.js";
    if (!fs::exists(script, entry_error)) continue;
    // Caught per card, so that one that cannot be built does not keep the rest from loading.
    try {
      LoadCard(script.string());
    } catch (const std::exception& e) {
      Logger::Error("Cannot load card : %s %s", script.string(), e.what());
    }
  }
}

bool CardManager::LoadCard(const std::string& path) {
  CardMetadata metadata;
  if (!ReadCardFileMetadata(path, &metadata)) return false;
  // The card is built before the list grows, so an exception leaves both the list and the
  // generation as they were.
  cards_.push_back(MakeCard(path, metadata));
  ++generation_;
  return true;
}

CardPtr CardManager::MakeCard(const std::string& path, const CardMetadata& metadata) {
  const std::string directory = std::filesystem::path(path).parent_path().string();
  std::error_code error;
  // Noted before the script is run, so an edit made while it runs is still seen as a change by
  // ReloadChanged.
  script_times_[directory] = std::filesystem::last_write_time(path, error);
  auto card = std::make_shared<Card>(manager_accessor_, directory, metadata,
                                     std::vector<std::string>{"main.js"}, library_dir_);
  ScriptEnvironment& environment = card->environment();
  ScriptEnvironment::MessageCallback listener = notice_listener_;
  // Without a listener the card's reports go to the backlog, to be handed over by
  // set_notice_listener.
  if (!listener) {
    listener = [backlog = backlog_](const std::string& line) { backlog->Add(line); };
  }
  // Set before Run, so that errors from the first evaluation of main.js are passed on too.
  environment.Execute([&environment, &listener](v8::Local<v8::Context>) {
    environment.set_error_listener(listener);
  });
  if (metadata.autorun) card->Run();
  return card;
}

void CardManager::Backlog::Add(const std::string& line) {
  // Reports can come from timer threads as well, so the backlog has a mutex of its own. When it is
  // full the oldest line goes.
  std::lock_guard<std::mutex> lock(mutex);
  lines.push_back(line);
  if (lines.size() > kBacklogLines) lines.pop_front();
}

void CardManager::set_notice_listener(const ScriptEnvironment::MessageCallback& listener) {
  notice_listener_ = listener;
  // The cards are switched over before the backlog is emptied; the other way round, a line
  // reported in between would be left behind in it.
  for (const CardPtr& card : cards_) {
    ScriptEnvironment& environment = card->environment();
    // Under the isolate lock, which every report holds.
    environment.Execute([&environment, &listener](v8::Local<v8::Context>) {
      environment.set_error_listener(listener);
    });
  }
  // No card reports to the backlog any more.
  std::deque<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(backlog_->mutex);
    lines.swap(backlog_->lines);
  }
  if (listener) {
    // Called with the mutex released, so a listener may take its time or cause further notices.
    // When the listener is empty, the lines held back are dropped.
    for (const std::string& line : lines) listener(line);
  }
}

void CardManager::Notice(const std::string& line, bool error) {
  if (error) {
    Logger::Error(line);
  } else {
    Logger::Info(line);
  }
  if (notice_listener_) {
    notice_listener_(line);
  } else {
    backlog_->Add(line);
  }
}

namespace {

bool FromFolder(const Card& card, const std::string& name) {
  // A card matches by its metadata name or by its folder's name. One without a directory has no
  // main.js to read again and is left out.
  return !card.directory().empty() &&
         (card.name() == name || std::filesystem::path(card.directory()).filename() == name);
}

std::string Quoted(const std::string& name) { return "\"" + LogText(name) + "\""; }

}  // namespace

bool CardManager::Reload(const std::string& name) {
  // Several cards can share a name. Their directories are copied first, because reloading changes
  // the list being searched.
  std::vector<std::string> directories;
  for (const CardPtr& card : cards_) {
    if (FromFolder(*card, name)) directories.push_back(card->directory());
  }
  if (directories.empty()) return LoadNewFolder(name);
  bool reloaded = false;
  // Found again by folder each time: a failed reload leaves the list shorter.
  for (const std::string& directory : directories) {
    for (std::size_t i = 0; i < cards_.size(); ++i) {
      if (cards_[i]->directory() == directory) {
        // ReloadAt stands to the left of the "or", so an earlier success does not keep the later
        // cards from being reloaded.
        reloaded = ReloadAt(i) || reloaded;
        break;
      }
    }
  }
  return reloaded;
}

// Makes its checks while the old card is still running, so a refusal up to the reset costs
// nothing. From the reset on there is no way back: either the new card takes the slot or the slot
// is removed.
bool CardManager::ReloadAt(std::size_t index) {
  namespace fs = std::filesystem;
  const std::string name = cards_[index]->name();
  const std::string path = (fs::path(cards_[index]->directory()) / "main.js").string();
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    Notice("Card " + Quoted(name) + " not reloaded: " + LogText(path) + " is gone", true);
    return false;
  }
  // Read before the card goes: with broken metadata the old one runs on.
  CardMetadata metadata;
  if (!ReadCardFileMetadata(path, &metadata)) {
    Notice("Card " + Quoted(name) + " not reloaded: cannot read the metadata of " +
               LogText(path),
           true);
    return false;
  }
  // Only the list's own card goes here, running Card.onClose and saving the
  // storage that the new card then reads; one held elsewhere would run on.
  if (cards_[index].use_count() > 1) {
    Notice("Card " + Quoted(name) + " not reloaded: it is in use elsewhere", true);
    return false;
  }
  // A balloon the old card put up would stay for good: what takes it down
  // goes with the card.
  if (const auto player_manager = manager_accessor_->player_manager()) {
    v8::Isolate* isolate = cards_[index]->environment().isolate();
    for (const PlayerPtr& player : player_manager->GetLoggedInPlayers()) {
      const auto& content = player->balloon_content();
      if (content && content->isolate() == isolate) player->set_balloon_content(nullptr);
    }
  }
  // The old card has to be gone before the new one is made, since its destructor writes the file
  // that the new constructor reads. The slot is null until MakeCard returns, so nothing may walk
  // the list in between.
  cards_[index].reset();
  // Raised here because the list has changed whether or not the next step succeeds.
  ++generation_;
  try {
    cards_[index] = MakeCard(path, metadata);
  } catch (const std::exception& e) {
    // Takes the null slot out, as the loops over the list do not test for one. The folder then
    // counts as new and can be loaded again by a later request.
    cards_.erase(cards_.begin() + static_cast<std::ptrdiff_t>(index));
    Notice("Card " + Quoted(name) + " not reloaded: " + e.what(), true);
    return false;
  }
  // Script errors do not make the reload fail; they only hold back the success notice, having been
  // reported on their own.
  if (cards_[index]->environment().error_count() == 0) {
    Notice("Card " + Quoted(metadata.name) + " reloaded", false);
  }
  return true;
}

std::vector<std::filesystem::path> CardManager::NewFolders() const {
  namespace fs = std::filesystem;
  std::vector<fs::path> folders;
  std::error_code error;
  for (fs::directory_iterator it(card_dir_, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code entry_error;
    if (!it->is_directory(entry_error) || !fs::exists(it->path() / "main.js", entry_error)) {
      continue;
    }
    const bool loaded = std::any_of(cards_.begin(), cards_.end(), [&](const CardPtr& card) {
      // Comparing plain strings is enough, because cards loaded by Load or LoadNewFolder got their
      // directory from the same card_dir_ and so spell it alike.
      return card->directory() == it->path().string();
    });
    if (!loaded) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

bool CardManager::LoadNewFolder(const std::string& name) {
  const std::vector<std::filesystem::path> folders = NewFolders();
  auto load = [this](const std::filesystem::path& folder) {
    const std::string path = (folder / "main.js").string();
    try {
      if (!LoadCard(path)) {
        Notice("Card in " + LogText(folder.string()) + " not loaded: cannot read its metadata",
               true);
        return false;
      }
    } catch (const std::exception& e) {
      Notice("Card in " + LogText(folder.string()) + " not loaded: " + e.what(), true);
      return false;
    }
    // LoadCard appends, so the last card in the list is the one just loaded.
    if (cards_.back()->environment().error_count() == 0) {
      Notice("Card " + Quoted(cards_.back()->name()) + " loaded", false);
    }
    return true;
  };
  // The folder's name first, then the names in the new folders' metadata.
  for (const auto& folder : folders) {
    if (folder.filename() == name) return load(folder);
  }
  for (const auto& folder : folders) {
    CardMetadata metadata;
    if (ReadCardFileMetadata((folder / "main.js").string(), &metadata) &&
        metadata.name == name) {
      return load(folder);
    }
  }
  Notice("Card " + Quoted(name) + " not reloaded: no card of that name or folder in " +
             LogText(card_dir_),
         true);
  return false;
}

void CardManager::ReloadChanged() {
  namespace fs = std::filesystem;
  // Gathered before the first reload, as ReloadAt can remove entries from the list being walked
  // here.
  std::vector<std::string> changed;
  for (const CardPtr& card : cards_) {
    if (card->directory().empty()) continue;
    std::error_code error;
    const auto time = fs::last_write_time(fs::path(card->directory()) / "main.js", error);
    const auto known = script_times_.find(card->directory());
    // A different time is enough, not just a later one, so putting back an older copy also counts.
    // If main.js cannot be read the card is left running. A reload refused before MakeCard leaves
    // the old time in place, so the card comes up again at the next call.
    if (!error && (known == script_times_.end() || known->second != time)) {
      changed.push_back(card->directory());
    }
  }
  std::size_t count = 0;
  for (const std::string& directory : changed) {
    for (std::size_t i = 0; i < cards_.size(); ++i) {
      if (cards_[i]->directory() == directory) {
        count += ReloadAt(i) ? 1 : 0;
        break;
      }
    }
  }
  for (const fs::path& folder : NewFolders()) {
    count += LoadNewFolder(folder.filename().string()) ? 1 : 0;
  }
  if (changed.empty() && count == 0) Notice("No card changed in " + LogText(card_dir_), false);
}

void CardManager::RequestReload(const std::string& name) {
  std::lock_guard<std::mutex> lock(request_mutex_);
  // Requests made during a reload are dropped. A card that asks for its own reload from main.js
  // would otherwise be reloaded again on each frame.
  if (!reloading_) reload_requests_.push_back(name);
}

void CardManager::RequestReloadChanged() {
  std::lock_guard<std::mutex> lock(request_mutex_);
  if (!reloading_) reload_changed_requested_ = true;
}

void CardManager::RunReloadRequests() {
  std::vector<std::string> names;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    // Requests are taken out under the mutex and carried out without it, since scripts that run
    // during a reload may call RequestReload, which locks the same mutex.
    names.swap(reload_requests_);
    std::swap(changed, reload_changed_requested_);
    if (names.empty() && !changed) return;
    reloading_ = true;
  }
  // Drops neighbouring repeats: A, A, B becomes A, B, while A, B, A stays as it is and reloads A
  // twice.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const std::string& name : names) Reload(name);
  if (changed) ReloadChanged();
  std::lock_guard<std::mutex> lock(request_mutex_);
  reloading_ = false;
}

void CardManager::AddCard(const CardPtr& card) {
  if (!card) return;
  cards_.push_back(card);
  ++generation_;
}

void CardManager::ProcessInput(InputSnapshot* input) {
  // Sorts the lowest card first. Walking the list backwards then offers input to the topmost card
  // first, while Draw goes forwards and paints it last. The sort is stable, so cards of equal
  // depth, such as those without a board at -1, do not swap places from frame to frame.
  std::stable_sort(cards_.begin(), cards_.end(), [](const CardPtr& a, const CardPtr& b) {
    return a->GetZOrder() < b->GetZOrder();
  });
  for (auto it = cards_.rbegin(); it != cards_.rend(); ++it) (*it)->ProcessInput(input);
}

void CardManager::Update() {
  for (auto it = cards_.rbegin(); it != cards_.rend(); ++it) (*it)->Update();
  SaveChangedStorage();
  // Comes last because it destroys and replaces cards, which must not happen while the loops above
  // are using the list.
  RunReloadRequests();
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
    // With four cards a turn is 250 ms; a call 600 ms after the due time adds two missed turns to
    // its own and checks three cards. On the first call the due time is unset, and one card is
    // checked.
    turns += static_cast<std::size_t>((now - next_storage_check_) / turn);
  }
  // Capped at the number of cards, so a long pause does not check the same card twice.
  for (turns = std::min(turns, cards_.size()); turns > 0; --turns) {
    // Wrapped before use, since cards may have been removed since the last turn.
    storage_turn_ %= cards_.size();
    cards_[storage_turn_++]->SaveStorage();
  }
  // Counted from now and not from the old due time, as the missed turns have just been made up
  // for.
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
  // Only the id is handed on; each card with a handler makes its own script object from it, as
  // objects cannot be shared between isolates. The other player events work the same way.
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

void CardManager::OnVoice(const std::shared_ptr<Player>& player, bool speaking) {
  if (!player) return;
  for (const CardPtr& card : cards_) card->OnVoice(player->id(), speaking);
}
