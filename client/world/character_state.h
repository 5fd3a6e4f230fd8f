// One player's record through which the roster, the network and the drawn
// character exchange position and model. The roster owns it; the character
// keeps a plain pointer to it.
#pragma once

#include <cstdint>
#include <string>

#include <glm/glm.hpp>

#include "client/base/resource_manager.h"

struct CharacterState {
  std::int32_t id = -1;
  glm::vec3 position{0.0f};  // where the character is shown
  glm::vec3 target{0.0f};    // the last position received for a remote player
  float facing = 0.0f;
  float vertical_speed = 0.0f;  // the local player's, sent to the others
  // A remote character's model; the character deletes this duplicate when it
  // goes. The local player's FieldPlayer loads its own (SetModel).
  ModelHandle model;
  std::int32_t motion = -1;
  // The name of the motion shown now, kept by the character.
  std::wstring motion_name;
  // A remote player's emote, asked for by the network: his character plays
  // it at its next update.
  std::wstring requested_motion;
  bool motion_requested = false;
  // A remote player out of the server's reach of us: not drawn, nor on the
  // map, until his next position.
  bool hidden = false;
  // The text of the player's chat balloon while one is shown, else empty:
  // the character's mouth says it.
  std::wstring speech;
  // While the player's voice is heard: the vowel it sounds like (one of
  // あいうえお, 0 for none) and how open; it wins over the balloon's text.
  wchar_t voice_vowel = 0;
  float voice_open = 0.0f;
};
