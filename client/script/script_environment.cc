/*
 * Runs scripts in a V8 isolate of their own, with the helper libraries loaded, limits on time and
 * heap, and a thread for timers. Work arrives as tasks: Evaluate and ParseJSON only build one, and
 * Execute, TimedExecute or LimitedExecute run it through Enter, which takes the isolate lock and
 * opens the context. A limit is enforced by terminating the script and setting terminated_by_us_,
 * which Enter clears again when the outermost call ends. Timers are shared with the timer thread
 * under timer_lock_; whoever needs both locks takes the isolate first.
 */
#include "client/script/script_environment.h"

#include <libplatform/libplatform.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "client/script/array_buffer_budget.h"
#include "client/script/execution_watchdog.h"
#include "client/script/startup_snapshot.h"
#include "network/logger.h"
#include "network/text.h"

namespace {

// Isolate data slot holding the owning environment.
constexpr uint32_t kEnvironmentSlot = 0;
// A script that creates timers without end must not grow the native table
// without bound: it lives outside both budgets.
constexpr size_t kMaxTimers = 1 << 16;
// V8's hard limit: the budget plus room for one allocation of the largest
// kind (an array's elements, about 1 GB) made while below the budget.
constexpr size_t kHardHeapLimit = ScriptEnvironment::kHeapLimit + (size_t{1100} << 20);
// How far V8's limit may have grown above its initial value before NearHeapLimit grants no more
// room.
constexpr size_t kHeapSlackCap = size_t{512} << 20;

const char kCoffeeScript[] = "CoffeeScript";
const char kExecutionLimit[] = "Execution limit exceeded.";
const char kMemoryLimit[] = "Memory limit exceeded.";

// Once per process. The platform is never disposed: environments may be
// destroyed by static destructors after main has returned.
void InitializeV8() {
  static std::once_flag once;
  std::call_once(once, [] {
    v8::V8::InitializeICU();
    v8::V8::InitializePlatform(v8::platform::NewDefaultPlatform().release());
    v8::V8::Initialize();
  });
}

// The steady clock does not jump when the system time is set, so timers neither fire early nor
// stall. Only differences between two readings mean something.
int64_t NowMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The length is passed along, so text with zero bytes in it is kept whole. If V8 refuses the
// string, for example because it is too long, the caller gets an empty one instead of an empty
// handle.
v8::Local<v8::String> NewString(v8::Isolate* isolate, const std::string& text) {
  v8::Local<v8::String> result;
  if (!v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal,
                               static_cast<int>(text.size()))
           .ToLocal(&result)) {
    return v8::String::Empty(isolate);
  }
  return result;
}

// Conversion may run a script's own toString. If that throws, the pointer is null and the result
// is an empty string; callers that must not leak the exception hold a TryCatch around this.
std::string ToUtf8(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  v8::String::Utf8Value text(isolate, value);
  return *text ? std::string(*text, text.length()) : std::string();
}

// ForApi gives the same key for the same name within an isolate, so the object stored by
// LoadLibraries is found again without keeping the key anywhere. Scripts cannot list or read such
// a property.
v8::Local<v8::Private> HiddenKey(v8::Isolate* isolate, const char* name) {
  return v8::Private::ForApi(isolate, NewString(isolate, name));
}

// Every card evaluates the same two library files. V8 compiles per
// isolate, so the code of the first evaluation is kept for the process and
// handed to later isolates; it is used only for the very same text.
class LibraryCodeCache {
 public:
  // Returns null on a miss or when the text differs. The bytes are shared, so a caller may go on
  // using them after the lock is released, even if Store replaces the entry meanwhile.
  static std::shared_ptr<const std::string> Find(const std::string& name,
                                                 const std::string& source) {
    LibraryCodeCache& cache = Instance();
    std::lock_guard<std::mutex> lock(cache.mutex_);
    auto it = cache.entries_.find(name);
    if (it == cache.entries_.end() || it->second.source != source) return nullptr;
    return it->second.data;
  }

  static void Store(const std::string& name, const std::string& source,
                    v8::Local<v8::UnboundScript> script) {
    // Serialized and copied before the lock is taken, so other isolates looking for their code do
    // not wait for it. V8's buffer goes away with this pointer, hence the copy.
    std::unique_ptr<v8::ScriptCompiler::CachedData> data(
        v8::ScriptCompiler::CreateCodeCache(script));
    if (!data) return;
    auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(data->data),
                                                     static_cast<size_t>(data->length));
    LibraryCodeCache& cache = Instance();
    std::lock_guard<std::mutex> lock(cache.mutex_);
    cache.entries_[name] = Entry{source, std::move(bytes)};
  }

 private:
  struct Entry {
    std::string source;
    std::shared_ptr<const std::string> data;
  };

  static LibraryCodeCache& Instance() {
    static LibraryCodeCache* cache = new LibraryCodeCache;
    return *cache;
  }

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace

// Lets go of the script values a timer holds. The caller must hold the isolate lock, and it must
// happen before the isolate is disposed, because the handles live inside it.
void ScriptEnvironment::TimerEvent::Reset() {
  callback.Reset();
  for (auto& arg : args) arg.Reset();
  args.clear();
}

ScriptEnvironment::ScriptEnvironment() : ScriptEnvironment("resources/js") {}

// Starts from the snapshot when it contains the libraries, and otherwise builds a context and runs
// the library files. The order matters: the isolate needs the allocator, the script functions need
// the data slot, and the heap callbacks must be in place before the first script runs.
ScriptEnvironment::ScriptEnvironment(const std::string& library_dir, const std::string& name)
    : library_dir_(library_dir), name_(name), allocator_(new ArrayBufferBudget(kArrayBufferLimit)) {
  InitializeV8();
  const StartupSnapshot::Use snapshot =
      StartupSnapshot::For(library_dir_, SnapshotReferenceCount());
  isolate_ = NewIsolate(snapshot.blob, allocator_.get());
  isolate_->SetData(kEnvironmentSlot, this);
  isolate_->SetFatalErrorHandler(OnFatalError);
  isolate_->AddNearHeapLimitCallback(NearHeapLimit, this);
  // Undoes what NearHeapLimit grants: once the heap has shrunk again, V8 goes back to the limit it
  // began with, so one greedy script does not raise it for good.
  isolate_->AutomaticallyRestoreInitialHeapLimit();
  isolate_->AddGCEpilogueCallback(AfterGarbageCollection, this, v8::kGCTypeMarkSweepCompact);
  // StartFromSnapshot sets the context members only when it succeeds, so after a failure the
  // ordinary way starts from a clean state in the same isolate.
  if (!snapshot.with_libraries || !StartFromSnapshot()) {
    CreateContext();
    LoadLibraries();
  }
  // Started last, because the thread may use the isolate, the context and the timer table at once.
  timer_thread_ = std::jthread([this](std::stop_token stop) { RunTimerThread(stop); });
}

// Used by CreateSnapshot on an isolate that belongs to the snapshot creator. No timer thread and
// no heap callbacks are set up, and owns_isolate_ keeps the destructor from disposing the isolate.
ScriptEnvironment::ScriptEnvironment(const std::string& library_dir, v8::Isolate* snapshot_isolate)
    : library_dir_(library_dir), isolate_(snapshot_isolate), owns_isolate_(false) {
  isolate_->SetData(kEnvironmentSlot, this);
  CreateContext();
  LoadLibraries();
}

// A null snapshot gives a plain isolate. The allocator must outlive the isolate, which frees its
// array buffers through it.
v8::Isolate* ScriptEnvironment::NewIsolate(const v8::StartupData* snapshot,
                                           ArrayBufferBudget* allocator) {
  v8::Isolate::CreateParams params;
  params.array_buffer_allocator = allocator;
  // The heap starts at a quarter of the budget. V8's own maximum is the hard limit and not the
  // budget; the budget itself is enforced by AfterGarbageCollection.
  params.constraints.ConfigureDefaultsFromHeapSize(kHeapLimit / 4, kHardHeapLimit);
  if (snapshot) {
    params.snapshot_blob = const_cast<v8::StartupData*>(snapshot);  // only read
    params.external_references = ExternalReferences();
  }
  return v8::Isolate::New(params);
}

// A snapshot stores native callbacks as positions in this table, since their addresses differ
// between processes. Creating and loading must therefore use the same entries in the same order,
// with the zero at the end. A native function bound in LoadLibraries has to be listed here too.
const intptr_t* ScriptEnvironment::ExternalReferences() {
  static const intptr_t references[] = {
      reinterpret_cast<intptr_t>(Print),       reinterpret_cast<intptr_t>(Info),
      reinterpret_cast<intptr_t>(SetTimeout),  reinterpret_cast<intptr_t>(SetInterval),
      reinterpret_cast<intptr_t>(ClearTimer),  0};
  return references;
}

int ScriptEnvironment::SnapshotReferenceCount() {
  int count = 0;
  // Counts up to the closing zero, which is not included: the table above gives 5, as ClearTimer
  // stands in it once though it is bound under two names.
  for (const intptr_t* reference = ExternalReferences(); *reference; ++reference) ++count;
  return count;
}

void ScriptEnvironment::CreateContext() {
  v8::Locker locker(isolate_);
  v8::Isolate::Scope isolate_scope(isolate_);
  v8::HandleScope handle_scope(isolate_);
  v8::Local<v8::Context> context = v8::Context::New(isolate_);
  // The local handles end with this scope; the two persistent ones keep the context and its global
  // object alive for later calls.
  context_.Reset(isolate_, context);
  global_.Reset(isolate_, context->Global());
  // Makes eval and new Function throw in scripts. Code compiled from native code, as
  // EvaluateScript does, is not affected.
  context->AllowCodeGenerationFromStrings(false);
}

// The snapshot's libraries context is the one they ran in; only the Script
// object's pointer to its environment is not in the snapshot.
bool ScriptEnvironment::StartFromSnapshot() {
  v8::Locker locker(isolate_);
  v8::Isolate::Scope isolate_scope(isolate_);
  v8::HandleScope handle_scope(isolate_);
  v8::Local<v8::Context> context;
  if (!v8::Context::FromSnapshot(isolate_, StartupSnapshot::kLibrariesContext).ToLocal(&context)) {
    Logger::Error("Script snapshot gave no context: loading the libraries instead");
    return false;
  }
  v8::Context::Scope context_scope(context);
  v8::Local<v8::Value> script;
  // The shape is checked before the pointer is written, because setting an internal field the
  // object does not have would end the process.
  if (!context->Global()->Get(context, NewString(isolate_, "Script")).ToLocal(&script) ||
      !script->IsObject() || script.As<v8::Object>()->InternalFieldCount() != 1) {
    return false;
  }
  script.As<v8::Object>()->SetAlignedPointerInInternalField(0, this);
  context->AllowCodeGenerationFromStrings(false);
  context_.Reset(isolate_, context);
  global_.Reset(isolate_, context->Global());
  return true;
}

// Builds a complete environment in the creator's isolate, checks it, and serializes its context.
// Any failure gives an empty string. The nesting of the blocks is the order V8 asks for: the
// environment and its handles go first, then the blob is made, then the lock is released, and the
// creator goes last.
std::string ScriptEnvironment::CreateSnapshot(const std::string& library_dir) {
  InitializeV8();
  v8::SnapshotCreator creator(ExternalReferences());
  v8::Isolate* isolate = creator.GetIsolate();
  std::string blob;
  {
    v8::Locker locker(isolate);  // released before the creator disposes the isolate
    {
      ScriptEnvironment env(library_dir, isolate);
      // Both libraries must have run: a snapshot without them is no use.
      bool complete = env.GetInfo().find("CoffeeScript ") != std::string::npos;
      // Date.create comes from the second library, as the version line in GetInfo comes from the
      // first, so the two checks together show that both files ran.
      env.Execute(env.Evaluate("typeof Date.create === 'function'", "snapshot check",
                               [&complete](v8::Local<v8::Value> value, const std::string&) {
                                 complete = complete && value->IsTrue();
                               }));
      if (!complete) return "";
      v8::HandleScope handle_scope(isolate);
      v8::Local<v8::Context> context = env.context_.Get(isolate);
      {
        v8::Context::Scope context_scope(context);
        v8::Local<v8::Value> script;
        if (!context->Global()->Get(context, NewString(isolate, "Script")).ToLocal(&script) ||
            !script->IsObject()) {
          return "";
        }
        // A pointer into this process means nothing in the next one.
        script.As<v8::Object>()->SetAlignedPointerInInternalField(0, nullptr);
      }
      // The default context is a bare one. The one with the libraries is added beside it, and its
      // index must be the one StartFromSnapshot later asks for.
      creator.SetDefaultContext(v8::Context::New(isolate));
      if (creator.AddContext(context) != StartupSnapshot::kLibrariesContext) return "";
      // CreateBlob does not accept persistent handles that are still open, so the environment
      // gives up its own before it is destroyed.
      env.global_.Reset();
      env.context_.Reset();
    }
    const v8::StartupData data =
        creator.CreateBlob(v8::SnapshotCreator::FunctionCodeHandling::kClear);
    if (data.data) blob.assign(data.data, static_cast<size_t>(data.raw_size));
    // The blob's memory belongs to the caller of CreateBlob, and it was copied into the string
    // just before.
    delete[] data.data;
  }
  return blob;
}

// Fills a fresh context step by step: first the Script object, then the native functions on it,
// then the two library files. The Script object must come first and from the template, since
// BindFunction would otherwise create a plain object without the internal field that
// StartFromSnapshot checks for.
void ScriptEnvironment::LoadLibraries() {
  Execute([this](v8::Local<v8::Context> context) {
    v8::Local<v8::ObjectTemplate> object_template = v8::ObjectTemplate::New(isolate_);
    object_template->SetInternalFieldCount(1);
    v8::Local<v8::Object> script;
    if (!object_template->NewInstance(context).ToLocal(&script)) return;
    script->SetAlignedPointerInInternalField(0, this);
    context->Global()->Set(context, NewString(isolate_, "Script"), script).Check();
  });

  Execute([this](v8::Local<v8::Context>) {
    BindFunction(Print, "Script.print");
    BindFunction(Info, "Script.info");
    BindFunction(SetTimeout, "Script.setTimeout");
    BindFunction(SetInterval, "Script.setInterval");
    BindFunction(ClearTimer, "Script.clearTimeout");
    BindFunction(ClearTimer, "Script.clearInterval");
  });

  RunFile("coffee-script.js", MessageCallback());

  Execute([this](v8::Local<v8::Context> context) {
    v8::Local<v8::Object> global = context->Global();
    v8::Local<v8::String> name = NewString(isolate_, kCoffeeScript);
    v8::Local<v8::Value> value;
    if (!global->Has(context, name).FromMaybe(false)) return;
    if (!global->Get(context, name).ToLocal(&value)) return;
    v8::Local<v8::Object> object;
    if (!value->ToObject(context).ToLocal(&object)) return;
    // The compiler moves from a global name to a private property. Scripts no longer see or
    // overwrite it, while CompileCoffeeScript and GetInfo still reach it through the same key.
    global->SetPrivate(context, HiddenKey(isolate_, kCoffeeScript), object).Check();
    global->Delete(context, name).Check();
  });

  RunFile("sugar-1.2.5.min.js", MessageCallback());
}

ScriptEnvironment::~ScriptEnvironment() {
  // The thread is joined before the isolate lock is taken. It may be waiting for that lock to run
  // a timer, and joining while holding it would never end.
  timer_thread_.request_stop();
  if (timer_thread_.joinable()) timer_thread_.join();
  {
    v8::Locker locker(isolate_);
    v8::Isolate::Scope isolate_scope(isolate_);
    global_.Reset();
    context_.Reset();
    // Attachments are destroyed while the isolate is alive and locked, so their destructors may
    // still release script handles.
    attachments_.clear();
    std::lock_guard<std::mutex> lock(timer_lock_);
    for (auto& entry : timers_) entry.second->Reset();
  }
  // Disposed in the body and not left to the members, because allocator_ must still exist while V8
  // frees its array buffers. What remains in timers_ holds empty handles by now and needs no
  // isolate.
  if (owns_isolate_) isolate_->Dispose();
  timers_.clear();
}

ScriptEnvironment::Attachment* ScriptEnvironment::GetAttachment(const void* key) const {
  auto it = attachments_.find(key);
  return it == attachments_.end() ? nullptr : it->second.get();
}

// An attachment already stored under the key is destroyed here. The environment owns what it is
// given, and GetAttachment only lends it out.
void ScriptEnvironment::SetAttachment(const void* key, std::unique_ptr<Attachment> attachment) {
  attachments_[key] = std::move(attachment);
}

ScriptEnvironment* ScriptEnvironment::FromIsolate(v8::Isolate* isolate) {
  return static_cast<ScriptEnvironment*>(isolate->GetData(kEnvironmentSlot));
}

void ScriptEnvironment::Execute(const ContextTask& task) {
  if (task) Enter(task, false);
}

// The one way into the isolate. Other threads wait at the locker, while the same thread may enter
// again from within a task, which depth_ counts. A dead environment drops the task, or with
// even_if_dead calls it with an empty context: such a task may reset handles but must not run
// script.
void ScriptEnvironment::Enter(const ContextTask& task, bool even_if_dead) {
  v8::Locker locker(isolate_);
  v8::Isolate::Scope isolate_scope(isolate_);
  v8::HandleScope handle_scope(isolate_);
  if (dead_) {
    if (even_if_dead) task(v8::Local<v8::Context>());
    return;
  }
  {
    v8::Local<v8::Context> context = context_.Get(isolate_);
    v8::Context::Scope context_scope(context);
    // The nesting depth drops again even when the task throws.
    ++depth_;
    struct DepthGuard {
      int& depth;
      ~DepthGuard() { --depth; }
    } depth_guard{depth_};
    task(context);
  }
  // Leaving the outermost call: a termination we asked for must not hit the
  // next script (it may have been requested just as this one finished).
  if (depth_ == 0 && terminated_by_us_.exchange(false)) {
    isolate_->CancelTerminateExecution();
    // Only after a stop for heap, and only once the termination is cancelled, since the check may
    // end with the context being given up. The flag is taken back here so that the next time limit
    // is not reported as a memory limit.
    if (heap_terminated_.exchange(false)) CheckHeapAfterLimit();
  }
}

// A script stopped at the heap limit may have left what it allocated
// reachable from the global object. Running more code would only hit the
// limit again, so such an environment stops running scripts for good and
// lets go of its context, which frees that memory.
void ScriptEnvironment::CheckHeapAfterLimit() {
  // Forces a full collection, so that the figure below counts what is still reachable and not
  // garbage from the stopped script.
  isolate_->LowMemoryNotification();
  v8::HeapStatistics statistics;
  isolate_->GetHeapStatistics(&statistics);
  // Staying at or below three quarters of the budget leaves room to work, and the environment
  // lives on.
  if (statistics.used_heap_size() <= kHeapLimit * 3 / 4) return;
  dead_ = true;
  global_.Reset();
  context_.Reset();
  // With both handles gone the context is garbage; this second collection gives its memory back
  // now, as no script will run here to trigger one.
  isolate_->LowMemoryNotification();
  Logger::Error("Script environment stopped: its heap stays near the limit");
}

namespace {
// Shared by all environments of the process. They are atomic because a limit may be set while
// another thread reads it; a call already running keeps the limit it was armed with.
std::atomic<std::int64_t> time_limit_ms{ScriptEnvironment::kTimeLimitMilliseconds};
std::atomic<std::int64_t> load_time_limit_ms{ScriptEnvironment::kLoadTimeLimitMilliseconds};
}  // namespace

void ScriptEnvironment::SetLoadTimeLimit(std::chrono::milliseconds limit) {
  load_time_limit_ms = limit.count();
}

std::chrono::milliseconds ScriptEnvironment::load_time_limit() {
  return std::chrono::milliseconds(load_time_limit_ms.load());
}

void ScriptEnvironment::SetTimeLimit(std::chrono::milliseconds limit) {
  time_limit_ms = limit.count();
}

std::chrono::milliseconds ScriptEnvironment::time_limit() {
  return std::chrono::milliseconds(time_limit_ms.load());
}

void ScriptEnvironment::TimedExecute(const ContextTask& task) { TimedExecute(task, time_limit()); }

// Nothing runs any more once the environment has been stopped for its strikes. Overruns in here
// count towards them, unlike those in LimitedExecute.
void ScriptEnvironment::TimedExecute(const ContextTask& task, std::chrono::milliseconds limit) {
  if (!task || stopped_) return;
  RunLimited(task, true, limit);
}

// True means only that the time limit was not hit: an empty task, a dead environment and a script
// that threw or ran out of heap give true as well. It does not look at stopped_ and adds no
// strikes.
bool ScriptEnvironment::LimitedExecute(const ContextTask& task) {
  return !task || RunLimited(task, false, time_limit());
}

bool ScriptEnvironment::RunLimited(const ContextTask& task, bool strikes,
                                   std::chrono::milliseconds limit) {
  bool timed_out = false;
  Execute([this, &task, &timed_out, strikes, limit](v8::Local<v8::Context> context) {
    ExecutionWatchdog& watchdog = ExecutionWatchdog::Instance();
    // Armed inside Execute, when the isolate lock is already held, so waiting for another thread's
    // script does not use up the limit.
    const uint64_t token = watchdog.Arm(
        limit,
        [this] {
          // Set before the termination is asked for, so that whoever sees the script end finds the
          // reason already in place.
          terminated_by_us_ = true;
          isolate_->TerminateExecution();
        });
    // Disarms on every way out of the task. The watchdog's callback uses this environment, so it
    // must not stay armed after the call.
    struct Disarm {
      uint64_t token;
      ~Disarm() { ExecutionWatchdog::Instance().Disarm(token); }
    } disarm{token};
    task(context);
    // A stop for heap sets terminated_by_us_ as well, so it has to be ruled out here or it would
    // count as a time limit.
    timed_out = terminated_by_us_ && !heap_terminated_;
    // Only the outermost call counts: a nested one shares its termination.
    if (strikes && depth_ == 1 && timed_out && ++time_limit_hits_ == kTimeLimitStrikes) {
      // Reached once, when the count equals the limit. Later timed calls return early, and the
      // timer thread drops the timers when it next looks at them.
      stopped_ = true;
      const std::string line =
          (name_.empty() ? std::string("A script") : "Card \"" + LogText(name_) + "\"") +
          " stopped: it ran past the time limit twice";
      Logger::Error(line);
      if (error_listener_) error_listener_(line);
    }
  });
  return !timed_out;
}

// Writes one line to the log and to the listener, for example: Error in card "Name" at file.js:12:
// TypeError: x is not a function. The place is left out when V8 has no message, and the line
// number when it is not above 0. A terminated script has no exception worth showing, so it gets
// the fixed text instead.
void ScriptEnvironment::ReportError(const v8::TryCatch& try_catch) {
  std::string message;
  std::string where;
  if (try_catch.HasTerminated() || terminated_by_us_ || try_catch.Exception().IsEmpty()) {
    message = TerminationMessage();
  } else {
    // Turning the exception into text can run script code that throws again; this inner block
    // holds that second exception back from the one being reported.
    v8::TryCatch conversion(isolate_);
    message = ToUtf8(isolate_, try_catch.Exception());
    v8::Local<v8::Message> details = try_catch.Message();
    v8::Local<v8::Context> context = isolate_->GetCurrentContext();
    if (!details.IsEmpty()) {
      where = ToUtf8(isolate_, details->GetScriptResourceName());
      const int line = details->GetLineNumber(context).FromMaybe(0);
      if (line > 0) where += ":" + std::to_string(line);
    }
  }
  std::string line = name_.empty() ? "Error" : "Error in card \"" + LogText(name_) + "\"";
  if (!where.empty()) line += " at " + where;
  line += ": " + message;
  ++error_count_;
  Logger::Error(line);
  if (error_listener_) error_listener_(line);
}

std::string ScriptEnvironment::TerminationMessage() {
  return heap_terminated_ ? kMemoryLimit : kExecutionLimit;
}

// Runs nothing itself. The returned task holds copies of the source, name and callback, so it may
// be run later, but it also holds this environment and must not outlive it.
ScriptEnvironment::ContextTask ScriptEnvironment::Evaluate(const std::string& source,
                                                           const std::string& name,
                                                           const ResultCallback& callback) {
  return EvaluateScript(source, name, callback, false);
}

ScriptEnvironment::ContextTask ScriptEnvironment::EvaluateReported(
    const std::string& source, const std::string& name, const ResultCallback& callback) {
  return EvaluateScript(source, name, callback, false, true);
}

// Compiles and runs the source, then calls the callback exactly once: with the value and an empty
// message on success, or with undefined and the error text on failure. With report set the error
// also goes to the listener with its place; without it only the bare message is logged. Both ways
// count it in error_count_.
ScriptEnvironment::ContextTask ScriptEnvironment::EvaluateScript(const std::string& source,
                                                                 const std::string& name,
                                                                 const ResultCallback& callback,
                                                                 bool use_code_cache,
                                                                 bool report) {
  return [this, source, name, callback, use_code_cache, report](v8::Local<v8::Context> context) {
    v8::HandleScope handle_scope(isolate_);
    v8::TryCatch try_catch(isolate_);
    // Must live until the compilation is over: the CachedData object made from it points into
    // these bytes and does not copy them.
    std::shared_ptr<const std::string> cached;
    if (use_code_cache) cached = LibraryCodeCache::Find(name, source);
    v8::ScriptCompiler::Source code(
        NewString(isolate_, source), v8::ScriptOrigin(isolate_, NewString(isolate_, name)),
        cached ? new v8::ScriptCompiler::CachedData(
                     reinterpret_cast<const uint8_t*>(cached->data()),
                     static_cast<int>(cached->size()))
               : nullptr);
    v8::Local<v8::Script> script;
    v8::Local<v8::Value> result;
    if (v8::ScriptCompiler::Compile(context, &code,
                                    cached ? v8::ScriptCompiler::kConsumeCodeCache
                                           : v8::ScriptCompiler::kNoCompileOptions)
            .ToLocal(&script) &&
        script->Run(context).ToLocal(&result)) {
      // Made after the run, the cache also holds the functions it compiled.
      if (use_code_cache && (!cached || code.GetCachedData()->rejected)) {
        // Stored on the first run, and again when V8 rejected the cached bytes, which it does when
        // they do not fit its version or flags. Rejection is harmless, as the source is then
        // compiled as usual.
        LibraryCodeCache::Store(name, source, script->GetUnboundScript());
      }
      // The value is a local handle that dies with the scope above, so a callback that wants to
      // keep it needs a persistent handle.
      if (callback) callback(result, std::string());
      return;
    }
    std::string message;
    if (try_catch.HasTerminated() || terminated_by_us_ || try_catch.Exception().IsEmpty()) {
      message = TerminationMessage();
    } else {
      v8::TryCatch conversion(isolate_);
      message = ToUtf8(isolate_, try_catch.Exception());
    }
    if (report) {
      ReportError(try_catch);
    } else {
      Logger::Error(message);
      ++error_count_;
    }
    if (callback) callback(v8::Undefined(isolate_), message);
  };
}

// Builds a task that calls the context's own JSON.parse. Text that does not parse gives undefined
// with an empty message, so the callback cannot learn the reason.
ScriptEnvironment::ContextTask ScriptEnvironment::ParseJSON(const std::string& text,
                                                            const ResultCallback& callback) {
  return [this, text, callback](v8::Local<v8::Context> context) {
    v8::HandleScope handle_scope(isolate_);
    v8::Local<v8::Object> global = context->Global();
    v8::Local<v8::Value> json;
    // Without a JSON object the task ends here and the callback is not called at all.
    if (!global->Get(context, NewString(isolate_, "JSON")).ToLocal(&json) || !json->IsObject()) {
      return;
    }
    v8::TryCatch try_catch(isolate_);
    v8::Local<v8::Value> parse;
    v8::Local<v8::Value> result = v8::Undefined(isolate_);
    if (json.As<v8::Object>()->Get(context, NewString(isolate_, "parse")).ToLocal(&parse) &&
        parse->IsFunction()) {
      v8::Local<v8::Value> argument = NewString(isolate_, text);
      v8::Local<v8::Value> parsed;
      if (parse.As<v8::Function>()->Call(context, global, 1, &argument).ToLocal(&parsed)) {
        result = parsed;
      }
    }
    if (callback) callback(result, std::string());
  };
}

// Runs a file from the library directory at once and with the code cache. A missing file is told
// to the callback only; nothing is logged. The full path serves as script name and as cache key.
void ScriptEnvironment::RunFile(const std::string& file_name, const MessageCallback& callback) {
  const std::string path = (std::filesystem::path(library_dir_) / file_name).string();
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    if (callback) callback("Error: " + path + " No such file.");
    return;
  }
  std::ifstream file(path, std::ios::binary);
  const std::string source((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
  // Capturing by reference is enough, because Execute runs the task before this method returns.
  const ResultCallback forward = [&callback](v8::Local<v8::Value>, const std::string& message) {
    if (callback) callback(message);
  };
  Execute(EvaluateScript(source, path, forward, true));
}

// Returns the source unchanged when the compiler is not loaded, the source does not compile, or
// the environment is dead, so the caller cannot tell these from a success.
std::string ScriptEnvironment::CompileCoffeeScript(const std::string& source) {
  std::string result = source;
  Execute([this, &result](v8::Local<v8::Context> context) {
    v8::Local<v8::Object> global = context->Global();
    v8::Local<v8::Value> hidden;
    if (!global->GetPrivate(context, HiddenKey(isolate_, kCoffeeScript)).ToLocal(&hidden) ||
        !hidden->IsObject()) {
      return;
    }
    v8::TryCatch try_catch(isolate_);
    v8::Local<v8::Value> compile;
    if (!hidden.As<v8::Object>()->Get(context, NewString(isolate_, "compile")).ToLocal(&compile) ||
        !compile->IsFunction()) {
      return;
    }
    v8::Local<v8::Object> options = v8::Object::New(isolate_);
    // Without this option the compiler wraps its output in a function, and names defined at the
    // top level would not reach the global object.
    options->Set(context, NewString(isolate_, "bare"), v8::True(isolate_)).Check();
    v8::Local<v8::Value> argv[] = {NewString(isolate_, result), options};
    v8::Local<v8::Value> compiled;
    if (compile.As<v8::Function>()->Call(context, global, 2, argv).ToLocal(&compiled) &&
        compiled->IsString()) {
      result = ToUtf8(isolate_, compiled);
    }
  });
  return result;
}

// The CoffeeScript line appears only when the hidden compiler is present. CreateSnapshot searches
// the text for that line, so its wording must not change on its own.
std::string ScriptEnvironment::GetInfo() {
  std::string info = std::string("V8 Javascript Engine ") + v8::V8::GetVersion() + "\n";
  Execute([this, &info](v8::Local<v8::Context> context) {
    v8::TryCatch try_catch(isolate_);
    v8::Local<v8::Value> hidden;
    if (!context->Global()->GetPrivate(context, HiddenKey(isolate_, kCoffeeScript)).ToLocal(&hidden) ||
        !hidden->IsObject()) {
      return;
    }
    v8::Local<v8::Object> coffee = hidden.As<v8::Object>();
    v8::Local<v8::String> key = NewString(isolate_, "VERSION");
    v8::Local<v8::Value> version;
    if (coffee->Has(context, key).FromMaybe(false) && coffee->Get(context, key).ToLocal(&version)) {
      info += "CoffeeScript " + ToUtf8(isolate_, version) + "\n";
    }
  });
  return info + "Sugar Library v1.2.5";
}

namespace {

// The object that holds the last segment of a dotted name, below the global
// object of the current context; missing or non-object parents become plain
// objects.
bool ResolveName(v8::Isolate* isolate, const std::string& name, v8::Local<v8::Object>* parent,
                 v8::Local<v8::String>* key) {
  v8::Local<v8::Context> context = isolate->GetCurrentContext();
  v8::Local<v8::Object> object = context->Global();
  std::string::size_type start = 0;
  for (;;) {
    // For "Script.print" the dot is at 6, so the first round takes "Script" and goes into that
    // object. The second starts at 7, finds no dot and returns "print" as the key, with the Script
    // object as its parent.
    const std::string::size_type dot = name.find('.', start);
    const v8::Local<v8::String> segment = NewString(isolate, name.substr(start, dot - start));
    if (dot == std::string::npos) {
      *parent = object;
      *key = segment;
      return true;
    }
    v8::Local<v8::Value> child;
    // Reading a property may run a getter that throws; the binding is then given up and the caller
    // binds nothing.
    if (!object->Get(context, segment).ToLocal(&child)) return false;
    if (!child->IsObject()) {
      child = v8::Object::New(isolate);
      if (!object->Set(context, segment, child).FromMaybe(false)) return false;
    }
    object = child.As<v8::Object>();
    start = dot + 1;
  }
}

}  // namespace

// An empty template means no signature: the function may then be called on any receiver. Like the
// other Bind methods it uses the current context, so it belongs inside a task.
void ScriptEnvironment::BindFunction(v8::FunctionCallback function, const std::string& name) {
  BindFunction(function, name, v8::Local<v8::FunctionTemplate>());
}

void ScriptEnvironment::BindFunction(v8::FunctionCallback function, const std::string& name,
                                     v8::Local<v8::FunctionTemplate> receiver) {
  v8::HandleScope handle_scope(isolate_);
  v8::Local<v8::Context> context = isolate_->GetCurrentContext();
  v8::Local<v8::Object> parent;
  v8::Local<v8::String> key;
  if (!ResolveName(isolate_, name, &parent, &key)) return;
  // With a receiver given, V8 itself throws a TypeError when the function is called on an object
  // not made from that template, so the callback can rely on the kind of object it gets.
  const v8::Local<v8::Signature> signature =
      receiver.IsEmpty() ? v8::Local<v8::Signature>() : v8::Signature::New(isolate_, receiver);
  v8::Local<v8::Function> instance;
  if (!v8::FunctionTemplate::New(isolate_, function, v8::Local<v8::Value>(), signature)
           ->GetFunction(context)
           .ToLocal(&instance)) {
    return;
  }
  // Only the last segment becomes the name, so Script.print shows up as print in stack traces.
  instance->SetName(key);
  parent->Set(context, key, instance).Check();
}

// Makes a getter and setter pair on the parent object, both tied to the receiver template. A null
// callback leaves that half empty: without a setter the property can only be read.
void ScriptEnvironment::BindAccessor(v8::FunctionCallback getter, v8::FunctionCallback setter,
                                     const std::string& name,
                                     v8::Local<v8::FunctionTemplate> receiver) {
  v8::HandleScope handle_scope(isolate_);
  v8::Local<v8::Context> context = isolate_->GetCurrentContext();
  v8::Local<v8::Object> parent;
  v8::Local<v8::String> key;
  if (!ResolveName(isolate_, name, &parent, &key)) return;
  const v8::Local<v8::Signature> signature = v8::Signature::New(isolate_, receiver);
  auto make = [&](v8::FunctionCallback callback) {
    if (!callback) return v8::Local<v8::Function>();
    return v8::FunctionTemplate::New(isolate_, callback, v8::Local<v8::Value>(), signature)
        ->GetFunction(context)
        .FromMaybe(v8::Local<v8::Function>());
  };
  parent->SetAccessorProperty(key, make(getter), make(setter));
}

// This variant takes V8's accessor callbacks and checks no receiver. To scripts the property looks
// like an ordinary value and not like a getter and setter pair.
void ScriptEnvironment::BindAccessor(v8::AccessorNameGetterCallback getter,
                                     v8::AccessorNameSetterCallback setter,
                                     const std::string& name) {
  v8::HandleScope handle_scope(isolate_);
  v8::Local<v8::Object> parent;
  v8::Local<v8::String> key;
  if (!ResolveName(isolate_, name, &parent, &key)) return;
  parent->SetAccessor(isolate_->GetCurrentContext(), key, getter, setter).Check();
}

void ScriptEnvironment::BindValue(v8::Local<v8::Value> value, const std::string& name,
                                  v8::PropertyAttribute attributes) {
  v8::HandleScope handle_scope(isolate_);
  v8::Local<v8::Context> context = isolate_->GetCurrentContext();
  v8::Local<v8::Object> parent;
  v8::Local<v8::String> key;
  if (!ResolveName(isolate_, name, &parent, &key)) return;
  // A plain value is assigned as a script would do it. Attributes such as read-only can only be
  // given by defining the property, which also replaces an existing one if that may be changed.
  if (attributes == v8::None) {
    parent->Set(context, key, value).Check();
  } else {
    parent->DefineOwnProperty(context, key, value, attributes).Check();
  }
}

void ScriptEnvironment::BindInteger(int32_t value, const std::string& name) {
  v8::HandleScope handle_scope(isolate_);
  BindValue(v8::Integer::New(isolate_, value), name);
}

// Takes the timer lock only, so it answers at once even while a script is running.
size_t ScriptEnvironment::PendingTimerCount() {
  std::lock_guard<std::mutex> lock(timer_lock_);
  return timers_.size();
}

// Script functions. Each finds its environment through the isolate rather
// than trusting the receiver: `Script.print.call({})` or a detached
// `var print = Script.print` must not read a foreign internal field.

void ScriptEnvironment::Print(const v8::FunctionCallbackInfo<v8::Value>& info) {
  v8::Isolate* isolate = info.GetIsolate();
  // A call without arguments prints "undefined", just as one with an undefined value does.
  v8::Local<v8::Value> value = info.Length() > 0 ? info[0] : v8::Undefined(isolate).As<v8::Value>();
  v8::Local<v8::String> string;
  if (!value->ToString(isolate->GetCurrentContext()).ToLocal(&string)) return;  // it threw
  v8::String::Utf8Value text(isolate, string);
  const std::string line = Utf8ToAnsi(std::string(*text, text.length())) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void ScriptEnvironment::Info(const v8::FunctionCallbackInfo<v8::Value>& info) {
  ScriptEnvironment* self = FromIsolate(info.GetIsolate());
  info.GetReturnValue().Set(NewString(info.GetIsolate(), self->GetInfo()));
}

void ScriptEnvironment::SetTimeout(const v8::FunctionCallbackInfo<v8::Value>& info) {
  SetTimer(info, false);
}

void ScriptEnvironment::SetInterval(const v8::FunctionCallbackInfo<v8::Value>& info) {
  SetTimer(info, true);
}

// Puts the function, its extra arguments and the delay into the table and returns the id. With
// fewer than two arguments or something that is not a function, the script gets undefined and no
// timer.
void ScriptEnvironment::SetTimer(const v8::FunctionCallbackInfo<v8::Value>& info, bool repeat) {
  if (info.Length() < 2 || !info[0]->IsFunction()) return;
  v8::Isolate* isolate = info.GetIsolate();
  ScriptEnvironment* self = FromIsolate(isolate);
  int32_t delay = 0;
  // The conversion may run the script's valueOf; if that throws, the exception goes on to the
  // script and nothing has been stored yet.
  if (!info[1]->Int32Value(isolate->GetCurrentContext()).To(&delay)) return;

  auto timer = std::make_shared<TimerEvent>();
  timer->callback.Reset(isolate, info[0].As<v8::Function>());
  for (int i = 2; i < info.Length(); ++i) timer->args.emplace_back(isolate, info[i]);
  timer->delay = delay;
  timer->repeat = repeat;
  // Counting from now makes the first call come one full delay after the script asked for it.
  timer->last_run = NowMilliseconds();

  int32_t id;
  {
    std::lock_guard<std::mutex> lock(self->timer_lock_);
    // Ids are not reused, so an old id held by a script never clears a newer timer. The second
    // test stops before the counter would overflow.
    if (self->timers_.size() >= kMaxTimers || self->next_timer_id_ == INT32_MAX) {
      timer->Reset();
      return;
    }
    id = self->next_timer_id_++;
    self->timers_.emplace(id, timer);
    // Makes the timer thread work out its sleep again, as the new timer may be due before the one
    // it is waiting for.
    self->timers_changed_ = true;
  }
  // Called after the lock is released, so that the woken thread does not run straight into it.
  self->timer_wake_.notify_all();
  info.GetReturnValue().Set(id);
}

// Serves both clearTimeout and clearInterval, since all timers share one table. Unknown ids are
// ignored. Taking the entry out also stops a timer already collected as due, because RunDueTimers
// looks it up again before the call.
void ScriptEnvironment::ClearTimer(const v8::FunctionCallbackInfo<v8::Value>& info) {
  if (info.Length() < 1) return;
  v8::Isolate* isolate = info.GetIsolate();
  ScriptEnvironment* self = FromIsolate(isolate);
  int32_t id = 0;
  if (!info[0]->Int32Value(isolate->GetCurrentContext()).To(&id)) return;
  std::shared_ptr<TimerEvent> timer;
  {
    std::lock_guard<std::mutex> lock(self->timer_lock_);
    auto it = self->timers_.find(id);
    if (it == self->timers_.end()) return;
    timer = it->second;
    self->timers_.erase(it);
  }
  timer->Reset();  // we hold the isolate lock here
}

// The heap budget is checked after every full collection, when the heap
// holds live objects only. V8's own limit lies far above it so that a single
// large allocation made below the budget does not end the process.
void ScriptEnvironment::AfterGarbageCollection(v8::Isolate* isolate, v8::GCType,
                                               v8::GCCallbackFlags, void* data) {
  auto* self = static_cast<ScriptEnvironment*>(data);
  if (self->depth_ == 0) return;  // no script of ours is running
  v8::HeapStatistics statistics;
  isolate->GetHeapStatistics(&statistics);
  // Above the budget the script is only asked to stop; the memory comes back after it has unwound.
  if (statistics.used_heap_size() > kHeapLimit) self->StopForHeap();
}

// V8 cannot go on after one of these: say which card it was in, then abort
// so the crash report adds the backtrace.
void ScriptEnvironment::OnFatalError(const char* location, const char* message) {
  v8::Isolate* isolate = v8::Isolate::TryGetCurrent();
  // V8 may fail with no isolate entered, and then there is no card to name.
  const ScriptEnvironment* environment = isolate ? FromIsolate(isolate) : nullptr;
  const std::string where = location ? location : "";
  const std::string what = message ? message : "";
  if (environment && !environment->name_.empty()) {
    Logger::Error("V8 fatal error in card \"%s\": %s: %s", LogText(environment->name_), where,
                  what);
  } else {
    Logger::Error("V8 fatal error: %s: %s", where, what);
  }
  std::abort();
}

// V8 calls this when its own limit is close and takes the result as the new limit; returning the
// current one means no more room. On the first call the current limit equals the initial one, so a
// whole kHeapLimit is added.
size_t ScriptEnvironment::NearHeapLimit(void* data, size_t current_limit, size_t initial_limit) {
  auto* self = static_cast<ScriptEnvironment*>(data);
  self->StopForHeap();
  // Room for the script to unwind; without it V8 ends the process. A
  // built-in that keeps allocating without checking for termination cannot
  // be stopped at all: past the cap V8 ends the process.
  if (current_limit >= initial_limit + kHeapSlackCap) return current_limit;
  return current_limit + kHeapLimit;
}

void ScriptEnvironment::StopForHeap() {
  // Logged once in the environment's life: this flag is not cleared again, while the two below are
  // taken back by Enter after each stop.
  if (!heap_limit_reached_.exchange(true)) {
    Logger::Error("Script stopped: heap budget of %d MB exceeded", kHeapLimit >> 20);
  }
  heap_terminated_ = true;
  terminated_by_us_ = true;
  isolate_->TerminateExecution();
}

// Asleep between timers: an idle card costs no wake-ups at all.
void ScriptEnvironment::RunTimerThread(std::stop_token stop) {
  while (!stop.stop_requested()) {
    RunDueTimers(stop);
    // A timer added between the sweep and this lock is not missed: timers_changed_ is already set
    // then, and the waits below return at once.
    std::unique_lock<std::mutex> lock(timer_lock_);
    const auto changed = [this] { return timers_changed_; };
    if (timers_.empty()) {
      // The stop token ends this wait too, so the destructor does not depend on a timer coming up.
      timer_wake_.wait(lock, stop, changed);
    } else {
      int64_t next = INT64_MAX;
      for (const auto& [id, timer] : timers_) {
        next = std::min(next, timer->last_run + timer->delay);
      }
      // For a timer last run at 1000 with a delay of 50, next is 1050; at 1030 the thread sleeps
      // 20 ms. One that is overdue gives 0 and goes straight to the next sweep.
      const int64_t wait = std::max<int64_t>(0, next - NowMilliseconds());
      timer_wake_.wait_for(lock, stop, std::chrono::milliseconds(wait), changed);
    }
    timers_changed_ = false;
  }
}

// The due timers are collected under timer_lock and called after releasing
// it: their functions (and scripts on other threads) may set and clear
// timers meanwhile. timer_lock is never held while waiting for the isolate.
void ScriptEnvironment::RunDueTimers(const std::stop_token& stop) {
  // No script will run here any more, so the whole table is emptied at once and the thread then
  // sleeps without a time limit.
  if (dead_ || stopped_) {
    TimerTable dropped;
    {
      std::lock_guard<std::mutex> lock(timer_lock_);
      dropped.swap(timers_);
    }
    if (dropped.empty()) return;
    // The handles need the isolate lock, which is taken only now that the timer lock is free.
    // SetTimer takes them the other way round, isolate first, and holding both in opposite orders
    // could block both threads for good.
    Enter([&dropped](v8::Local<v8::Context>) {
      for (auto& entry : dropped) entry.second->Reset();
    }, true);
    return;
  }
  std::vector<std::pair<int32_t, std::shared_ptr<TimerEvent>>> due;
  {
    std::lock_guard<std::mutex> lock(timer_lock_);
    if (timers_.empty()) return;
    const int64_t now = NowMilliseconds();
    for (const auto& entry : timers_) {
      // The shared pointer is copied along with the id, so the event stays alive even if a script
      // clears it during the sweep.
      if (now - entry.second->last_run >= entry.second->delay) due.push_back(entry);
    }
  }

  for (const auto& [id, timer] : due) {
    if (stop.stop_requested()) return;
    // Each timer is a call of its own: it gets the full time limit, and other threads may enter
    // the isolate between two of them.
    TimedExecute([this, id = id, &timer = timer](v8::Local<v8::Context> context) {
      {
        std::lock_guard<std::mutex> lock(timer_lock_);
        auto it = timers_.find(id);
        // Also covers a timer cleared by an earlier function in this same sweep.
        if (it == timers_.end() || it->second != timer) return;  // cleared meanwhile
      }
      if (timer->callback.IsEmpty()) return;
      v8::HandleScope handle_scope(isolate_);
      v8::TryCatch try_catch(isolate_);
      v8::Local<v8::Function> callback = timer->callback.Get(isolate_);
      std::vector<v8::Local<v8::Value>> argv;
      // Fresh local handles for this call; the stored arguments stay for the next round of a
      // repeating timer.
      for (const auto& arg : timer->args) argv.push_back(arg.Get(isolate_));
      v8::Local<v8::Value> ignored;
      if (!callback->Call(context, context->Global(), static_cast<int>(argv.size()), argv.data())
               .ToLocal(&ignored)) {
        ReportError(try_catch);
      }
    });
    std::lock_guard<std::mutex> lock(timer_lock_);
    if (timer->repeat) {
      // Counted from the end of the call, so missed rounds are not made up: with a delay of 100, a
      // function that starts at 100 and takes 30 runs again at 230.
      timer->last_run = NowMilliseconds();
    } else {
      // Marks a one-shot timer as done, since the loop below keeps timers whose delay is above 0.
      timer->delay = 0;
    }
  }

  // Only timers of this sweep finish here: one made with a delay of 0 by a
  // timer function just now has not fired yet.
  std::vector<std::shared_ptr<TimerEvent>> finished;
  {
    std::lock_guard<std::mutex> lock(timer_lock_);
    for (const auto& [id, timer] : due) {
      auto it = timers_.find(id);
      // A timer cleared meanwhile is skipped too, as ClearTimer has already taken it out and
      // released its handles.
      if (it == timers_.end() || it->second != timer || timer->delay > 0) continue;
      finished.push_back(timer);
      timers_.erase(it);
    }
  }
  if (finished.empty()) return;
  // Entered even if one of these timers has just made the environment dead, because the handles
  // must be released under the isolate lock in that case as well.
  Enter([&finished](v8::Local<v8::Context>) {
    for (auto& timer : finished) timer->Reset();
  }, true);
}
