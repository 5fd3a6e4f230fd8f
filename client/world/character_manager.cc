/*
 * Keeps shared ownership of the characters in an ordered map behind a private Impl. The local id
 * is a separate number, not checked against the map.
 */
#include "client/world/character_manager.h"

struct CharacterManager::Impl {
  std::map<std::int32_t, CharacterPtr> characters;
  std::int32_t local_id = -1;
};

CharacterManager::CharacterManager() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr can delete Impl only where its type is complete.
CharacterManager::~CharacterManager() = default;

void CharacterManager::Add(std::int32_t id, const CharacterPtr& character) {
  impl_->characters.emplace(id, character);
}

CharacterPtr CharacterManager::Get(std::int32_t id) const {
  auto it = impl_->characters.find(id);
  return it == impl_->characters.end() ? nullptr : it->second;
}

CharacterPtr CharacterManager::Remove(std::int32_t id) {
  auto it = impl_->characters.find(id);
  if (it == impl_->characters.end()) return nullptr;
  // This copy keeps the character alive past the erase.
  CharacterPtr removed = it->second;
  impl_->characters.erase(it);
  return removed;
}

// The live map, not a copy: removing the current entry while iterating invalidates the iterator.
const std::map<std::int32_t, CharacterPtr>& CharacterManager::characters() const {
  return impl_->characters;
}

std::int32_t CharacterManager::local_id() const { return impl_->local_id; }
void CharacterManager::set_local_id(std::int32_t id) { impl_->local_id = id; }
