/*
 * Binds native functions and accessors into a card's V8 context so that its scripts can read and
 * change the client. Publish first puts the holder objects on the global object, each carrying the
 * Card pointer, then binds callbacks under dotted names with the holder template as signature. A
 * callback that needs the card recovers it from its receiver and reaches the managers through the
 * card's accessor. Player objects carry a player id as well, which is looked up again when a
 * method runs. Handlers, board, storage and the player template live in the Card, so nothing here
 * is shared between cards.
 */
#include "client/cards/script_api.h"

#include <cstdint>
#include <string>

#include "client/base/input_state.h"
#include "client/base/json_gen.h"
#include "client/base/resource_manager.h"
#include "client/cards/card.h"
#include "client/cards/card_manager.h"
#include "client/managers/account_manager.h"
#include "client/managers/command_manager.h"
#include "client/managers/model_choice.h"
#include "client/managers/motion_message.h"
#include "client/managers/player.h"
#include "client/managers/player_manager.h"
#include "client/managers/voice_manager.h"
#include "client/managers/world_manager.h"
#include "client/ui/ui_base.h"
#include "client/ui/ui_script.h"
#include "client/world/field_player.h"
#include "kit/graphics2d.h"
#include "network/header.h"
#include "network/text.h"

namespace script_api {

namespace {

using Arguments = v8::FunctionCallbackInfo<v8::Value>;

// Account field types of ClientAccountField.
constexpr std::uint32_t kFieldName = 163;
constexpr std::uint32_t kFieldTrip = 164;

// The holder objects, each with the card in its one internal field.
const char* const kHolders[] = {"Network", "Player", "Account", "InputBox", "Card",
                                "Screen",  "Voice",  "UI"};

// The length is passed explicitly, so zero bytes inside the text survive. If V8 cannot make the
// string, for example because it is too long, the result is the empty string and callers need no
// check.
v8::Local<v8::String> NewString(v8::Isolate* isolate, const std::string& text) {
  return v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal,
                                 static_cast<int>(text.size()))
      .FromMaybe(v8::String::Empty(isolate));
}

std::string ToUtf8(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  // Utf8Value calls the value's own string conversion, which can throw for an object. It then
  // holds null, which becomes the empty string here. Callers that must tell failure from empty
  // text convert with ToString first, as SendJSONAll does.
  v8::String::Utf8Value text(isolate, value);
  return *text ? std::string(*text, text.length()) : std::string();
}

// The signature of every binding guarantees a holder made from the card's
// template, so the field is there.
Card* CardOf(const Arguments& info) {
  return static_cast<Card*>(info.This()->GetAlignedPointerFromInternalField(0));
}

// The first argument when it is a string.
bool StringArgument(const Arguments& info, std::string* text) {
  // No conversion is attempted: a number or a String object is refused, and *text keeps its old
  // value. Callers return at once on false, so a wrong argument gives the script undefined, not an
  // exception.
  if (info.Length() < 1 || !info[0]->IsString()) return false;
  *text = ToUtf8(info.GetIsolate(), info[0]);
  return true;
}

// Falls back to 0 when there is no command manager. AccountName and AccountTrip then look up id 0
// in the roster like any other id.
std::uint32_t SessionId(Card* card) {
  const auto command_manager = card->manager_accessor()->command_manager();
  return command_manager ? command_manager->local_user_id() : 0;
}

void SendAccountField(Card* card, std::uint32_t type, const std::string& text) {
  if (const auto command_manager = card->manager_accessor()->command_manager()) {
    command_manager->Send(network::BuildClientAccountField(type, text));
  }
}

// Null means either that there is no player manager or that the lookup gave no player; callers
// treat both alike.
PlayerPtr FindPlayer(Card* card, std::uint32_t id) {
  const auto player_manager = card->manager_accessor()->player_manager();
  return player_manager ? player_manager->GetPlayer(id) : nullptr;
}

FieldPlayerPtr LocalFieldPlayer(Card* card) {
  const auto world_manager = card->manager_accessor()->world_manager();
  return world_manager ? world_manager->GetFieldPlayer() : nullptr;
}

// Handler accessors: reading gives the stored function or undefined;
// writing stores a function and ignores anything else.
template <Card::Handler kind>
void GetHandler(const Arguments& info) {
  // The reference is to the card's own slot for this kind. An empty slot sets no return value, so
  // the script reads undefined.
  v8::Global<v8::Function>& handler = CardOf(info)->handler(kind);
  if (!handler.IsEmpty()) info.GetReturnValue().Set(handler.Get(info.GetIsolate()));
}

template <Card::Handler kind>
void SetHandler(const Arguments& info) {
  // Because only functions are accepted, assigning null does not remove a handler: after
  // "Player.onLogin = f", "Player.onLogin = null" leaves f in place. A new function replaces the
  // old one, since Reset releases the earlier handle.
  if (info.Length() < 1 || !info[0]->IsFunction()) return;
  CardOf(info)->handler(kind).Reset(info.GetIsolate(), info[0].As<v8::Function>());
}

// Returns the global object of the running context and needs no card, which is why Publish binds
// it without a signature.
void Global(v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(info.GetIsolate()->GetCurrentContext()->Global());
}

void Online(const Arguments& info) {
  info.GetReturnValue().Set(NewString(info.GetIsolate(), "online"));
}

void SendJSONAll(const Arguments& info) {
  if (info.Length() < 1) return;
  v8::Local<v8::String> text;
  // ToString may run script code and throw. The empty result then ends the call with the exception
  // still pending, so the script sees its own error and nothing is sent. An object is not
  // serialized here: a plain {} would go out as "[object Object]", so the script has to stringify
  // it first.
  if (!info[0]->ToString(info.GetIsolate()->GetCurrentContext()).ToLocal(&text)) return;
  if (const auto command_manager = CardOf(info)->manager_accessor()->command_manager()) {
    command_manager->SendJSON(ToUtf8(info.GetIsolate(), text));
  }
}

void AccountId(const Arguments& info) { info.GetReturnValue().Set(SessionId(CardOf(info))); }

void UpdateName(const Arguments& info) {
  std::string name;
  if (!StringArgument(info, &name)) return;
  Card* card = CardOf(info);
  // The name goes to the local account first and then to the server. The two steps are
  // independent, so a missing account manager does not stop the message, nor a missing command
  // manager the local change.
  if (const auto account_manager = card->manager_accessor()->account_manager()) {
    account_manager->SetName(name);
  }
  SendAccountField(card, kFieldName, name);
}

void UpdateTrip(const Arguments& info) {
  std::string trip;
  // Unlike a name, an empty trip is not sent. The local account is not touched here either; the
  // only effect is the message.
  if (!StringArgument(info, &trip) || trip.empty()) return;
  SendAccountField(CardOf(info), kFieldTrip, trip);
}

void GetBoard(const Arguments& info) {
  info.GetReturnValue().Set(CardOf(info)->board(info.GetIsolate()));
}

void SetBoard(const Arguments& info) {
  if (info.Length() < 1) return;
  Card* card = CardOf(info);
  // ToObject throws a TypeError for null and undefined. The TryCatch swallows it, so "Card.board =
  // null" reaches ClearBoard without an error in the script. Other primitives are wrapped, so a
  // number arrives in SetBoard as a Number object.
  v8::TryCatch try_catch(info.GetIsolate());  // null and undefined: no board
  v8::Local<v8::Object> board;
  if (info[0]->ToObject(info.GetIsolate()->GetCurrentContext()).ToLocal(&board)) {
    card->SetBoard(board);
  } else {
    card->ClearBoard();
  }
}

void GetStorage(const Arguments& info) {
  v8::Global<v8::Object>& storage = CardOf(info)->storage();
  if (!storage.IsEmpty()) info.GetReturnValue().Set(storage.Get(info.GetIsolate()));
}

void SetStorage(const Arguments& info) {
  // Primitives, null and undefined are ignored, so a storage object can be replaced from script
  // but not removed. The Global keeps the object alive after the script drops its own references.
  if (info.Length() < 1 || !info[0]->IsObject()) return;
  CardOf(info)->storage().Reset(info.GetIsolate(), info[0].As<v8::Object>());
}

// The card's translation of a text, with "{key}" replaced by the values of
// the object given second: one pass, so a value is never read as a key.
void Translate(const Arguments& info) {
  std::string text;
  if (!StringArgument(info, &text)) return;
  v8::Isolate* isolate = info.GetIsolate();
  const std::string translated = CardOf(info)->Translate(text);
  v8::Local<v8::Object> values;
  // Without an object as second argument the text is returned as translated, braces included.
  if (info.Length() < 2 || !info[1]->IsObject() ||
      !info[1]->ToObject(isolate->GetCurrentContext()).ToLocal(&values)) {
    info.GetReturnValue().Set(NewString(isolate, translated));
    return;
  }
  const v8::Local<v8::Context> context = isolate->GetCurrentContext();
  std::string out;
  // With the text "Hi {name}, {x}" and the values {name: "Bo"}, the first round finds open = 3 and
  // close = 8, so the key is "name", "Hi Bo" is in out and at becomes 9. The second round finds no
  // own property "x" and copies "{x}" unchanged, giving "Hi Bo, {x}".
  for (std::size_t at = 0; at < translated.size();) {
    const std::size_t open = translated.find('{', at);
    const std::size_t close =
        open == std::string::npos ? std::string::npos : translated.find('}', open);
    // No complete "{...}" is left, so the rest is copied as it stands, including an opening brace
    // that is never closed.
    if (close == std::string::npos) {
      out += translated.substr(at);
      break;
    }
    out += translated.substr(at, open - at);
    const std::string key = translated.substr(open + 1, close - open - 1);
    v8::Local<v8::Value> value;
    bool has = false;
    // Only own properties count, so a text containing "{toString}" is not filled from
    // Object.prototype. A proxy or getter in the values object can throw here or in the steps
    // below; returning at once leaves that exception to the script.
    if (!values->HasOwnProperty(context, NewString(isolate, key)).To(&has)) return;
    if (!has) {
      out += translated.substr(open, close + 1 - open);
    } else {
      if (!values->Get(context, NewString(isolate, key)).ToLocal(&value)) return;
      v8::Local<v8::String> string;
      if (!value->ToString(context).ToLocal(&string)) return;
      out += ToUtf8(isolate, string);
    }
    at = close + 1;
  }
  info.GetReturnValue().Set(NewString(isolate, out));
}

// Done by the card manager after the current frame's card work, never
// inside the call: the card may be reloading itself.
void ReloadCard(const Arguments& info) {
  std::string name;
  if (!StringArgument(info, &name)) return;
  if (const auto card_manager = CardOf(info)->manager_accessor()->card_manager()) {
    card_manager->RequestReload(name);
  }
}

void ScreenWidth(const Arguments& info) {
  int width = 0, height = 0;
  kit::Get2DSize(&width, &height);
  info.GetReturnValue().Set(width);
}

void ScreenHeight(const Arguments& info) {
  int width = 0, height = 0;
  kit::Get2DSize(&width, &height);
  info.GetReturnValue().Set(height);
}

void MouseX(const Arguments& info) { info.GetReturnValue().Set(InputState::Global().mouse_x()); }

void MouseY(const Arguments& info) { info.GetReturnValue().Set(InputState::Global().mouse_y()); }

// Does nothing, but being bound it can be called from script, where it returns undefined.
void PlayerFocus(const Arguments&) {}

void GetInputEnabled(const Arguments& info) {
  info.GetReturnValue().Set(CardOf(info)->input_enabled());
}

void SetInputEnabled(const Arguments& info) {
  if (info.Length() < 1) return;
  // Follows JavaScript truthiness and cannot throw: 0, "", null and undefined disable the input,
  // while the string "false" enables it.
  CardOf(info)->set_input_enabled(info[0]->BooleanValue(info.GetIsolate()));
}

void GetInputMessage(const Arguments& info) {
  info.GetReturnValue().Set(NewString(info.GetIsolate(), CardOf(info)->input_message()));
}

void SetInputMessage(const Arguments& info) {
  if (info.Length() < 1) return;
  v8::Local<v8::String> text;
  // Any value that converts to a string is accepted, so assigning 5 stores "5" and assigning null
  // stores "null". If the conversion throws, the old message stays.
  if (!info[0]->ToString(info.GetIsolate()->GetCurrentContext()).ToLocal(&text)) return;
  CardOf(info)->set_input_message(ToUtf8(info.GetIsolate(), text));
}


void ModelAll(const Arguments& info) {
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  const std::vector<std::string> names = ResourceManager::GetCharacterNames();
  v8::Local<v8::Array> array = v8::Array::New(isolate, static_cast<int>(names.size()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The array keeps the order of the names. If an element cannot be set, the function returns
    // without a value, so a script does not receive a half-filled array.
    if (!array->Set(context, static_cast<uint32_t>(i), NewString(isolate, names[i])).FromMaybe(false)) {
      return;
    }
  }
  info.GetReturnValue().Set(array);
}

// Model folders dropped in since the start are installed first.
void ModelRebuild(const Arguments&) { GenerateModelInfoAndRebuildTable(); }

void PlayerAll(const Arguments& info) {
  Card* card = CardOf(info);
  const auto player_manager = card->manager_accessor()->player_manager();
  if (!player_manager) return;
  v8::Isolate* isolate = info.GetIsolate();
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  // The list is a copy of shared pointers, so the entries stay valid while script objects are
  // being created.
  const std::vector<PlayerPtr> players = player_manager->GetLoggedInPlayers();
  v8::Local<v8::Array> array = v8::Array::New(isolate, static_cast<int>(players.size()));
  for (std::size_t i = 0; i < players.size(); ++i) {
    // Each call makes new objects, so two objects for the same player are not equal with ===;
    // scripts have to compare id().
    v8::Local<v8::Object> object = NewPlayerObject(card, context, players[i]->id());
    if (!array->Set(context, static_cast<uint32_t>(i), object).FromMaybe(false)) return;
  }
  info.GetReturnValue().Set(array);
}

void PlayerGetFromId(const Arguments& info) {
  if (info.Length() < 1) return;
  Card* card = CardOf(info);
  uint32_t id = 0;
  // The conversion wraps as JavaScript's ToUint32 does: 3.7 becomes 3, -1 becomes 4294967295 and
  // "abc" becomes 0. A value that cannot be converted, such as a Symbol, throws and ends the call.
  if (!info[0]->Uint32Value(info.GetIsolate()->GetCurrentContext()).To(&id)) return;
  // An unknown id returns undefined. This check holds only for now: the player may leave later,
  // and the object's methods then find nobody in the roster.
  if (!FindPlayer(card, id)) return;
  info.GetReturnValue().Set(NewPlayerObject(card, info.GetIsolate()->GetCurrentContext(), id));
}

void PlayerEscape(const Arguments& info) {
  if (const auto field_player = LocalFieldPlayer(CardOf(info))) field_player->PlaceAtNearestStart();
}

void PlayerPlayMotion(const Arguments& info) {
  std::string name;
  if (!StringArgument(info, &name)) return;
  const auto& accessor = CardOf(info)->manager_accessor();
  const auto player_manager = accessor->player_manager();
  // The motion is started locally first and announced only if that succeeded, so a name the player
  // manager turns down is not sent to the others.
  if (!player_manager || !player_manager->PlayMotion(name)) return;
  if (const auto command_manager = accessor->command_manager()) {
    command_manager->SendJSON(MotionMessage(name));
  }
}

void AccountName(const Arguments& info) {
  Card* card = CardOf(info);
  // Reads the roster, not the local account that UpdateName writes, so a new name shows here only
  // once the roster entry has it.
  if (const PlayerPtr player = FindPlayer(card, SessionId(card))) {
    info.GetReturnValue().Set(NewString(info.GetIsolate(), player->name()));
  }
}

void AccountTrip(const Arguments& info) {
  Card* card = CardOf(info);
  if (const PlayerPtr player = FindPlayer(card, SessionId(card))) {
    info.GetReturnValue().Set(NewString(info.GetIsolate(), player->trip()));
  }
}

void AccountModelName(const Arguments& info) {
  if (const auto field_player = LocalFieldPlayer(CardOf(info))) {
    // The model comes from the local player in the field, so the result is undefined while there
    // is none.
    info.GetReturnValue().Set(NewString(info.GetIsolate(), field_player->model().name));
  }
}

void UpdateModelName(const Arguments& info) {
  std::string name;
  if (!StringArgument(info, &name)) return;
  ChooseModel(*CardOf(info)->manager_accessor(), name);
}

// The script player object: the card in its first internal field, the
// player's id in its second. The roster is read at each call, so an object
// kept by a script follows the player's later changes.
Card* PlayerCardOf(const Arguments& info) {
  return static_cast<Card*>(info.This()->GetAlignedPointerFromInternalField(0));
}

std::uint32_t PlayerIdOf(const Arguments& info) {
  // The cast is unchecked in release builds of V8, so this field must hold an unsigned integer,
  // which is how NewPlayerObject stores it.
  return info.This()->GetInternalField(1).As<v8::Uint32>()->Value();
}

void PlayerId(const Arguments& info) { info.GetReturnValue().Set(PlayerIdOf(info)); }

void PlayerName(const Arguments& info) {
  if (const PlayerPtr player = FindPlayer(PlayerCardOf(info), PlayerIdOf(info))) {
    info.GetReturnValue().Set(NewString(info.GetIsolate(), player->name()));
  }
}

void PlayerTrip(const Arguments& info) {
  const PlayerPtr player = FindPlayer(PlayerCardOf(info), PlayerIdOf(info));
  // A player without a trip gives undefined, whereas Account.trip returns the empty string in that
  // case.
  if (player && !player->trip().empty()) {
    info.GetReturnValue().Set(NewString(info.GetIsolate(), player->trip()));
  }
}

void PlayerMotion(const Arguments& info) {
  const auto player_manager = PlayerCardOf(info)->manager_accessor()->player_manager();
  if (!player_manager) return;
  const std::string name = player_manager->MotionName(PlayerIdOf(info));
  if (!name.empty()) info.GetReturnValue().Set(NewString(info.GetIsolate(), name));
}

void PlayerSpeaking(const Arguments& info) {
  const auto voice = PlayerCardOf(info)->manager_accessor()->voice_manager();
  // Without a voice manager the answer is false, not undefined, so scripts can use it directly as
  // a condition.
  info.GetReturnValue().Set(voice && voice->speaking(PlayerIdOf(info)));
}

// player.voiceVolume() is the factor on his voice (1 unless turned down);
// player.voiceVolume(f) sets it, 0 turning him off.
void PlayerVoiceVolume(const Arguments& info) {
  const auto voice = PlayerCardOf(info)->manager_accessor()->voice_manager();
  if (!voice) return;
  const std::uint32_t id = PlayerIdOf(info);
  // Only a real number sets the factor; the string "0.5" is ignored and the call merely reads. The
  // value returned below is read back from the voice manager after any change.
  if (info.Length() > 0 && info[0]->IsNumber()) {
    voice->SetVolume(id, info[0].As<v8::Number>()->Value());
  }
  info.GetReturnValue().Set(voice->volume(id));
}

// Voice.mute(on) mutes the own microphone (no argument: mutes), as the M key does.
void VoiceMute(const Arguments& info) {
  const auto voice = CardOf(info)->manager_accessor()->voice_manager();
  if (!voice) return;
  // An omitted argument and an undefined one differ: Voice.mute() mutes, while
  // Voice.mute(undefined) has one argument, which is false, and so unmutes.
  voice->set_muted(info.Length() < 1 || info[0]->BooleanValue(info.GetIsolate()));
}

void VoiceMuted(const Arguments& info) {
  const auto voice = CardOf(info)->manager_accessor()->voice_manager();
  info.GetReturnValue().Set(voice && voice->muted());
}

void PlayerLogin(const Arguments& info) {
  const PlayerPtr player = FindPlayer(PlayerCardOf(info), PlayerIdOf(info));
  // A player who has left the roster counts as not logged in.
  info.GetReturnValue().Set(player && player->login());
}

// Applied at the card's next frame on the main thread: a timer that takes
// a balloon down runs on the card's timer thread. Retained now, as the
// script may drop its last reference before that frame.
void PlayerSetBalloonContent(const Arguments& info) {
  Card* card = PlayerCardOf(info);
  const std::uint32_t id = PlayerIdOf(info);
  std::shared_ptr<UIBase> content =
      UIBase::Retain(info.Length() > 0 ? UIBase::FromValue(info[0]) : nullptr);
  v8::Isolate* isolate = info.GetIsolate();
  // The id is captured instead of the player, so the lookup happens when the work runs and a
  // player gone by then is skipped. The content's shared pointer keeps the widget alive until
  // then.
  card->RunAtNextUpdate([card, id, content, isolate] {
    const PlayerPtr player = FindPlayer(card, id);
    if (!player) return;
    // A balloon is its card's: another card's clearing leaves it up.
    const auto& shown = player->balloon_content();
    // Null content means "take the balloon down" and is ignored when the balloon shown belongs to
    // another isolate. New content is not held back by this test: it replaces whatever is shown.
    if (!content && shown && shown->isolate() != isolate) return;
    player->set_balloon_content(content);
  });
}

v8::Local<v8::FunctionTemplate> PlayerTemplate(Card* card, v8::Isolate* isolate) {
  // Templates belong to one isolate, so the cache sits in the card and not in a static. Reusing it
  // gives all of a card's player objects the same prototype and signature; a fresh template per
  // call would make methods taken from one object refuse another.
  v8::Global<v8::FunctionTemplate>& cached = card->player_template();
  if (!cached.IsEmpty()) return cached.Get(isolate);
  v8::Local<v8::FunctionTemplate> player = v8::FunctionTemplate::New(isolate);
  player->SetClassName(NewString(isolate, "Player"));
  // Two fields: 0 for the card pointer and 1 for the player id. The signature below limits the
  // methods to objects made from this template, because they read both fields without checking.
  player->InstanceTemplate()->SetInternalFieldCount(2);
  const v8::Local<v8::Signature> signature = v8::Signature::New(isolate, player);
  const std::pair<const char*, v8::FunctionCallback> members[] = {
      {"id", PlayerId},
      {"name", PlayerName},
      {"trip", PlayerTrip},
      {"login", PlayerLogin},
      {"motion", PlayerMotion},
      {"setBalloonContent", PlayerSetBalloonContent},
      {"speaking", PlayerSpeaking},
      {"voiceVolume", PlayerVoiceVolume},
  };
  for (const auto& [name, callback] : members) {
    player->PrototypeTemplate()->Set(
        NewString(isolate, name),
        v8::FunctionTemplate::New(isolate, callback, v8::Local<v8::Value>(), signature));
  }
  cached.Reset(isolate, player);
  return player;
}

}  // namespace

v8::Local<v8::Object> NewPlayerObject(Card* card, v8::Local<v8::Context> context,
                                      std::uint32_t player_id) {
  v8::Isolate* isolate = context->GetIsolate();
  // Frees the temporary handles on return and lets only the object out, so PlayerAll does not pile
  // up handles for each player in its loop.
  v8::EscapableHandleScope handle_scope(isolate);
  v8::Local<v8::Object> object;
  v8::Local<v8::Function> constructor;
  if (!PlayerTemplate(card, isolate)->GetFunction(context).ToLocal(&constructor) ||
      !constructor->NewInstance(context).ToLocal(&object)) {
    // The result is never an empty handle: if the instance cannot be made, the caller gets a plain
    // object without the player methods.
    return handle_scope.Escape(v8::Object::New(isolate));
  }
  // V8 requires the pointer to be at least two-byte aligned, which a heap-allocated Card
  // satisfies. The field does not own the card or keep it alive.
  object->SetAlignedPointerInInternalField(0, card);
  object->SetInternalField(1, v8::Integer::NewFromUnsigned(isolate, player_id));
  return handle_scope.Escape(object);
}

void Publish(Card* card, v8::Local<v8::Context> context) {
  ScriptEnvironment& env = card->environment();
  v8::Isolate* isolate = env.isolate();
  v8::HandleScope handle_scope(isolate);

  // This one template both makes the holder objects and serves as the signature of the bindings.
  // Objects from a second, identical template would be refused with a TypeError.
  v8::Local<v8::FunctionTemplate> holder = v8::FunctionTemplate::New(isolate);
  holder->SetClassName(NewString(isolate, "Card"));
  holder->InstanceTemplate()->SetInternalFieldCount(1);
  for (const char* name : kHolders) {
    v8::Local<v8::Object> object;
    if (!holder->InstanceTemplate()->NewInstance(context).ToLocal(&object)) return;
    object->SetAlignedPointerInInternalField(0, card);
    // Check aborts the process if the property cannot be set.
    context->Global()->Set(context, NewString(isolate, name), object).Check();
  }

  env.BindAccessor(Global, nullptr, "global");
  env.BindFunction(Online, "Network.online", holder);
  env.BindFunction(SendJSONAll, "Network._sendJSONAll", holder);
  env.BindAccessor(GetHandler<Card::kJSONHandler>, SetHandler<Card::kJSONHandler>,
                   "Network._onReceiveJSON", holder);
  // Model has no entry in kHolders and its functions are bound without a signature, which works
  // because they never call CardOf. A Model function that needs the card requires both the
  // kHolders entry and the holder argument.
  env.BindFunction(ModelAll, "Model.all");
  env.BindFunction(PlayerAll, "Player.all", holder);
  env.BindFunction(PlayerGetFromId, "Player.getFromId", holder);
  env.BindAccessor(GetHandler<Card::kLoginHandler>, SetHandler<Card::kLoginHandler>,
                   "Player.onLogin", holder);
  env.BindAccessor(GetHandler<Card::kLogoutHandler>, SetHandler<Card::kLogoutHandler>,
                   "Player.onLogout", holder);
  env.BindAccessor(GetHandler<Card::kUpdateHandler>, SetHandler<Card::kUpdateHandler>,
                   "Player.onUpdate", holder);
  env.BindAccessor(GetHandler<Card::kVoiceHandler>, SetHandler<Card::kVoiceHandler>,
                   "Player.onVoice", holder);
  env.BindFunction(VoiceMute, "Voice.mute", holder);
  env.BindFunction(VoiceMuted, "Voice.muted", holder);
  env.BindFunction(PlayerEscape, "Player.escape", holder);
  env.BindFunction(PlayerPlayMotion, "Player.playMotion", holder);
  env.BindFunction(AccountId, "Account.id", holder);
  env.BindFunction(AccountName, "Account.name", holder);
  env.BindFunction(UpdateName, "Account.updateName", holder);
  env.BindFunction(AccountModelName, "Account.modelName", holder);
  env.BindFunction(UpdateModelName, "Account.updateModelName", holder);
  env.BindFunction(AccountTrip, "Account.trip", holder);
  env.BindFunction(UpdateTrip, "Account.updateTrip", holder);
  env.BindAccessor(GetBoard, SetBoard, "Card.board", holder);
  env.BindAccessor(GetStorage, SetStorage, "Card.storage", holder);
  env.BindFunction(ReloadCard, "Card.reload", holder);
  env.BindFunction(Translate, "Card.translate", holder);
  env.BindFunction(ScreenWidth, "Screen.width", holder);
  env.BindFunction(ScreenHeight, "Screen.height", holder);
  env.BindFunction(MouseX, "Screen.mouse_x", holder);
  env.BindFunction(MouseY, "Screen.mouse_y", holder);
  env.BindFunction(PlayerFocus, "Screen.player_focus", holder);
  env.BindFunction(ModelRebuild, "Model.rebuild");
  env.BindAccessor(GetHandler<Card::kEnterHandler>, SetHandler<Card::kEnterHandler>,
                   "InputBox.onEnter", holder);
  env.BindAccessor(GetInputEnabled, SetInputEnabled, "InputBox.enable", holder);
  env.BindAccessor(GetInputMessage, SetInputMessage, "InputBox.message", holder);
  // Covers F1 to F12 inclusive, each name bound to undefined.
  for (int key = 1; key <= 12; ++key) {
    env.BindValue(v8::Undefined(isolate), "FunctionKey.F" + std::to_string(key));
  }
  // The widget constructors and the docking constants, on the UI holder.
  PublishWidgets(env);
}

}  // namespace script_api
