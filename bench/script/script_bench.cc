// Costs of the script environment: construction from the start-up snapshot,
// by loading both libraries, and of a bare isolate with a context; memory
// per environment both ways; one time-limited call, and how late timers fire.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "client/script/script_environment.h"
#include "client/script/startup_snapshot.h"

namespace {

const std::string kLibraryDir = std::string(QLN_RUN_DIR) + "/resources/js";

// The second field of statm counts resident pages, so 2560 pages of 4096 bytes give 10 MiB. If the
// file cannot be read, the result is 0.
size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Runs the source to its end before returning; the default-constructed callback means the script's
// result is not wanted.
void Evaluate(ScriptEnvironment& env, const std::string& source) {
  env.Execute(env.Evaluate(source, "bench", ScriptEnvironment::ResultCallback()));
}

// The same libraries with one byte more, so the snapshot does not hold
// them and each environment loads them, as without a snapshot.
const std::string& LoadingLibraryDir() {
  // The static local makes the copy once per process, so every benchmark that loads the libraries
  // shares one folder. mkdtemp writes the final name into its argument, which is why that is a
  // local array and not a literal.
  static const std::string dir = [] {
    char name[] = "/tmp/qln_bench_js_XXXXXX";
    const std::string path = mkdtemp(name);
    for (const char* file : {"coffee-script.js", "sugar-1.2.5.min.js"}) {
      std::ifstream in(kLibraryDir + "/" + file, std::ios::binary);
      std::ofstream out(path + "/" + file, std::ios::binary);
      out << in.rdbuf();
    }
    // A trailing newline changes the bytes but not what the script does. The copying streams close
    // at the end of each pass, so this lands after the whole text.
    std::ofstream(path + "/sugar-1.2.5.min.js", std::ios::app) << "\n";
    return path;
  }();
  return dir;
}

void Construct(benchmark::State& state, const std::string& library_dir) {
  for (auto _ : state) {
    auto env = std::make_unique<ScriptEnvironment>(library_dir);
    state.PauseTiming();
    // Destroyed explicitly while the clock is stopped; left to the end of the scope, the
    // destructor would run after ResumeTiming and count as construction.
    env.reset();
    state.ResumeTiming();
  }
}

void BM_ConstructFromSnapshot(benchmark::State& state) { Construct(state, kLibraryDir); }
BENCHMARK(BM_ConstructFromSnapshot)->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->ReportAggregatesOnly();

void BM_ConstructLoadingLibraries(benchmark::State& state) { Construct(state, LoadingLibraryDir()); }
BENCHMARK(BM_ConstructLoadingLibraries)->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->ReportAggregatesOnly();

// The floor: an isolate and an empty context, nothing run in it.
void BM_ConstructBareIsolateAndContext(benchmark::State& state) {
  { ScriptEnvironment warm_up(kLibraryDir); }  // V8 initialised, snapshot chosen
  const StartupSnapshot::Use use =
      StartupSnapshot::For(kLibraryDir, ScriptEnvironment::SnapshotReferenceCount());
  // Declared outside the loop because each isolate gets only a raw pointer to it and must be
  // disposed of before it goes.
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator(
      v8::ArrayBuffer::Allocator::NewDefaultAllocator());
  for (auto _ : state) {
    v8::Isolate::CreateParams params;
    params.array_buffer_allocator = allocator.get();
    params.snapshot_blob = const_cast<v8::StartupData*>(use.blob);
    // A snapshot refers to native functions by their index in this table, so it has to match the
    // table the snapshot was made with.
    params.external_references = ScriptEnvironment::ExternalReferences();
    v8::Isolate* isolate = v8::Isolate::New(params);
    {
      // The inner block leaves the handle scope, the isolate and the lock, in that order, before
      // Dispose, which must not be called on an entered isolate.
      v8::Locker locker(isolate);
      v8::Isolate::Scope isolate_scope(isolate);
      v8::HandleScope handle_scope(isolate);
      benchmark::DoNotOptimize(v8::Context::New(isolate));
    }
    state.PauseTiming();
    isolate->Dispose();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConstructBareIsolateAndContext)->Unit(benchmark::kMillisecond)->Repetitions(5)
    ->ReportAggregatesOnly();

void BM_Destroy(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto env = std::make_unique<ScriptEnvironment>(kLibraryDir);
    state.ResumeTiming();
    env.reset();
  }
}
BENCHMARK(BM_Destroy)->Unit(benchmark::kMillisecond);

void ResidentMemoryPerEnvironment(benchmark::State& state, const std::string& library_dir) {
  for (auto _ : state) {
    { ScriptEnvironment warm_up(library_dir); }
    // Read after one environment has come and gone, so that one-time costs of the process are in
    // the baseline and not charged to the ten below.
    const size_t before = ResidentBytes();
    std::vector<std::unique_ptr<ScriptEnvironment>> envs;
    for (int i = 0; i < 10; ++i) envs.push_back(std::make_unique<ScriptEnvironment>(library_dir));
    // All ten are still alive here, so none reuses another's memory. Growth of 50 MiB reports as 5
    // per environment.
    state.counters["MB_per_env"] = (ResidentBytes() - before) / 10.0 / (1 << 20);
  }
}

void BM_ResidentMemoryFromSnapshot(benchmark::State& state) {
  ResidentMemoryPerEnvironment(state, kLibraryDir);
}
// One iteration only: a second would start with pages freed by the first, and would overwrite the
// counter.
BENCHMARK(BM_ResidentMemoryFromSnapshot)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ResidentMemoryLoadingLibraries(benchmark::State& state) {
  ResidentMemoryPerEnvironment(state, LoadingLibraryDir());
}
BENCHMARK(BM_ResidentMemoryLoadingLibraries)->Iterations(1)->Unit(benchmark::kMillisecond);

// One call of an empty script function through each gate, and through a
// fresh worker thread per call (the other way to bound a call's time).
struct EmptyCall {
  ScriptEnvironment env{kLibraryDir};
  // A Global, since a Local would end with the handle scope of the call that made it.
  v8::Global<v8::Function> function;
  EmptyCall() {
    Evaluate(env, "function empty() {}");
    env.Execute([this](v8::Local<v8::Context> context) {
      v8::Local<v8::Value> value =
          context->Global()
              ->Get(context, v8::String::NewFromUtf8Literal(env.isolate(), "empty"))
              .ToLocalChecked();
      function.Reset(env.isolate(), value.As<v8::Function>());
    });
  }
  // The handle is released inside Execute, while the isolate is alive and held; the member's own
  // destructor then finds it empty.
  ~EmptyCall() {
    env.Execute([this](v8::Local<v8::Context>) { function.Reset(); });
  }
  // The task captures this, so it must not outlive the EmptyCall. Callers build it once, outside
  // the timed loop.
  ScriptEnvironment::ContextTask Task() {
    return [this](v8::Local<v8::Context> context) {
      v8::Local<v8::Value> result;
      benchmark::DoNotOptimize(
          function.Get(env.isolate())->Call(context, context->Global(), 0, nullptr).ToLocal(&result));
    };
  }
};

void BM_ExecuteEmptyFunction(benchmark::State& state) {
  EmptyCall call;
  const auto task = call.Task();
  for (auto _ : state) call.env.Execute(task);
}
BENCHMARK(BM_ExecuteEmptyFunction)->Unit(benchmark::kMicrosecond);

// Differs from BM_ExecuteEmptyFunction only in the gate, so the difference between the two is the
// price of the time limit.
void BM_TimedExecuteEmptyFunction(benchmark::State& state) {
  EmptyCall call;
  const auto task = call.Task();
  for (auto _ : state) call.env.TimedExecute(task);
}
BENCHMARK(BM_TimedExecuteEmptyFunction)->Unit(benchmark::kMicrosecond);

void BM_WorkerThreadEmptyFunction(benchmark::State& state) {
  EmptyCall call;
  const auto task = call.Task();
  for (auto _ : state) {
    std::thread worker([&] { call.env.Execute(task); });
    // Joining in each pass keeps the calls one at a time and the captured references valid, and
    // puts thread start and end in the measured time.
    worker.join();
  }
}
BENCHMARK(BM_WorkerThreadEmptyFunction)->Unit(benchmark::kMicrosecond);

// Delay asked vs. delay seen, on a clock read by the timer function itself.
void Now(const v8::FunctionCallbackInfo<v8::Value>& info) {
  using namespace std::chrono;
  // Milliseconds with a fraction: 1234567 microseconds become 1234.567, where a cast to whole
  // milliseconds would lose the part that matters here.
  info.GetReturnValue().Set(
      static_cast<double>(
          duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count()) /
      1000.0);
}

void BM_TimerDelay(benchmark::State& state) {
  ScriptEnvironment env(kLibraryDir);
  env.Execute([&](v8::Local<v8::Context>) { env.BindFunction(Now, "Bench.now"); });
  const std::string delay = std::to_string(state.range(0));
  double late_total = 0;
  for (auto _ : state) {
    // Top-level var makes both names properties of the global object, where the loop below finds
    // seen, and may be declared again in each iteration. The -1 marks a timer that has not fired.
    Evaluate(env, "var seen = -1; var asked = Bench.now();"
                  "Script.setTimeout(function() { seen = Bench.now() - asked; }, " + delay + ");");
    double seen = -1;
    while (seen < 0) {
      // The pause leaves the environment free for the timer. Polling does not blur the result, as
      // the timer function itself computes the delay.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      env.Execute([&](v8::Local<v8::Context> context) {
        seen = context->Global()
                   ->Get(context, v8::String::NewFromUtf8Literal(env.isolate(), "seen"))
                   .ToLocalChecked()
                   ->NumberValue(context)
                   .FromMaybe(0);
      });
    }
    // Manual time is in seconds: for a delay of 10, a seen of 10.4 is recorded as 0.0104 and adds
    // 0.4 to the lateness.
    state.SetIterationTime(seen / 1000.0);
    late_total += seen - state.range(0);
  }
  state.counters["late_ms"] = late_total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TimerDelay)->Arg(10)->Arg(100)->UseManualTime()->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
