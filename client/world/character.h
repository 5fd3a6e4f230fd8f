// The base of every drawn character: the local player's FieldPlayer and the
// remote players' PlayerCharacter. The world view updates every character,
// then draws every character, once per frame.
#pragma once

#include <memory>

class Character {
 public:
  virtual ~Character() = default;
  virtual void Draw() = 0;
  virtual void Update() = 0;
};

using CharacterPtr = std::shared_ptr<Character>;

// The factor on the outline widths of the user's own model ("edge_size" of
// config.json); 1 until the loading scene sets it.
void SetOutlineFactor(float factor);
float GetOutlineFactor();
