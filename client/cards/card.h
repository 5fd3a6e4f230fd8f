// A card: one user script in a folder of its own, run in its own script
// environment with the script API and qln.js, owning one board widget that
// the script fills, a storage object kept in storage/<name>.json, and the
// handlers through which the client calls the script (JSON received, log-in
// and log-out, text entered, function keys, closing).
//
// Constructed on the loading thread, used on the main thread afterwards.
// Every call into script code that reacts to an event or user input runs
// under the environment's time limit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <v8.h>

#include "client/managers/manager_accessor.h"
#include "client/script/script_environment.h"

struct InputSnapshot;
class UIBase;

// The metadata block of a card's main.js.
struct CardMetadata {
  std::string name;
  std::string author;
  std::string caption;
  std::string icon;
  bool group = false;
  bool autorun = true;
};

// The kit's key code of "F1" ... "F12", -1 for any other name.
int FunctionKeyCode(const std::string& name);

class Card {
 public:
  // The script state behind the handler accessors of the script API.
  enum Handler {
    kJSONHandler,
    kLoginHandler,
    kLogoutHandler,
    kUpdateHandler,
    kEnterHandler,
    kVoiceHandler,
    kHandlerCount
  };

  // Publishes the API, runs qln.js, loads the storage and makes the board.
  // `scripts` are run by Run, relative to `directory`.
  Card(const ManagerAccessorPtr& accessor, const std::string& directory,
       const CardMetadata& metadata, const std::vector<std::string>& scripts,
       const std::string& library_dir = "resources/js");
  // Runs Card.onClose, saves the storage, then ends the environment.
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  // Evaluates the scripts in order (".coffee" ones compiled first); errors
  // go to standard output.
  void Run();

  // Function keys F1 to F12 on the frame they go down, then the board.
  void ProcessInput(InputSnapshot* input);
  void Update();
  void Draw();
  // The board's z-order serial, -1 without a board widget.
  int GetZOrder();
  // The board's widget; empty without one.
  const std::shared_ptr<UIBase>& board_widget() const { return board_widget_; }

  // Console input: compiled as CoffeeScript, then evaluated.
  void EvaluateInput(const std::string& text, const std::string& name,
                     const ScriptEnvironment::ResultCallback& callback);
  // InputBox.enable is true and InputBox.onEnter holds a function.
  bool AcceptsInput();
  void OnEnter(const std::string& text);

  // Events; each handler call is time-limited and its errors reported.
  void OnReceiveJSON(const std::string& info_json, const std::string& json);
  void OnLogin(std::uint32_t player_id);
  void OnLogout(std::uint32_t player_id);
  void OnUpdate(std::uint32_t player_id);
  void OnVoice(std::uint32_t player_id, bool speaking);

  void LoadStorage();
  // Writes the storage file unless it already holds what the storage would
  // be written as, or the storage cannot be kept (logged once per problem).
  // Reading it runs under the time limit; once it has run past the limit it
  // is not read again.
  void SaveStorage();

  const ManagerAccessorPtr& manager_accessor() const { return manager_accessor_; }
  const std::string& directory() const { return directory_; }
  const std::string& name() const { return metadata_.name; }
  const CardMetadata& metadata() const { return metadata_; }
  // `text` in the client's language from the card's own catalogue,
  // "locale/<lang>/LC_MESSAGES/card.mo" in its folder; else `text` itself.
  std::string Translate(const std::string& text) const;
  const std::vector<std::string>& scripts() const { return scripts_; }
  ScriptEnvironment& environment() { return environment_; }

  // State read and written by the script API (inside the card's isolate).
  v8::Global<v8::Function>& handler(Handler kind) { return handlers_[kind]; }
  v8::Local<v8::Value> board(v8::Isolate* isolate) const;
  // An object that is not a widget leaves the card without a board widget.
  void SetBoard(v8::Local<v8::Object> board);
  void ClearBoard();
  v8::Global<v8::Object>& storage() { return storage_; }
  bool input_enabled() const { return input_enabled_; }
  void set_input_enabled(bool enabled) { input_enabled_ = enabled; }
  const std::string& input_message() const { return input_message_; }
  void set_input_message(const std::string& message) { input_message_ = message; }
  // The template of the script player objects, made once per card.
  v8::Global<v8::FunctionTemplate>& player_template() { return player_template_; }
  // Runs `work` on the main thread at the card's next Update: scripts run on
  // timer threads too, and the roster belongs to the main thread.
  void RunAtNextUpdate(std::function<void()> work);

  // The process-wide limit on a storage file's size, set once at start-up
  // from max_local_storage_size.
  static void SetStorageLimit(int bytes);
  static int storage_limit();
  // The process-wide folder of the storage files ("storage" unless set);
  // empty keeps storage in memory only.
  static void SetStorageDir(const std::string& directory);

 private:
  void CallHandler(Handler kind, const std::vector<std::string>& texts);
  // `speaking` is a second argument when given.
  void CallPlayerHandler(Handler kind, std::uint32_t player_id, std::optional<bool> speaking = {});

  ManagerAccessorPtr manager_accessor_;
  std::string directory_;
  CardMetadata metadata_;
  std::vector<std::string> scripts_;
  ScriptEnvironment environment_;
  v8::Global<v8::Object> board_;
  // The widget behind board_, kept so sorting needs no script lookup.
  std::shared_ptr<UIBase> board_widget_;
  v8::Global<v8::Object> storage_;
  // A storage file was read: an emptied storage must then be written too.
  bool storage_loaded_ = false;
  // What the storage file holds, as read or last written.
  std::string stored_text_;
  // Why the last save could not write the storage, empty when it could.
  std::string storage_problem_;
  bool storage_timed_out_ = false;
  v8::Global<v8::Function> handlers_[kHandlerCount];
  v8::Global<v8::FunctionTemplate> player_template_;
  std::mutex pending_mutex_;
  std::vector<std::function<void()>> pending_;
  bool input_enabled_ = true;
  std::string input_message_;
};

using CardPtr = std::shared_ptr<Card>;
