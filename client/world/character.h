// The base of every drawn character: the local player's FieldPlayer and the
// remote players' PlayerCharacter. The world view updates every character,
// then draws every character, once per frame.
#pragma once

#include <memory>

#include <glm/glm.hpp>

class Character {
 public:
  // The longest time one movement step integrates; longer frames are cut
  // into steps of this length, so a stalled frame cannot pass walls or
  // floors.
  static constexpr int kMaxStepMs = 50;

  virtual ~Character() = default;
  virtual void Draw() = 0;
  virtual void Update() = 0;
  // The kit model Draw draws, -1 when it draws none; the world view picks
  // its level of detail.
  virtual int drawn_model() const { return -1; }
  // The kit model whose rigid bodies to simulate this frame, -1 for none
  // (hidden, still loading); *position gets where it stands.
  virtual int PhysicsModel(glm::vec3* /*position*/) const { return -1; }
};

using CharacterPtr = std::shared_ptr<Character>;

// The factor on the outline widths of the user's own model ("edge_size" of
// config.json); 1 until the loading scene sets it.
void SetOutlineFactor(float factor);
float GetOutlineFactor();

// How far the highest vertex of a model's rest pose lies above its origin,
// in world units (characters are drawn unscaled); 0 while it has no data.
float ModelTop(int model);

// The vertical motion of a character `height` units tall: the time scale of
// its jumps and its take-off speed in height units per second.
float AirTime(float height);
inline constexpr float kJumpSpeed = 7.7459667f;  // 2 × √15
