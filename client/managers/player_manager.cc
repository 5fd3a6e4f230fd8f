/*
 * Keeps the roster in step with the server and the drawn characters in step with the roster.
 * Account data goes through ApplyUpdate, which changes a Player record, fires card events and
 * makes or removes the character; positions arrive separately and change the character's state.
 * Each frame Update records the local position, sends it at intervals and refreshes the speech,
 * while Draw copies the shown positions back into the records and places the tips over them. Hold
 * and ReleaseHeld carry the players over a reconnect, and Clear drops them at once.
 */
#include "client/managers/player_manager.h"

#include <string_view>

#include "client/managers/account_manager.h"
#include "client/managers/card_events.h"
#include "client/managers/model_sharing.h"
#include "client/managers/server_link.h"
#include "client/managers/world_manager.h"
#include "client/ui/tip_stack.h"
#include "client/ui/ui_base.h"
#include "client/world/field_player.h"
#include "client/world/player_character.h"
#include "kit/camera.h"
#include "network/command.h"
#include "network/header.h"
#include "network/text.h"

PlayerManager::PlayerManager(const ManagerAccessorPtr& manager_accessor)
    : timer_(std::make_shared<Timer>()),
      manager_accessor_(manager_accessor),
      character_manager_(std::make_shared<CharacterManager>()) {}

// states_ is declared after character_manager_ and so is destroyed before it. Emptying the manager
// here keeps it from holding characters whose states are gone.
PlayerManager::~PlayerManager() {
  // The characters hold plain pointers into states_.
  for (const auto& [id, state] : states_) character_manager_->Remove(id);
}

std::uint32_t PlayerManager::local_user_id() const {
  const auto server_link = manager_accessor_->server_link();
  return server_link ? server_link->local_user_id() : 0;
}

void PlayerManager::ApplyUpdate(const std::string& body) {
  std::uint32_t id = 0, revision = 0;
  std::string entries;
  network::ParseServerAccountData(body, id, revision, entries);

  PlayerPtr& slot = players_[id];
  if (!slot) slot = std::make_shared<Player>(id, manager_accessor_);
  // A copy of the pointer, not the map's slot, so the record stays alive if a handler fired below
  // changes players_.
  const PlayerPtr player = slot;
  player->set_revision(revision);
  const std::uint32_t local_id = local_user_id();
  // Taken before the entries are applied: a player first announced by this body gets his login
  // event and no update event on top of it.
  const bool was_announced = player->login() && !player->name().empty();
  const std::string old_name = player->name(), old_trip = player->trip(),
                    old_model = player->model_name();

  std::string_view rest(entries);
  while (!rest.empty()) {
    switch (network::TakeU16(rest)) {
      case network::FieldLogin: {
        const bool login = network::TakeU8(rest) != 0;
        const bool was_login = player->login();
        // A login entry, in or out, settles a held player. He still counts as logged in, so a
        // login of 1 fires no event, and his character is made again after the loop.
        held_.erase(id);
        // Stored first, so the handlers see the player as logged in (out)
        // and Player.all already counts it (no longer counts it).
        player->set_login(login);
        if (!was_login && login) {
          // The event waits for both the login and a name. Login then name fires it at the name,
          // name then login fires it here, so either order gives one event.
          if (!player->name().empty()) FireLogin(player);
        } else if (was_login && !login) {
          FireLogout(player);
          RemoveCharacter(id);
          placed_.erase(id);
        }
        break;
      }
      case network::FieldName: {
        const bool was_empty = player->name().empty();
        player->set_name(WithoutControls(network::TakeString(rest)));
        if (was_empty && !player->name().empty() && player->login()) FireLogin(player);
        break;
      }
      case network::FieldTrip:
        player->set_trip(WithoutControls(network::TakeString(rest)));
        break;
      case network::FieldModelName: {
        std::string model_name = network::TakeString(rest);
        if (model_name != player->model_name()) {
          // The old character goes now and the check after the loop makes the new one, so a name
          // and a hash changed in one body cost one rebuild.
          if (id != local_id && character_manager_->Get(id)) RemoveCharacter(id);
          player->set_model_name(model_name);
        }
        break;
      }
      case network::FieldModelHash: {
        std::string hash = network::TakeString(rest);
        if (hash != player->model_hash()) {
          if (id != local_id && character_manager_->Get(id)) RemoveCharacter(id);
          player->set_model_hash(hash);
        }
        break;
      }
      case network::FieldIpAddress:
        player->set_ip_address(network::TakeString(rest));
        break;
      case network::FieldUdpPort:
        player->set_udp_port(network::TakeU16(rest));
        break;
      default:
        // Only the type is consumed; what follows is read as the next type.
        break;
    }
  }

  // Runs after all entries, when ShownModel can see both the new name and the new hash. It also
  // makes a character that could not be made earlier, for instance because there was no world
  // manager yet.
  if (!character_manager_->Get(id) && player->login() && !player->model_name().empty() &&
      id != local_id) {
    AddCharacter(id, ShownModel(*player));
  }
  if (was_announced && player->login() &&
      (player->name() != old_name || player->trip() != old_trip ||
       player->model_name() != old_model)) {
    FireUpdate(player);
  }
}

std::uint32_t PlayerManager::GetRevision(std::uint32_t id) const {
  const auto it = players_.find(id);
  return it == players_.end() ? 0 : it->second->revision();
}

PlayerPtr PlayerManager::GetPlayer(std::uint32_t id) const {
  const auto it = players_.find(id);
  return it == players_.end() ? nullptr : it->second;
}

// The result holds its own pointers, so callers can run scripts or fire events in their loops
// without depending on players_ staying unchanged.
std::vector<PlayerPtr> PlayerManager::GetLoggedInPlayers() const {
  std::vector<PlayerPtr> result;
  for (const auto& [id, player] : players_) {
    if (player->login()) result.push_back(player);
  }
  return result;
}

void PlayerManager::UpdatePosition(std::uint32_t id, const PlayerPosition& position,
                                   std::int8_t vy) {
  // Noted before the lookup, so a player whose position comes before his character is made starts
  // out visible.
  out_of_reach_.erase(id);
  placed_.insert(id);
  const auto it = states_.find(id);
  if (it == states_.end()) return;
  it->second.target = position.point();
  it->second.vertical_speed = vy;
  it->second.hidden = false;
}

void PlayerManager::HideCharacter(std::uint32_t id) {
  if (id == 0) {
    // Positions that came before this still show their senders.
    hide_unplaced_ = true;
    for (auto& [state_id, state] : states_) {
      if (state_id != 0) state.hidden = hidden(state_id);
    }
    return;
  }
  if (id == local_user_id()) return;
  out_of_reach_.insert(id);
  if (const auto it = states_.find(id); it != states_.end()) it->second.hidden = true;
}

// Two separate reasons hide a player. After command 23 for id 0, player 7 is hidden until
// UpdatePosition puts him in placed_; a later command 23 for 7 puts him in out_of_reach_, and his
// next position takes him out again.
bool PlayerManager::hidden(std::uint32_t id) const {
  if (id == local_user_id()) return false;
  return out_of_reach_.count(id) > 0 || (hide_unplaced_ && placed_.count(id) == 0);
}

void PlayerManager::CreateLocalCharacter() {
  const auto account_manager = manager_accessor_->account_manager();
  const auto world_manager = manager_accessor_->world_manager();
  if (!account_manager || !world_manager || character_manager_->Get(0)) return;
  CharacterState& state = states_[0];
  state.id = 0;
  const auto field_player = std::make_shared<FieldPlayer>(&state, world_manager->GetStage(), timer_);
  character_manager_->Add(0, field_player);
  character_manager_->set_local_id(0);
  local_character_ = field_player;
}

// The state is reset and given its hidden flag and model before the character is built, because
// the constructor receives a pointer to it. Nothing happens without a world manager or when the id
// already has a character, so a caller that wants another model must call RemoveCharacter first.
void PlayerManager::AddCharacter(std::uint32_t id, const std::string& model_name) {
  const auto world_manager = manager_accessor_->world_manager();
  if (!world_manager || character_manager_->Get(id)) return;
  CharacterState& state = states_[id];
  state = CharacterState{};
  state.id = static_cast<std::int32_t>(id);
  state.hidden = hidden(id);
  state.model = ResourceManager::LoadModel(Utf8ToWide(model_name), false);
  character_manager_->Add(static_cast<std::int32_t>(id),
                          std::make_shared<PlayerCharacter>(&state, world_manager->GetStage(),
                                                            timer_));
}

std::string PlayerManager::ShownModel(const Player& player) {
  const auto server_link = manager_accessor_->server_link();
  ModelSharing* models = server_link ? server_link->model_sharing() : nullptr;
  return models ? models->Resolve(player.model_name(), player.model_hash()) : player.model_name();
}

void PlayerManager::RemoveCharacter(std::uint32_t id) {
  // The character goes first: it deletes its model duplicate through the
  // state it points at.
  character_manager_->Remove(static_cast<std::int32_t>(id));
  states_.erase(id);
}

// Each record is marked logged out before its event and dropped after all the events, so a handler
// can still look the player up by id.
void PlayerManager::Clear() {
  for (const auto& [id, player] : players_) {
    if (!player->login()) continue;
    player->set_login(false);
    FireLogout(player);
  }
  // Every remote character; the local one stays under id 0.
  for (auto it = states_.begin(); it != states_.end();) {
    // The iterator moves on before RemoveCharacter erases its node; erasing from a map leaves the
    // other iterators valid.
    const std::uint32_t id = (it++)->first;
    if (id != 0) RemoveCharacter(id);
  }
  players_.clear();
  out_of_reach_.clear();
  placed_.clear();
  held_.clear();
  hide_unplaced_ = false;
}

// A second call moves the deadline for everyone held: if a loss at 0 s holds until 30 s and a new
// connection at 10 s holds until 40 s, the time limit releases nobody before 40 s.
void PlayerManager::Hold(std::chrono::steady_clock::time_point until) {
  held_until_ = until;
  for (const auto& [id, player] : players_) {
    if (!player->login() || held_.count(id)) continue;
    held_.insert(id);
    // Asked for again: a server that still has the revision says nothing new.
    player->set_revision(0);
  }
  for (auto it = states_.begin(); it != states_.end();) {
    const std::uint32_t id = (it++)->first;
    if (id != 0) RemoveCharacter(id);
  }
  out_of_reach_.clear();
  placed_.clear();
  hide_unplaced_ = false;
}

// The record leaves players_ before the event, so handlers no longer find the player by id, while
// the local pointer keeps the record alive. If he turns up later he gets a new record and a login
// event.
void PlayerManager::ReleaseHeld() {
  for (const std::uint32_t id : held_) {
    const auto it = players_.find(id);
    if (it == players_.end()) continue;
    const PlayerPtr player = it->second;
    players_.erase(it);
    player->set_login(false);
    FireLogout(player);
  }
  held_.clear();
}

void PlayerManager::SetVoiceMouth(std::uint32_t id, wchar_t vowel, float open) {
  const auto state = states_.find(id == local_user_id() ? 0 : id);
  if (state == states_.end()) return;
  state->second.voice_vowel = vowel;
  state->second.voice_open = open;
}

void PlayerManager::Update() {
  timer_->Update();
  if (!held_.empty() && std::chrono::steady_clock::now() >= held_until_) ReleaseHeld();
  const auto local_state = states_.find(0);
  const PlayerPtr local = GetPlayer(local_user_id());
  if (local && local_state != states_.end()) {
    const CharacterState& state = local_state->second;
    // Written here because StoreShownPositions looks states up by the player's own id, while this
    // one lies under 0.
    local->set_position(PlayerPosition::Encode(state.position, state.facing));
  }
  // The count starts at 0 and is raised after the test, so calls 1, 31 and 61 send.
  if (update_count_++ % kPositionInterval == 0) SendPosition();
  ShowArrivedModels();
  // Cleared for all first, so a character whose balloon has gone falls silent. The loop sets the
  // speech after the content's own update, and so uses this frame's text.
  for (auto& [id, state] : states_) state.speech.clear();
  for (const PlayerPtr& player : GetLoggedInPlayers()) {
    if (const std::shared_ptr<UIBase>& content = player->balloon_content()) {
      content->RunInScript([&content] { content->Update(); });
      const auto state = states_.find(player->id() == local_user_id() ? 0 : player->id());
      if (state != states_.end()) state->second.speech = player->balloon_text();
    }
  }
}

namespace {

// Units between stacked tips.
constexpr int kTipGap = 2;

}  // namespace

void PlayerManager::ShowArrivedModels() {
  const auto server_link = manager_accessor_->server_link();
  ModelSharing* models = server_link ? server_link->model_sharing() : nullptr;
  if (!models) return;
  const std::uint32_t local_id = local_user_id();
  for (const std::string& hash : models->TakeChanged()) {
    for (const PlayerPtr& player : GetLoggedInPlayers()) {
      const std::uint32_t id = player->id();
      if (id == local_id || player->model_hash() != hash || !character_manager_->Get(id)) continue;
      // Made again where it stood.
      const CharacterState state = states_[id];
      RemoveCharacter(id);
      AddCharacter(id, ShownModel(*player));
      const auto made = states_.find(id);
      if (made == states_.end()) continue;
      made->second.position = state.position;
      made->second.target = state.target;
      made->second.facing = state.facing;
      made->second.hidden = state.hidden;
    }
  }
}

void PlayerManager::Draw() {
  // The world's draw has just moved the characters; tips and balloons follow.
  StoreShownPositions();
  const FieldPlayerPtr field_player = local_character_.lock();
  const int local_model = field_player ? field_player->model().handle : -1;
  const std::uint32_t local_id = local_user_id();
  const glm::vec3 camera = kit::GetCameraPosition();
  std::vector<PlayerPtr> shown;
  std::vector<TipFootprint> footprints;
  for (const PlayerPtr& player : GetLoggedInPlayers()) {
    if (hidden(player->id()) || held(player->id())) continue;
    // The local user's state is not under his own id, so his tip uses the position that Update
    // recorded and the model of local_character_.
    const auto state = states_.find(player->id());
    int model = player->id() == local_id ? local_model : -1;
    const glm::vec3 head = player->position().point() + glm::vec3(0.0f, 25.0f, 0.0f);
    if (state != states_.end()) {
      if (player->id() != local_id) model = state->second.model.handle;
      if (!NameTip::Visible(head)) continue;
    }
    if (!player->PlaceTip(model)) continue;
    // shown and footprints grow together, so one index serves both and the lifts too. Far tips are
    // drawn first so that near ones cover them.
    shown.push_back(player);
    footprints.push_back({player->name_tip().Footprint(), glm::length(head - camera)});
  }
  const std::vector<int> lifts = StackTips(footprints, kTipGap);
  for (const int i : FarthestFirst(footprints)) shown[i]->name_tip().Draw(lifts[i]);
}

void PlayerManager::StoreShownPositions() {
  for (const PlayerPtr& player : GetLoggedInPlayers()) {
    const auto state = states_.find(player->id());
    if (state == states_.end()) continue;
    player->set_position(PlayerPosition::Encode(state->second.position, state->second.facing));
  }
}

void PlayerManager::SendPosition() const {
  const auto server_link = manager_accessor_->server_link();
  const auto it = states_.find(0);
  if (!server_link || it == states_.end()) return;
  const CharacterState& state = it->second;
  const PlayerPosition position = PlayerPosition::Encode(state.position, state.facing);
  server_link->Send(network::BuildClientPlayerPosition(
      position.x, position.y, position.z, position.theta, network::EncodeVy(state.vertical_speed)));
}

bool PlayerManager::PlayMotion(const std::string& name) {
  const auto world_manager = manager_accessor_->world_manager();
  const auto field_player = world_manager ? world_manager->GetFieldPlayer() : nullptr;
  if (!field_player) return false;
  field_player->PlayMotion(Utf8ToWide(name));
  return true;
}

void PlayerManager::ShowMotion(std::uint32_t id, const std::string& name) {
  // Id 0 is refused because it would reach the local character's state.
  if (id == 0 || id == local_user_id()) return;
  const auto it = states_.find(id);
  if (it == states_.end()) return;
  it->second.requested_motion = Utf8ToWide(name);
  it->second.motion_requested = true;
}

std::string PlayerManager::MotionName(std::uint32_t id) const {
  const auto it = states_.find(id != 0 && id == local_user_id() ? 0 : id);
  return it == states_.end() ? std::string() : WideToUtf8(it->second.motion_name);
}

void PlayerManager::FireLogin(const PlayerPtr& player) const {
  if (const auto cards = manager_accessor_->card_events()) cards->OnLogin(player);
}

void PlayerManager::FireLogout(const PlayerPtr& player) const {
  if (const auto cards = manager_accessor_->card_events()) cards->OnLogout(player);
}

void PlayerManager::FireUpdate(const PlayerPtr& player) const {
  if (const auto cards = manager_accessor_->card_events()) cards->OnUpdate(player);
}
