// One self-contained JavaScript engine instance: its own V8 isolate with one
// context, the CoffeeScript compiler (hidden) and Sugar loaded into it, the
// global `Script` object and a timer thread. Every card owns one, so cards
// never share globals, heaps or timers.
//
// All native code enters script code through Execute (no time limit),
// TimedExecute (0.2 seconds a call, 5 for loading a card's scripts) or
// LimitedExecute (the call's limit, for native reads of script values). All take the isolate lock, so at most one thread
// runs JavaScript in an environment at a time; the lock is re-entrant, so a
// native function called from script may use them again.
//
// Each environment has budgets of its own: 64 MB of heap, checked after every
// full collection, and 64 MB of ArrayBuffer data, counted by its allocator.
// A script beyond the heap budget is stopped ("Memory limit exceeded."); if
// the heap stays full afterwards the environment is dead and runs nothing
// more. A failed ArrayBuffer allocation is a RangeError in the script.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <v8.h>

class ArrayBufferBudget;

class ScriptEnvironment {
 public:
  using ContextTask = std::function<void(v8::Local<v8::Context>)>;
  // On success the script's value and an empty message; on failure
  // `undefined` and the error text (UTF-8).
  using ResultCallback = std::function<void(v8::Local<v8::Value>, const std::string&)>;
  using MessageCallback = std::function<void(const std::string&)>;

  static constexpr size_t kHeapLimit = 64u << 20;
  static constexpr size_t kArrayBufferLimit = 64u << 20;
  // A handler, timer or console call; a runaway line must not freeze the
  // window for longer than a glance.
  static constexpr int kTimeLimitMilliseconds = 200;
  // A card's scripts as they load, which may build a lot.
  static constexpr int kLoadTimeLimitMilliseconds = 5000;
  // An environment stopped at the time limit this often runs no more event
  // calls or timers.
  static constexpr int kTimeLimitStrikes = 2;
  // The limit of TimedExecute for every environment (script_time_limit).
  static void SetTimeLimit(std::chrono::milliseconds limit);
  static std::chrono::milliseconds time_limit();
  // The limit of loading a card's scripts (script_load_time_limit).
  static void SetLoadTimeLimit(std::chrono::milliseconds limit);
  static std::chrono::milliseconds load_time_limit();

  // Libraries are read from "resources/js" below the working directory
  // unless another folder is given.
  ScriptEnvironment();
  // `name` (a card's) is what a fatal error of the engine reports.
  explicit ScriptEnvironment(const std::string& library_dir, const std::string& name = "");
  ~ScriptEnvironment();
  ScriptEnvironment(const ScriptEnvironment&) = delete;
  ScriptEnvironment& operator=(const ScriptEnvironment&) = delete;

  // Runs the task now on this thread, inside the context, without a limit.
  void Execute(const ContextTask& task);
  // The same, but script code still running after the time limit (0.2 s
  // unless set, or `limit`) is terminated; after the second time the environment is
  // stopped, and TimedExecute skips its tasks from then on.
  // The caller waits at most that long plus the time the script needs to
  // unwind; the clock starts once this thread holds the isolate lock.
  void TimedExecute(const ContextTask& task);
  void TimedExecute(const ContextTask& task, std::chrono::milliseconds limit);
  // Under the same limit, for native code that reads script values for its
  // own ends (a card's storage as it is saved, where getters and proxies
  // run): it runs in a stopped environment too, and running past the limit
  // is no strike. False when the task was terminated at the limit.
  bool LimitedExecute(const ContextTask& task);

  // Tasks for Execute or TimedExecute.
  ContextTask Evaluate(const std::string& source, const std::string& name,
                       const ResultCallback& callback);
  ContextTask ParseJSON(const std::string& text, const ResultCallback& callback);
  // Evaluate, with a failure reported as ReportError does (card, file and
  // line, to the error listener): for a card's own scripts.
  ContextTask EvaluateReported(const std::string& source, const std::string& name,
                               const ResultCallback& callback);

  // For a failed call into script code (a handler, a timer) inside the
  // isolate: logs 'Error in card "NAME" at FILE:LINE: MESSAGE', counts it and
  // passes the line to the error listener.
  void ReportError(const v8::TryCatch& try_catch);
  // Failed evaluations and reported errors so far.
  int error_count() const { return error_count_; }
  // Gets every line of ReportError, on the thread that ran the script. Set
  // it inside Execute (or before any script runs).
  void set_error_listener(const MessageCallback& listener) { error_listener_ = listener; }

  // Evaluates a file of the library folder; the callback gets "" on success,
  // else the error or the missing-file message.
  void RunFile(const std::string& file_name, const MessageCallback& callback);
  // The compiled JavaScript, or `source` unchanged when compilation fails.
  std::string CompileCoffeeScript(const std::string& source);
  std::string GetInfo();

  // Publish below the global object under a dotted name ("UI.DOCKING_LEFT");
  // missing parents are created as plain objects. Use inside a ContextTask.
  void BindFunction(v8::FunctionCallback function, const std::string& name);
  void BindAccessor(v8::AccessorNameGetterCallback getter,
                    v8::AccessorNameSetterCallback setter, const std::string& name);
  void BindValue(v8::Local<v8::Value> value, const std::string& name,
                 v8::PropertyAttribute attributes = v8::None);
  void BindInteger(int32_t value, const std::string& name);
  // With a receiver check: called on anything but an instance of `receiver`
  // they throw a TypeError. The accessor is a getter/setter pair of script
  // functions (no setter: read-only).
  void BindFunction(v8::FunctionCallback function, const std::string& name,
                    v8::Local<v8::FunctionTemplate> receiver);
  void BindAccessor(v8::FunctionCallback getter, v8::FunctionCallback setter,
                    const std::string& name, v8::Local<v8::FunctionTemplate> receiver);

  // Native state tied to this isolate (for example the widgets that scripts
  // made), one per key. Used under the isolate lock; released inside the
  // isolate, under its lock, before the isolate is disposed.
  struct Attachment {
    virtual ~Attachment() = default;
  };
  Attachment* GetAttachment(const void* key) const;
  void SetAttachment(const void* key, std::unique_ptr<Attachment> attachment);

  v8::Isolate* isolate() const { return isolate_; }
  const std::string& library_dir() const { return library_dir_; }
  // The card's name given at construction.
  const std::string& name() const { return name_; }
  // Timers created and neither cleared nor finished.
  size_t PendingTimerCount();
  // True once a script of this environment was stopped for exceeding its
  // heap limit. The environment stays usable.
  bool heap_limit_reached() const { return heap_limit_reached_; }
  // True when the heap stayed full after such a stop: the environment then
  // runs no more script code (tasks are skipped, timers dropped).
  bool dead() const { return dead_; }
  // Stopped for running past the time limit twice (see TimedExecute).
  bool stopped() const { return stopped_; }

  // The environment an isolate belongs to (nullptr for foreign isolates).
  static ScriptEnvironment* FromIsolate(v8::Isolate* isolate);

  // The start-up snapshot of an environment whose libraries (read from
  // `library_dir`) have run, for StartupSnapshot::Write; empty on failure.
  // Environments made later in the same folder start from it.
  static std::string CreateSnapshot(const std::string& library_dir);
  // How many native functions a snapshot refers to (for its header), and
  // the table itself, which every isolate made from the snapshot needs.
  static int SnapshotReferenceCount();
  static const intptr_t* ExternalReferences();

 private:
  // TimedExecute's watchdog around the task; `strikes`: a termination counts
  // towards stopping the environment. False when terminated at the limit.
  bool RunLimited(const ContextTask& task, bool strikes, std::chrono::milliseconds limit);
  struct TimerEvent {
    v8::Global<v8::Function> callback;
    std::vector<v8::Global<v8::Value>> args;
    int32_t delay = 0;
    bool repeat = false;
    int64_t last_run = 0;

    void Reset();
  };
  using TimerTable = std::map<int32_t, std::shared_ptr<TimerEvent>>;

  // For CreateSnapshot: an environment in the snapshot creator's isolate,
  // without timers or budgets; the creator keeps the isolate.
  ScriptEnvironment(const std::string& library_dir, v8::Isolate* snapshot_isolate);
  static v8::Isolate* NewIsolate(const v8::StartupData* snapshot, ArrayBufferBudget* allocator);
  void CreateContext();
  void LoadLibraries();
  bool StartFromSnapshot();
  ContextTask EvaluateScript(const std::string& source, const std::string& name,
                             const ResultCallback& callback, bool use_code_cache,
                             bool report = false);
  void Enter(const ContextTask& task, bool even_if_dead);
  void CheckHeapAfterLimit();
  void RunTimerThread(std::stop_token stop);
  void RunDueTimers(const std::stop_token& stop);
  std::string TerminationMessage();

  static void Print(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void Info(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void SetTimeout(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void SetInterval(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void ClearTimer(const v8::FunctionCallbackInfo<v8::Value>& info);
  static void SetTimer(const v8::FunctionCallbackInfo<v8::Value>& info, bool repeat);
  static size_t NearHeapLimit(void* data, size_t current_limit, size_t initial_limit);
  [[noreturn]] static void OnFatalError(const char* location, const char* message);
  static void AfterGarbageCollection(v8::Isolate* isolate, v8::GCType type,
                                     v8::GCCallbackFlags flags, void* data);
  void StopForHeap();

  std::map<const void*, std::unique_ptr<Attachment>> attachments_;
  std::string library_dir_;
  std::string name_;
  std::unique_ptr<ArrayBufferBudget> allocator_;
  v8::Isolate* isolate_ = nullptr;
  bool owns_isolate_ = true;
  v8::Global<v8::Context> context_;
  v8::Global<v8::Object> global_;

  // Guards timers_ and next_timer_id_. Never held while waiting for the
  // isolate lock: script code takes it while holding the isolate lock.
  std::mutex timer_lock_;
  // The timer thread sleeps on it until the next timer is due; a new timer
  // wakes it (timers_changed_).
  std::condition_variable_any timer_wake_;
  bool timers_changed_ = false;
  TimerTable timers_;
  int32_t next_timer_id_ = 0;
  std::jthread timer_thread_;

  // Depth of Execute calls on the thread holding the isolate lock.
  int depth_ = 0;
  // Set by us whenever we terminate a script (time or heap limit): V8 forgets
  // its own terminating state once the script has unwound.
  std::atomic<bool> terminated_by_us_{false};
  std::atomic<bool> heap_terminated_{false};
  std::atomic<bool> heap_limit_reached_{false};
  std::atomic<bool> dead_{false};
  std::atomic<int> error_count_{0};
  std::atomic<int> time_limit_hits_{0};
  std::atomic<bool> stopped_{false};
  MessageCallback error_listener_;
};
