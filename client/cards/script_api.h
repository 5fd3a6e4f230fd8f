// The vocabulary card scripts see: `global`, Network, Model, Player,
// Account, Card, Screen, InputBox, FunctionKey and UI. Every native function
// and accessor finds its card through the object that holds it, and refuses
// (TypeError) to run on any other receiver. A manager that does not exist
// (yet, or any more) makes a call a no-op returning undefined.
#pragma once

#include <cstdint>

#include <v8.h>

class Card;

namespace script_api {

// Creates the holder objects and publishes the whole API in the card's
// environment, in the order of the API's table. Call inside Execute.
void Publish(Card* card, v8::Local<v8::Context> context);

// A script object of class "Player" for the roster player with that id; its
// functions read the roster when called. Call inside the card's context.
v8::Local<v8::Object> NewPlayerObject(Card* card, v8::Local<v8::Context> context,
                                      std::uint32_t player_id);

}  // namespace script_api
