/*
 * Runs one card's scripts and passes client events to them. The constructor prepares the
 * environment, storage and board, Run evaluates the scripts, and from then on input, updates,
 * drawing and events enter the isolate to reach the board widget or a stored handler. Scripts may
 * run on timer threads too, so script handles are used inside the isolate, and work meant for the
 * main thread goes through pending_ under its own mutex. Storage is read at construction and
 * written back by SaveStorage when its text has changed.
 */
#include "client/cards/card.h"

#include "client/base/language.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "client/base/input_state.h"
#include "client/cards/card_storage.h"
#include "client/cards/script_api.h"
#include "client/ui/ui_base.h"
#include "kit/input.h"
#include "network/logger.h"

namespace {

int storage_limit_bytes = 512000;
// A local static is made on first use, so it is ready even for a caller that runs during static
// initialisation.
std::string& StorageDir() {
  static std::string dir = "storage";
  return dir;
}

struct FunctionKey {
  int code;
  const char* name;
};

// F1 to F10, then F11 and F12: the order in which they are looked at.
constexpr FunctionKey kFunctionKeys[] = {
    {kit::kKeyF1, "F1"},     {kit::kKeyF1 + 1, "F2"}, {kit::kKeyF1 + 2, "F3"},
    {kit::kKeyF1 + 3, "F4"}, {kit::kKeyF1 + 4, "F5"}, {kit::kKeyF1 + 5, "F6"},
    {kit::kKeyF1 + 6, "F7"}, {kit::kKeyF1 + 7, "F8"}, {kit::kKeyF1 + 8, "F9"},
    {kit::kKeyF1 + 9, "F10"}, {kit::kKeyF11, "F11"},  {kit::kKeyF12, "F12"},
};

// The length is passed along, so a zero byte inside the text does not cut it short. When V8 cannot
// make the string the result is an empty one, so callers need no check.
v8::Local<v8::String> NewString(v8::Isolate* isolate, const std::string& text) {
  return v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal,
                                 static_cast<int>(text.size()))
      .FromMaybe(v8::String::Empty(isolate));
}

// A file that cannot be opened gives an empty string, the same as an empty file; callers that care
// test for the file first.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void WriteLine(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Calls `object[name]` when it is a function, with the global object as
// receiver; the result is dropped, an exception reported.
void CallMember(v8::Local<v8::Context> context, v8::Local<v8::Value> object, const char* name) {
  v8::Isolate* isolate = context->GetIsolate();
  // In place before the lookup, since a getter may throw there as well. Such an exception ends the
  // call quietly; one thrown by the function itself is reported.
  v8::TryCatch try_catch(isolate);
  v8::Local<v8::Value> member;
  if (!object->IsObject() ||
      !object.As<v8::Object>()->Get(context, NewString(isolate, name)).ToLocal(&member) ||
      !member->IsFunction()) {
    return;
  }
  v8::Local<v8::Value> ignored;
  if (!member.As<v8::Function>()->Call(context, context->Global(), 0, nullptr).ToLocal(&ignored)) {
    ScriptEnvironment::FromIsolate(isolate)->ReportError(try_catch);
  }
}

// A lookup that throws gives undefined, which CallMember then skips as a non-object. There is no
// handle scope in here, so the returned handle lives in the caller's.
v8::Local<v8::Value> GlobalProperty(v8::Local<v8::Context> context, const char* name) {
  v8::TryCatch try_catch(context->GetIsolate());
  v8::Local<v8::Value> value;
  if (!context->Global()->Get(context, NewString(context->GetIsolate(), name)).ToLocal(&value)) {
    return v8::Undefined(context->GetIsolate());
  }
  return value;
}

}  // namespace

int FunctionKeyCode(const std::string& name) {
  for (const FunctionKey& key : kFunctionKeys) {
    if (name == key.name) return key.code;
  }
  return -1;
}

void Card::SetStorageLimit(int bytes) { storage_limit_bytes = bytes; }

int Card::storage_limit() { return storage_limit_bytes; }

void Card::SetStorageDir(const std::string& directory) { StorageDir() = directory; }

Card::Card(const ManagerAccessorPtr& accessor, const std::string& directory,
           const CardMetadata& metadata, const std::vector<std::string>& scripts,
           const std::string& library_dir)
    : manager_accessor_(accessor),
      directory_(directory),
      metadata_(metadata),
      scripts_(scripts),
      environment_(library_dir, metadata.name) {
  // The order matters: the API is published before qln.js runs, and UI.Board has to exist by the
  // time the last step evaluates it. If that step fails, the card simply starts without a board.
  environment_.Execute([this](v8::Local<v8::Context> context) { script_api::Publish(this, context); });
  environment_.RunFile("qln.js", ScriptEnvironment::MessageCallback());
  LoadStorage();
  environment_.TimedExecute(environment_.Evaluate(
      "(new UI.Board)", "", [this](v8::Local<v8::Value> value, const std::string& message) {
        if (message.empty() && value->IsObject()) SetBoard(value.As<v8::Object>());
      }));
}

Card::~Card() {
  // Runs first, so that whatever onClose puts into the storage is still saved below, while the
  // storage handle is alive.
  environment_.TimedExecute([](v8::Local<v8::Context> context) {
    CallMember(context, GlobalProperty(context, "Card"), "onClose");
  });
  SaveStorage();
  // Widgets hold script handles: they go inside the isolate too.
  environment_.Execute([this](v8::Local<v8::Context>) {
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      // Work still waiting is dropped without being run.
      pending_.clear();
    }
    board_widget_.reset();
    board_.Reset();
    storage_.Reset();
    for (auto& handler : handlers_) handler.Reset();
    player_template_.Reset();
  });
}

void Card::Run() {
  for (const std::string& script : scripts_) {
    const std::string path = (std::filesystem::path(directory_) / script).string();
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
      // A missing script is reported and passed over; the ones after it still run.
      WriteLine("Error: " + path + " No such file.");
      continue;
    }
    // Time-limited: an endless loop in one card must not stop the others
    // from loading.
    std::string source = ReadWholeFile(path);
    // Seven is the length of ".coffee". The size test keeps the subtraction from wrapping below
    // zero: "cards/x.coffee" has 14 characters and is compared from index 7.
    if (path.size() > 7 && path.compare(path.size() - 7, 7, ".coffee") == 0) {
      source = environment_.CompileCoffeeScript(source);
    }
    environment_.TimedExecute(environment_.EvaluateReported(
                                  source, path,
                                  [](v8::Local<v8::Value>, const std::string& message) {
                                    if (!message.empty()) WriteLine("Error: " + message);
                                  }),
                              ScriptEnvironment::load_time_limit());
  }
}

void Card::ProcessInput(InputSnapshot* input) {
  // Function keys come before the board test, so a card without a board still gets them.
  for (const FunctionKey& key : kFunctionKeys) {
    if (input->keys[key.code] != 1) continue;
    environment_.TimedExecute([&key](v8::Local<v8::Context> context) {
      CallMember(context, GlobalProperty(context, "FunctionKey"), key.name);
    });
  }
  if (!board_widget_) return;
  // Label click handlers called from here have their own time limit.
  environment_.Execute([this, input](v8::Local<v8::Context>) {
    // A board without children is passed over here, in Update and in Draw, so an empty one costs
    // next to nothing. The test reads the widget tree, which scripts can change, and so stands
    // inside the isolate.
    if (!board_widget_->children().empty()) board_widget_->ProcessInput(input);
  });
}

void Card::Update() {
  std::vector<std::function<void()>> pending;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    // The list is taken in one swap and run with the mutex free. Work may call RunAtNextUpdate
    // itself, which would deadlock otherwise, and a script on a timer thread may hold the isolate
    // while it waits for this mutex. What is added meanwhile runs at the next Update.
    pending.swap(pending_);
  }
  if (!pending.empty()) {
    // The work may hold widgets: they are let go inside the isolate.
    environment_.Execute([&pending](v8::Local<v8::Context>) {
      for (const auto& work : pending) work();
      pending.clear();
    });
  }
  // Tested after the pending work, which may have set or cleared the board.
  if (!board_widget_) return;
  environment_.Execute([this](v8::Local<v8::Context>) {
    if (!board_widget_->children().empty()) board_widget_->Update();
  });
}

void Card::Draw() {
  if (!board_widget_) return;
  environment_.Execute([this](v8::Local<v8::Context>) {
    if (!board_widget_->children().empty()) board_widget_->Draw();
  });
}

void Card::RunAtNextUpdate(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  pending_.push_back(std::move(work));
}

int Card::GetZOrder() { return board_widget_ ? board_widget_->z_order : -1; }

v8::Local<v8::Value> Card::board(v8::Isolate* isolate) const {
  if (board_.IsEmpty()) return v8::Undefined(isolate);
  return board_.Get(isolate);
}

// The handle and the widget are replaced together, so that sorting and drawing follow the object
// the script sees.
void Card::SetBoard(v8::Local<v8::Object> board) {
  board_.Reset(environment_.isolate(), board);
  board_widget_ = UIBase::FromValue(board);
}

void Card::ClearBoard() {
  board_.Reset();
  board_widget_.reset();
}

void Card::EvaluateInput(const std::string& text, const std::string& name,
                         const ScriptEnvironment::ResultCallback& callback) {
  // Typed text is card code like any other: `while (true) {}` must not
  // freeze the client.
  environment_.TimedExecute(
      environment_.Evaluate(environment_.CompileCoffeeScript(text), name, callback));
}

bool Card::AcceptsInput() {
  bool accepts = false;
  // Scripts set the flag and the handler inside the isolate, so both are read there as well.
  environment_.Execute([this, &accepts](v8::Local<v8::Context>) {
    accepts = input_enabled_ && !handlers_[kEnterHandler].IsEmpty();
  });
  return accepts;
}

void Card::OnEnter(const std::string& text) { CallHandler(kEnterHandler, {text}); }

void Card::OnReceiveJSON(const std::string& info_json, const std::string& json) {
  CallHandler(kJSONHandler, {info_json, json});
}

// Texts from the network arrive as strings; nothing here evaluates them.
void Card::CallHandler(Handler kind, const std::vector<std::string>& texts) {
  environment_.TimedExecute([this, kind, &texts](v8::Local<v8::Context> context) {
    // Checked inside the isolate, since a script on another thread could clear the handler between
    // an earlier test and the call. An event without a handler does nothing.
    if (handlers_[kind].IsEmpty()) return;
    v8::Isolate* isolate = context->GetIsolate();
    v8::TryCatch try_catch(isolate);
    std::vector<v8::Local<v8::Value>> argv;
    for (const std::string& text : texts) argv.push_back(NewString(isolate, text));
    v8::Local<v8::Value> ignored;
    if (!handlers_[kind]
             .Get(isolate)
             ->Call(context, context->Global(), static_cast<int>(argv.size()), argv.data())
             .ToLocal(&ignored)) {
      environment_.ReportError(try_catch);
    }
  });
}

void Card::OnLogin(std::uint32_t player_id) { CallPlayerHandler(kLoginHandler, player_id); }

void Card::OnLogout(std::uint32_t player_id) { CallPlayerHandler(kLogoutHandler, player_id); }

void Card::OnUpdate(std::uint32_t player_id) { CallPlayerHandler(kUpdateHandler, player_id); }

void Card::OnVoice(std::uint32_t player_id, bool speaking) {
  CallPlayerHandler(kVoiceHandler, player_id, speaking);
}

void Card::CallPlayerHandler(Handler kind, std::uint32_t player_id, std::optional<bool> speaking) {
  environment_.TimedExecute([this, kind, player_id, speaking](v8::Local<v8::Context> context) {
    if (handlers_[kind].IsEmpty()) return;
    v8::TryCatch try_catch(context->GetIsolate());
    // The array holds two values, and the count passed to the call decides what the script sees.
    // OnVoice with false passes two arguments, the second being false; OnLogin passes one, so its
    // filler value stays hidden.
    v8::Local<v8::Value> arguments[] = {script_api::NewPlayerObject(this, context, player_id),
                                        v8::Boolean::New(context->GetIsolate(), speaking.value_or(false))};
    v8::Local<v8::Value> ignored;
    if (!handlers_[kind]
             .Get(context->GetIsolate())
             ->Call(context, context->Global(), speaking ? 2 : 1, arguments)
             .ToLocal(&ignored)) {
      environment_.ReportError(try_catch);
    }
  });
}

void Card::LoadStorage() {
  // An empty storage folder gives an empty path, which skips the read and leaves the card with a
  // fresh object in memory.
  const std::string path =
      StorageDir().empty() ? std::string() : card_storage::FileName(metadata_.name, StorageDir());
  std::error_code error;
  const std::string text = !path.empty() && std::filesystem::is_regular_file(path, error)
                               ? ReadWholeFile(path)
                               : std::string();
  // Accepts a parsed object and ignores the rest, parse errors included; storage_loaded_ then
  // tells whether the attempt worked.
  auto keep = [this](v8::Local<v8::Value> value, const std::string&) {
    if (value->IsObject()) {
      storage_.Reset(environment_.isolate(), value.As<v8::Object>());
      storage_loaded_ = true;
    }
  };
  // Holds the text as found on disk, even when it does not parse, because SaveStorage compares
  // against the file's real content.
  stored_text_ = text;
  if (!text.empty()) {
    environment_.Execute(environment_.ParseJSON(text, keep));
    // Older files kept control characters raw inside their strings.
    const std::string escaped = card_storage::EscapeRawControls(text);
    // The second attempt is worth making only if the first failed and escaping changed something.
    if (!storage_loaded_ && escaped != text) {
      environment_.Execute(environment_.ParseJSON(escaped, keep));
    }
  }
  // Reached without a usable file. As storage_loaded_ is still false, a file that did not parse
  // stays untouched until the script stores something.
  if (storage_.IsEmpty()) {
    environment_.Execute([this](v8::Local<v8::Context>) {
      storage_.Reset(environment_.isolate(), v8::Object::New(environment_.isolate()));
    });
  }
}

void Card::SaveStorage() {
  if (storage_timed_out_) return;
  std::string text, problem;
  // A getter or a proxy in the storage runs as it is read: under the time
  // limit, so one that never ends cannot hold the window.
  const bool finished = environment_.LimitedExecute([this, &text, &problem](
                                                        v8::Local<v8::Context> context) {
    if (storage_.IsEmpty()) return;
    v8::Local<v8::Object> storage = storage_.Get(environment_.isolate());
    v8::Local<v8::Array> keys;
    v8::TryCatch try_catch(environment_.isolate());
    // Listing the keys can already run script code, through a proxy, and so can throw or be
    // stopped.
    const bool listed = storage->GetOwnPropertyNames(context).ToLocal(&keys);
    // Stopped at the time limit: a second call would run the script again.
    if (!listed && try_catch.HasTerminated()) return;
    const bool empty = !listed || keys->Length() == 0;
    // An untouched empty storage writes nothing; one emptied by the script
    // must replace the file it was loaded from.
    if (empty && !storage_loaded_) return;
    text = card_storage::Serialize(context, storage, storage_limit_bytes, &problem);
  });
  if (!finished) {
    // It would stall each check again; the file keeps its last good text.
    storage_timed_out_ = true;
    // Emptied so that the test further down finds nothing to write.
    text.clear();
    problem = "reading it ran past the time limit; not tried again while the card runs";
  }
  // Said once per problem, not at every check; the file keeps what it had.
  if (problem != storage_problem_ && !problem.empty()) {
    Logger::Error("Storage of card \"%s\" not saved: %s", LogText(metadata_.name), problem);
  }
  // Stored even when empty, so a problem that went away is logged again if it returns: the run
  // "A", "A", none, "A" logs twice.
  storage_problem_ = problem;
  // Empty text means there is nothing to write, either because the storage is untouched or because
  // a problem came up.
  if (text.empty() || text == stored_text_ || StorageDir().empty()) return;
  if (card_storage::WriteFileAtomically(card_storage::FileName(metadata_.name, StorageDir()),
                                        text)) {
    // Updated after a successful write only, so a failed one is tried again at the next check.
    stored_text_ = text;
  }
}

std::string Card::Translate(const std::string& text) const {
  return TrFrom((std::filesystem::path(directory_) / "locale").string(), text);
}
