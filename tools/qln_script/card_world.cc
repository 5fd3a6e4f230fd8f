/*
 * Builds the client's managers around one shared accessor, places the own character in the world,
 * makes a card on top and drives it all without a server. Logins, logouts and messages are encoded
 * as server commands and handed to the command manager, while typed text, keys and clicks go
 * straight to the card. What comes back is printed on standard output: the card's commands through
 * the outbox, the character's changes by comparing each frame with the last values reported. The
 * setup calls come before Run, then Apply and Update alternate, and Close comes last, after which
 * only failed() is of use.
 */
#include "tools/qln_script/card_world.h"

#include <chrono>
#include <cstdio>
#include <sstream>

#include "client/base/input_state.h"
#include "client/cards/card_manager.h"
#include "client/managers/account_manager.h"
#include "client/managers/command_manager.h"
#include "client/managers/player_manager.h"
#include "client/managers/world_manager.h"
#include "client/ui/ui_base.h"
#include "client/ui/ui_widgets.h"
#include "network/command.h"
#include "network/header.h"
#include "network/logger.h"
#include "network/text.h"

namespace {

// Text and newline go out in one write and are flushed at once, so the lines keep their place
// beside a log written to standard error.
void WriteLine(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

const char* FieldLabel(std::uint32_t type) {
  switch (type) {
    case network::FieldName:
      return "name";
    case network::FieldTrip:
      return "trip";
    case network::FieldModelName:
      return "model";
    default:
      return "field";
  }
}

// What the card would have sent to the server.
void PrintSent(const network::Command& command) {
  std::string text;
  std::uint32_t type = 0;
  switch (command.header) {
    case network::ClientJSON:
      network::ParseClientJSON(command.body, text);
      WriteLine("SEND " + text);
      break;
    case network::ClientAccountField:
      network::ParseClientAccountField(command.body, type, text);
      WriteLine(std::string("ACCOUNT ") + FieldLabel(type) + " " + text);
      break;
    // Commands of other kinds are dropped without a line.
    default:
      break;
  }
}

// The first label showing `text`, depth first in tree order.
std::shared_ptr<UILabel> FindLabel(const std::shared_ptr<UIBase>& widget,
                                   const std::wstring& text) {
  if (!widget) return nullptr;
  auto label = std::dynamic_pointer_cast<UILabel>(widget);
  if (label && label->text() == text) return label;
  for (const auto& child : widget->children()) {
    if (auto found = FindLabel(child, text)) return found;
  }
  // A list's items are looked up apart from its children, so both have to be walked.
  // DescribeWidgetTree goes in the same order, so the first match here is also the first one in
  // the printed tree.
  if (auto list = std::dynamic_pointer_cast<UIList>(widget)) {
    for (const auto& item : list->items()) {
      if (auto found = FindLabel(item, text)) return found;
    }
  }
  return nullptr;
}

// A body of command 11: a login with the name.
std::string LoginData(std::uint32_t id, std::uint32_t revision, const std::string& name) {
  // The order of the appends is the format: id, revision, then each field as a 16-bit tag followed
  // by its value. Logout builds the same start with 0 as the login byte and no name.
  std::string data;
  network::AppendU32(data, id);
  network::AppendU32(data, revision);
  network::AppendU16(data, network::FieldLogin);
  network::AppendU8(data, 1);
  network::AppendU16(data, network::FieldName);
  network::AppendString(data, name);
  return data;
}

// The first cast that succeeds gives the name, so a class derived from another one tested here has
// to come before its base.
const char* KindName(const UIBase& widget) {
  if (dynamic_cast<const UIBoard*>(&widget)) return "Board";
  if (dynamic_cast<const UIButton*>(&widget)) return "Button";
  if (dynamic_cast<const UIGroup*>(&widget)) return "Group";
  if (dynamic_cast<const UILabel*>(&widget)) return "Label";
  if (dynamic_cast<const UIList*>(&widget)) return "List";
  return "Widget";
}

}  // namespace

// Prints the corner and then the size, not the second corner: a label at depth 1 from 10,20 to
// 110,36 starts as "  Label 10,20 100x16". Each level adds two spaces, and the result always ends
// in a newline, so the subtrees can simply be joined.
std::string DescribeWidgetTree(const UIBase& widget, int depth) {
  std::ostringstream line;
  line << std::string(2 * depth, ' ') << KindName(widget) << ' ' << widget.x0() << ','
       << widget.y0() << ' ' << (widget.x1() - widget.x0()) << 'x' << (widget.y1() - widget.y0());
  if (!widget.visible) line << " hidden";
  if (const auto* label = dynamic_cast<const UILabel*>(&widget)) {
    line << " \"" << LogText(WideToUtf8(label->text())) << "\" color "
         << UILabel::FormatColor(label->color) << " bgcolor "
         << UILabel::FormatColor(label->bgcolor);
  }
  std::string text = line.str() + "\n";
  for (const auto& child : widget.children()) text += DescribeWidgetTree(*child, depth + 1);
  if (const auto* list = dynamic_cast<const UIList*>(&widget)) {
    for (const auto& item : list->items()) text += DescribeWidgetTree(*item, depth + 1);
  }
  return text;
}

CardWorld::CardWorld(const std::string& directory, const CardMetadata& metadata,
                     const std::vector<std::string>& scripts, const std::string& library_dir)
    : accessor_(std::make_shared<ManagerAccessor>()),
      command_manager_(std::make_shared<CommandManager>(accessor_)),
      player_manager_(std::make_shared<PlayerManager>(accessor_)),
      account_manager_(std::make_shared<AccountManager>(accessor_)),
      world_manager_(std::make_shared<WorldManager>(accessor_)),
      card_manager_(std::make_shared<CardManager>(accessor_, directory, library_dir)) {
  // Set before the card is made, so that anything its libraries send while the constructor runs is
  // printed too.
  command_manager_->set_outbox(PrintSent);
  accessor_->set_command_manager(command_manager_);
  accessor_->set_player_manager(player_manager_);
  accessor_->set_account_manager(account_manager_);
  accessor_->set_world_manager(world_manager_);
  accessor_->set_card_manager(card_manager_);
  // As the main scene enters the world, at the start nearest the middle.
  player_manager_->CreateLocalCharacter();
  world_manager_->Link(player_manager_->character_manager(), player_manager_->timer());
  if (const auto field_player = world_manager_->GetFieldPlayer()) {
    field_player->SetModel(Utf8ToWide(account_manager_->GetModelName()));
    field_player->PlaceAtNearestStart();
  }
  player_manager_->Update();
  world_manager_->Update(InputSnapshot());
  // Records the starting motion, model and placement count without printing, so that Update
  // reports only what changes from here on.
  ReportOwnCharacter(false);
  card_ = std::make_shared<Card>(accessor_, directory, metadata, scripts, library_dir);
  // The listener is set once the card exists, so it does not hear errors from the card's own
  // construction. It stays in place through Close, which lets it catch errors raised while the
  // card shuts down.
  card_->environment().set_error_listener(
      [this](const std::string&) { handler_failed_ = true; });
  card_manager_->AddCard(card_);
}

CardWorld::~CardWorld() { Close(); }

void CardWorld::SetMe(std::uint32_t id, const std::string& name) {
  me_ = id;
  command_manager_->set_outbox(PrintSent, id);
  // Straight into the roster: the own user is there from the start, and
  // says nothing on standard error.
  player_manager_->ApplyUpdate(LoginData(id, ++revision_, name));
}

void CardWorld::AddPlayer(std::uint32_t id, const std::string& name) { Login(id, name); }

void CardWorld::Login(std::uint32_t id, const std::string& name) {
  command_manager_->Handle(network::BuildServerAccountData(LoginData(id, ++revision_, name)));
}

void CardWorld::Logout(std::uint32_t id) {
  std::string data;
  network::AppendU32(data, id);
  network::AppendU32(data, ++revision_);
  network::AppendU16(data, network::FieldLogin);
  network::AppendU8(data, 0);
  command_manager_->Handle(network::BuildServerAccountData(data));
}

void CardWorld::Receive(std::uint32_t id, const std::string& text) {
  command_manager_->Handle(network::BuildServerJSON(
      network::MakeJsonInfo(static_cast<int>(id), std::chrono::system_clock::now()), text));
}

void CardWorld::Type(const std::string& text) {
  if (!card_->AcceptsInput()) {
    Logger::Error("The card takes no typed text (InputBox.onEnter is not set or not enabled)");
    // Counts as a failure of the run, but the later events are still played.
    failed_before_close_ = true;
    return;
  }
  card_->OnEnter(text);
}

bool CardWorld::PressKey(const std::string& name) {
  const int code = FunctionKeyCode(name);
  if (code < 0) return false;
  // A fresh snapshot with this one key down goes to the card alone. The world gets an empty
  // snapshot in Update, so a scripted key never reaches it.
  InputSnapshot input;
  input.keys[code] = 1;
  card_->ProcessInput(&input);
  return true;
}

void CardWorld::Click(const std::string& text) {
  ScriptEnvironment& environment = card_->environment();
  // The lambda holds `text` and `environment` by reference, so it has to finish before Click
  // returns and must not be queued for later.
  environment.TimedExecute([this, &text, &environment](v8::Local<v8::Context> context) {
    auto label = FindLabel(UIBase::FromValue(card_->board(context->GetIsolate())),
                           Utf8ToWide(text));
    if (!label) {
      Logger::Error("No label shows \"%s\" to click", LogText(text));
      failed_before_close_ = true;
      return;
    }
    v8::Local<v8::Value> onclick = label->onclick();
    // A label without a handler is a click that does nothing, not a failure; only a missing label
    // is one.
    if (onclick.IsEmpty() || !onclick->IsFunction()) return;
    v8::TryCatch try_catch(context->GetIsolate());
    v8::Local<v8::Value> ignored;
    // An empty result means that the handler threw, and the exception is still held by try_catch
    // for the report.
    if (!onclick.As<v8::Function>()->Call(context, context->Global(), 0, nullptr).ToLocal(&ignored)) {
      environment.ReportError(try_catch);
    }
  });
}

void CardWorld::Apply(const WorldEvent& event) {
  switch (event.kind) {
    case WorldEvent::kLogin:
      Login(event.id, event.text);
      break;
    case WorldEvent::kLogout:
      Logout(event.id);
      break;
    case WorldEvent::kReceive:
      Receive(event.id, event.text);
      break;
    case WorldEvent::kType:
      Type(event.text);
      break;
    case WorldEvent::kKey:
      // The result is dropped here; main turns away unknown key names while it reads the options.
      PressKey(event.text);
      break;
    case WorldEvent::kClick:
      Click(event.text);
      break;
  }
}

void CardWorld::Run() {
  // Without autorun the scripts are not started, though the clock and the events still go on.
  if (card_->metadata().autorun) card_->Run();
}

void CardWorld::Update() {
  player_manager_->Update();
  world_manager_->Update(InputSnapshot());
  card_manager_->Update();
  // Comes last, so that the lines show the state after the roster, the world and the card have had
  // their turn in this frame.
  ReportOwnCharacter(true);
}

void CardWorld::ReportOwnCharacter(bool print) {
  const auto field_player = world_manager_->GetFieldPlayer();
  if (!field_player) return;
  const std::string motion = player_manager_->MotionName(me_);
  // An empty motion name is neither printed nor remembered, so going from one motion to none and
  // back to the same one prints nothing.
  if (motion != motion_ && !motion.empty()) {
    if (print) WriteLine("MOTION " + motion);
    motion_ = motion;
  }
  // The name asked for: a model that is still loading or cannot load shows
  // the old one meanwhile.
  const std::string& model = field_player->pending_model().name.empty()
                                 ? field_player->model().name
                                 : field_player->pending_model().name;
  if (model != model_) {
    if (print) WriteLine("MODEL " + model);
    model_ = model;
  }
  // Compares the count and not the position, so being placed again on the same spot still prints a
  // line. Two placements within one frame, say from 1 to 3, give a single line with the latest
  // position.
  if (field_player->placements() != placements_) {
    const glm::vec3& at = field_player->position();
    char line[96];
    std::snprintf(line, sizeof line, "ESCAPE %.2f %.2f %.2f", at.x, at.y, at.z);
    if (print) WriteLine(line);
    placements_ = field_player->placements();
  }
}

bool CardWorld::TimersPending() {
  // Timers of a dead environment do not count; otherwise a run without --time would wait for them
  // until its limit.
  return card_->environment().PendingTimerCount() > 0 && !card_->environment().dead();
}

std::string CardWorld::DescribeBoard() {
  std::string text;
  card_->environment().Execute([this, &text](v8::Local<v8::Context> context) {
    const auto board = UIBase::FromValue(card_->board(context->GetIsolate()));
    // With no board the text stays empty.
    if (!board) return;
    // The layout of the frame that would come next.
    board->Update();
    text = DescribeWidgetTree(*board);
  });
  return text;
}

void CardWorld::Close() {
  if (!card_) return;
  // The error count has to be read while the card still exists. The early return above makes a
  // second call harmless, as when the destructor follows an explicit Close.
  failed_before_close_ = failed_before_close_ || card_->environment().error_count() > 0;
  // The manager goes first, while card_ still holds the card; the world's own reference is given
  // up after it.
  card_manager_.reset();
  card_.reset();
}

// Complete only after Close, which adds the environment's error count; before that, only errors
// heard by the listener and failed Type or Click calls show.
bool CardWorld::failed() const { return failed_before_close_ || handler_failed_; }
