// The drawn characters keyed by player id, iterated in ascending id order,
// and the id of the local player's character.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "client/world/character.h"

class CharacterManager {
 public:
  CharacterManager();
  ~CharacterManager();
  CharacterManager(const CharacterManager&) = delete;
  CharacterManager& operator=(const CharacterManager&) = delete;

  // An id already present keeps its first character.
  void Add(std::int32_t id, const CharacterPtr& character);
  CharacterPtr Get(std::int32_t id) const;
  // The removed character, or empty.
  CharacterPtr Remove(std::int32_t id);

  const std::map<std::int32_t, CharacterPtr>& characters() const;
  // -1 until the roster creates the local character.
  std::int32_t local_id() const;
  void set_local_id(std::int32_t id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using CharacterManagerPtr = std::shared_ptr<CharacterManager>;
