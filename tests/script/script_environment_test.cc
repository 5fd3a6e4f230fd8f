/*
 * Drives ScriptEnvironment mostly through JavaScript text: Eval runs a string in the environment's
 * V8 context and returns the result, or "error: " and the message, so values and failures are both
 * compared as strings. Timers fire without a further call from the test, so the tests poll script
 * variables or the pending timer count instead of relying on exact timing. Later tests put endless
 * loops, long waits and runaway allocations against the time and memory limits, and check that the
 * environment, or at least its neighbours, can still be used. Environments share the process-wide
 * time limit but keep their own globals, timers and memory budgets.
 */
#include "client/script/script_environment.h"
#include "client/script/execution_watchdog.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "network/crash_report.h"
#include "network/logger.h"
#include "tests/script/script_test_support.h"

using script_test::Eval;
using script_test::LibraryDir;
using script_test::ScratchDir;
using script_test::WaitFor;

namespace {

// The member order matters: dir_ changes the working directory before env_ is built, and env_ is
// destroyed before dir_ restores the old directory and removes the scratch one. LibraryDir() is
// evaluated after that change, so the paths it takes from environment variables need to be
// absolute.
class ScriptEnvironmentTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  ScriptEnvironment env_{LibraryDir()};

  // Compares with the text "true", so the condition must give a real boolean: a truthy value such
  // as 1 would poll until WaitFor gives up after 20 seconds. A condition that throws yields an
  // "error: " text and counts as not yet true.
  bool WaitForTrue(const std::string& condition) {
    return WaitFor([&] { return Eval(env_, condition) == "true"; });
  }
};

// A fatal error of the engine (here a broken API contract) cannot be
// recovered from: one line names the card, then the crash report follows.
TEST(FatalEngineErrorDeathTest, IsLoggedWithTheCardsNameAndReportedAsACrash) {
  // The threadsafe style starts the test binary afresh for the child instead of going on from a
  // plain fork, which would carry over just the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // V8 runs threads
  ScratchDir dir;
  // The statement runs in the child process, so its logger setting and signal handlers do not
  // reach the other tests. The pattern is matched against the child's stderr, and the exit must
  // still be by SIGABRT: the crash report has to let the signal end the process after writing its
  // line.
  EXPECT_EXIT(
      {
        Logger::UseStandardError();
        InstallCrashReport();
        ScriptEnvironment env(LibraryDir(), "crashy");
        env.Execute([](v8::Local<v8::Context>) { v8::MaybeLocal<v8::Value>().ToLocalChecked(); });
      },
      testing::KilledBySignal(SIGABRT),
      "ERROR: V8 fatal error in card \"crashy\": v8::ToLocalChecked: Empty MaybeLocal\\.\n"
      "ERROR: Fatal signal 6\n");
}

// Timeouts and intervals draw ids from one counter. The long delays keep the timers pending, so
// they can be counted at the end.
TEST_F(ScriptEnvironmentTest, TimerIdsStartAtZeroAndBadArgumentsCreateNothing) {
  EXPECT_EQ(Eval(env_, "Script.setTimeout(function(){}, 100000)"), "0");
  EXPECT_EQ(Eval(env_, "Script.setInterval(function(){}, 100000)"), "1");
  EXPECT_EQ(Eval(env_, "Script.setTimeout(function(){}, 100000)"), "2");
  // In turn: no delay, a string in place of a function, no arguments at all, and a number in place
  // of a function.
  for (const char* bad : {"Script.setTimeout(function(){})", "Script.setTimeout('x = 1', 10)",
                          "Script.setInterval()", "Script.setInterval(42, 10)"}) {
    // The call binds tighter than typeof, so this tests the returned value. A call that threw
    // would give an "error: " text instead of "undefined".
    EXPECT_EQ(Eval(env_, std::string("typeof ") + bad), "undefined") << bad;
  }
  EXPECT_EQ(env_.PendingTimerCount(), 3u);
  // The four refused calls used up no id: after 0, 1 and 2 comes 3.
  EXPECT_EQ(Eval(env_, "Script.setTimeout(function(){}, 100000)"), "3");
}

TEST_F(ScriptEnvironmentTest, TimeoutCallsFunctionOnceWithItsArgumentsAndGlobalThis) {
  // The declaration of global0 is hoisted and its value set by the last statement; the function
  // reads it only when it fires, after the script has ended.
  Eval(env_,
       "var calls = []; var started = Date.now();"
       "Script.setTimeout(function(a, b) {"
       "  calls.push({a: a, b: b, self: this === global0, after: Date.now() - started});"
       "}, 50, 1, 'a'); var global0 = this;");
  ASSERT_TRUE(WaitForTrue("calls.length == 1"));
  // Twice the delay, so a timer that wrongly repeated would show up in the length.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Eval(env_, "calls.length"), "1");
  EXPECT_EQ(Eval(env_, "JSON.stringify([calls[0].a, calls[0].b, calls[0].self])"),
            "[1,\"a\",true]");
  // One millisecond of slack, since Date.now() counts in whole milliseconds.
  EXPECT_EQ(Eval(env_, "calls[0].after >= 49"), "true");
  EXPECT_EQ(env_.PendingTimerCount(), 0u);
}

TEST_F(ScriptEnvironmentTest, IntervalsRepeatAndAZeroPeriodFiresOnce) {
  // The second interval clears itself by the id in every, which is assigned before the function
  // first runs. The first one has a period of 0 and must drop out by itself after one call, or the
  // pending count would not reach 0.
  Eval(env_,
       "var zero = 0, ticks = 0;"
       "Script.setInterval(function() { ++zero; }, 0);"
       "var every = Script.setInterval(function() {"
       "  if (++ticks == 3) Script.clearInterval(every);"
       "}, 5);");
  ASSERT_TRUE(WaitForTrue("ticks == 3"));
  ASSERT_TRUE(WaitFor([&] { return env_.PendingTimerCount() == 0; }));
  // Ten periods of the 5 ms interval: if clearing from inside its own function had no effect,
  // ticks would have passed 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Eval(env_, "[zero, ticks].join()"), "1,3");
}

TEST_F(ScriptEnvironmentTest, ClearFunctionsAreInterchangeable) {
  // Each timer is cleared with the other kind's function, in the same script that sets it. An
  // unknown id, a missing one and one that is not a number are ignored without an error.
  Eval(env_,
       "var fired = [];"
       "var t = Script.setTimeout(function() { fired.push('timeout'); }, 20);"
       "var i = Script.setInterval(function() { fired.push('interval'); }, 20);"
       "Script.clearInterval(t); Script.clearTimeout(i);"
       "Script.clearTimeout(999); Script.clearTimeout(); Script.clearInterval('x');");
  EXPECT_EQ(env_.PendingTimerCount(), 0u);
  // Set later and with a longer delay than the two cleared timers, so if either were still alive
  // its name would stand before 'last'.
  Eval(env_, "Script.setTimeout(function() { fired.push('last'); }, 40);");
  ASSERT_TRUE(WaitForTrue("fired.length > 0"));
  EXPECT_EQ(Eval(env_, "fired.join()"), "last");
}

TEST_F(ScriptEnvironmentTest, TimerFunctionsMaySetAndClearTimers) {
  // The set of timers changes while one of them is running: a pending timer is removed and a new
  // one added. The new one receives its text through setTimeout's extra argument.
  Eval(env_,
       "var fired = [];"
       "var victim = Script.setTimeout(function() { fired.push('victim'); }, 10000);"
       "Script.setTimeout(function() {"
       "  fired.push('first');"
       "  Script.clearTimeout(victim);"
       "  Script.setTimeout(function(x) { fired.push(x); }, 0, 'second');"
       "}, 0);");
  ASSERT_TRUE(WaitForTrue("fired.length == 2"));
  EXPECT_EQ(Eval(env_, "fired.join()"), "first,second");
  // The victim is far in the future, so only clearTimeout can have removed it.
  EXPECT_EQ(env_.PendingTimerCount(), 0u);
}

TEST_F(ScriptEnvironmentTest, PrintWritesValuesAsLines) {
  // Capturing redirects the process's standard output until GetCapturedStdout ends it, so the
  // prints in between must come from this test alone.
  testing::internal::CaptureStdout();
  // No argument prints as "undefined". The doubled backslash leaves the escape to JavaScript, and
  // the character comes out as the UTF-8 bytes C3 A9.
  Eval(env_, "Script.print(); Script.print(42); Script.print('h\\u00e9'); Script.print({})");
  // A detached or re-bound function must not read a foreign receiver.
  Eval(env_, "var p = Script.print; p('detached'); Script.print.call({}, 'rebound')");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "undefined\n42\nh\xc3\xa9\n[object Object]\ndetached\nrebound\n");
  // Printing converts its argument by calling the script's own toString, so an exception thrown
  // there has to reach the calling script.
  EXPECT_EQ(Eval(env_, "Script.print({toString: function() { throw new Error('no'); }})"),
            "error: Error: no");
}

TEST_F(ScriptEnvironmentTest, CodeGenerationFromStringsIsOff) {
  // Three ways to the compiler: direct eval, the Function constructor, and Function called without
  // new.
  for (const char* source : {"eval('1 + 1')", "new Function('return 1')()",
                             "Function('return 1')()"}) {
    // rfind with position 0 can match only at the start, which makes it a prefix test; the rest of
    // V8's message is left open.
    EXPECT_EQ(Eval(env_, source).rfind("error: EvalError: Code generation from strings", 0), 0u)
        << source;
  }
  EXPECT_EQ(Eval(env_, "eval(7)"), "7");  // no string, nothing to compile
}

TEST_F(ScriptEnvironmentTest, CoffeeScriptIsHiddenButCompiles) {
  EXPECT_EQ(Eval(env_, "typeof CoffeeScript"), "undefined");
  // The host can reach the compiler although scripts cannot see its global.
  const std::string compiled = env_.CompileCoffeeScript("square = (x) -> x * x");
  EXPECT_NE(compiled.find("square = function(x)"), std::string::npos) << compiled;
  // Works only if the compiled code leaves square at the top level. Inside a wrapper function it
  // would be out of reach for the appended call.
  EXPECT_EQ(Eval(env_, compiled + "; square(7)"), "49");
  // Source that does not compile comes back unchanged, so the caller gets no separate sign of
  // failure.
  EXPECT_EQ(env_.CompileCoffeeScript("var x = ;"), "var x = ;");
}

TEST_F(ScriptEnvironmentTest, InfoNamesTheEnginesAndSugarIsLoaded) {
  const std::string info = env_.GetInfo();
  // The engine line must come first and the Sugar line last, without a closing newline;
  // CoffeeScript stands between them.
  EXPECT_EQ(info.rfind(std::string("V8 Javascript Engine ") + v8::V8::GetVersion() + "\n", 0), 0u);
  EXPECT_NE(info.find("\nCoffeeScript 2.7.0\n"), std::string::npos) << info;
  EXPECT_TRUE(info.ends_with("\nSugar Library v1.2.5")) << info;
  EXPECT_EQ(Eval(env_, "Script.info()"), info);
  // sortBy and capitalize are not part of JavaScript itself, so the call fails unless Sugar has
  // extended the built-in prototypes.
  EXPECT_EQ(Eval(env_, "[3, 1, 2].sortBy(function(n) { return n; }).join() + 'abc'.capitalize()"),
            "1,2,3Abc");
}

TEST_F(ScriptEnvironmentTest, EvaluateReportsErrorsAndStaysUsable) {
  // Errors of parsing and of running arrive through the same callback. A thrown string is reported
  // as its bare text, without a type in front.
  EXPECT_EQ(Eval(env_, "1 +"), "error: SyntaxError: Unexpected end of input");
  EXPECT_EQ(Eval(env_, "throw new Error('boom')"), "error: Error: boom");
  EXPECT_EQ(Eval(env_, "throw 'plain'"), "error: plain");
  EXPECT_EQ(Eval(env_, "undefinedName"), "error: ReferenceError: undefinedName is not defined");
  // Starts as false so that the check also proves the callback ran. On failure the value is
  // undefined, not an empty handle, so a callback may inspect it before looking at the message.
  bool undefined_on_failure = false;
  env_.Execute(env_.Evaluate("null.x", "name", [&](v8::Local<v8::Value> value, const std::string&) {
    undefined_on_failure = value->IsUndefined();
  }));
  EXPECT_TRUE(undefined_on_failure);
  EXPECT_EQ(Eval(env_, "6 * 7"), "42");
}

TEST_F(ScriptEnvironmentTest, RunFileReportsMissingFilesAndRunsPresentOnes) {
  // Collects the callbacks' messages in order. A successful run reports an empty string, and the
  // empty callback passed below adds nothing, which leaves three.
  std::vector<std::string> messages;
  env_.RunFile("no-such-file.js", [&](const std::string& m) { messages.push_back(m); });
  env_.RunFile("no-such-file.js", ScriptEnvironment::MessageCallback());
  // Built before its folder exists: files are looked for when RunFile is called. The folder
  // created next lies inside the scratch directory.
  ScriptEnvironment local;  // default folder: resources/js below the working directory
  std::filesystem::create_directories("resources/js");
  { std::ofstream("resources/js/lib.js") << "var fromFile = 'yes';"; }
  { std::ofstream("resources/js/bad.js") << "throw new Error('bad file');"; }
  // The braces above close each stream, which puts the text on disk before it is read here.
  local.RunFile("lib.js", [&](const std::string& m) { messages.push_back(m); });
  local.RunFile("bad.js", [&](const std::string& m) { messages.push_back(m); });
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "Error: " + LibraryDir() + "/no-such-file.js No such file.");
  EXPECT_EQ(messages[1], "");
  EXPECT_EQ(messages[2], "Error: bad file");
  EXPECT_EQ(Eval(local, "fromFile"), "yes");
  EXPECT_EQ(Eval(local, "typeof Object.extended"), "undefined");  // no Sugar there

  // Compiled library code is reused across environments only for the same text.
  { std::ofstream("resources/js/lib.js") << "var fromFile = 'changed';"; }
  // Same path, new text: a cache that went by the file name alone would give 'yes' again.
  ScriptEnvironment again;
  again.RunFile("lib.js", ScriptEnvironment::MessageCallback());
  EXPECT_EQ(Eval(again, "fromFile"), "changed");
}

TEST_F(ScriptEnvironmentTest, ParseJSONGivesTheValueOrUndefined) {
  std::vector<std::string> results;
  // Runs inside Execute, where a context is entered, so GetCurrentContext is usable. A "?" in the
  // results would mean that a value came but could not be turned back into JSON.
  auto record = [&](v8::Local<v8::Value> value, const std::string& message) {
    v8::Local<v8::Context> context = env_.isolate()->GetCurrentContext();
    v8::Local<v8::String> json;
    std::string text = value->IsUndefined() ? "undefined" : "?";
    if (!value->IsUndefined() && v8::JSON::Stringify(context, value).ToLocal(&json)) {
      text = *v8::String::Utf8Value(env_.isolate(), json);
    }
    results.push_back(text + "|" + message);
  };
  env_.Execute(env_.ParseJSON("{\"a\": [1, \"\\u00e9\"]}", record));
  // A parse failure carries no message either, so callers have to tell it from success by the
  // undefined value.
  env_.Execute(env_.ParseJSON("{not json", record));
  env_.Execute(env_.ParseJSON("{}", ScriptEnvironment::ResultCallback()));
  EXPECT_EQ(results, (std::vector<std::string>{"{\"a\":[1,\"\xc3\xa9\"]}|", "undefined|"}));
}

// Natives of the kind a card publishes: found through their holder object.
void HolderTag(const v8::FunctionCallbackInfo<v8::Value>& info) {
  // For Network.tag() the holder is the Network object with its internal field. For
  // Model.deep.tag() it is a plain object without one, and the early return leaves the result
  // undefined.
  v8::Local<v8::Object> holder = info.Holder();
  if (holder->InternalFieldCount() < 1) return;
  // The field holds a bare pointer that V8 does not own, so the int must outlive the calls made
  // through it.
  info.GetReturnValue().Set(*static_cast<int*>(holder->GetAlignedPointerFromInternalField(0)));
}

void GlobalGetter(v8::Local<v8::Name>, const v8::PropertyCallbackInfo<v8::Value>& info) {
  info.GetReturnValue().Set(info.GetIsolate()->GetCurrentContext()->Global());
}

TEST_F(ScriptEnvironmentTest, BindingsPublishUnderDottedNames) {
  // Static because env_ belongs to the fixture and outlives the test body, which a local variable
  // would not.
  static int card_tag = 17;
  env_.Execute([&](v8::Local<v8::Context> context) {
    v8::Local<v8::ObjectTemplate> templ = v8::ObjectTemplate::New(env_.isolate());
    // The field count belongs to the template and must be set before the instance is made.
    templ->SetInternalFieldCount(1);
    v8::Local<v8::Object> network = templ->NewInstance(context).ToLocalChecked();
    network->SetAlignedPointerInInternalField(0, &card_tag);
    // Bound before "Network.tag", so that the dotted name finds this object and the function gets
    // its internal field.
    env_.BindValue(network, "Network");
    env_.BindFunction(HolderTag, "Network.tag");
    // Neither Model nor Model.deep exists yet; binding creates the objects on the way.
    env_.BindFunction(HolderTag, "Model.deep.tag");
    env_.BindAccessor(GlobalGetter, nullptr, "global");
    env_.BindInteger(2, "UI.DOCKING_LEFT");
    // Joins the UI object made by the binding before it. The check that 2 | 4 gives 6 would fail
    // if a second binding replaced the object.
    env_.BindInteger(4, "UI.DOCKING_RIGHT");
    env_.BindValue(v8::Number::New(env_.isolate(), 1.5), "UI.fixed", v8::ReadOnly);
  });
  EXPECT_EQ(Eval(env_, "Network.tag()"), "17");
  EXPECT_EQ(Eval(env_, "typeof Model.deep.tag()"), "undefined");
  EXPECT_EQ(Eval(env_, "global === this"), "true");
  // With no setter the assignment has no effect, and in sloppy mode it raises no error. The same
  // goes for the read-only UI.fixed below.
  EXPECT_EQ(Eval(env_, "global = 1; global === this"), "true");
  EXPECT_EQ(Eval(env_, "UI.DOCKING_LEFT | UI.DOCKING_RIGHT"), "6");
  EXPECT_EQ(Eval(env_, "UI.fixed = 3; UI.fixed"), "1.5");
}

// Each case costs the time limit once; they run as separate processes in
// parallel under CTest.
TEST_F(ScriptEnvironmentTest, EndlessLoopInATimerIsTerminatedAndLaterTimersFire) {
  const auto start = std::chrono::steady_clock::now();
  // The second timer falls due after 10 ms but has to wait until the loop before it is terminated.
  Eval(env_,
       "var after = 0;"
       "Script.setTimeout(function() { for (;;) {} }, 0);"
       "Script.setTimeout(function() { ++after; }, 10);");
  ASSERT_TRUE(WaitForTrue("after == 1"));
  // Proves the loop really used up its limit; the 20 ms are slack for measuring.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ScriptEnvironment::kTimeLimitMilliseconds - 20));
  // A termination must end with the function it stopped: both a new timer and a direct call still
  // work.
  Eval(env_, "Script.setTimeout(function() { ++after; }, 0)");
  ASSERT_TRUE(WaitForTrue("after == 2"));
  EXPECT_EQ(Eval(env_, "'still ' + 'fine'"), "still fine");
}

TEST_F(ScriptEnvironmentTest, TimedEvaluateOfEndlessLoopReportsTheLimit) {
  // A second environment loops at the same time: one watchdog serves both.
  std::string other_result;
  // The environment is built, used and destroyed on this one thread. Its result is read after
  // join(), so it needs no lock.
  std::thread other([&] {
    ScriptEnvironment other_env(LibraryDir());
    other_result = Eval(other_env, "while (true) { Math.random(); }", true);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Eval(env_, "for (;;) {}", true), "error: Execution limit exceeded.");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ScriptEnvironment::kTimeLimitMilliseconds - 20));
  other.join();
  EXPECT_EQ(other_result, "error: Execution limit exceeded.");
  // Neither the termination nor its flag leaks into the next calls.
  EXPECT_EQ(Eval(env_, "var n = 0; for (var i = 0; i < 1e6; ++i) n += i; n", true),
            "499999500000");
  EXPECT_EQ(Eval(env_, "'untimed'"), "untimed");
}

// A call has a short limit, loading a card's scripts the longer one.
TEST_F(ScriptEnvironmentTest, TheLoadLimitIsLongerThanACallsLimit) {
  // The loop keeps running script for 600 ms, so the time counts as execution. It uses var because
  // the task runs twice in the same context, where a repeated let would be an error.
  constexpr char kBusy[] = "var t = Date.now(); while (Date.now() - t < 600) {} 'done'";
  // Keeps 600 between the two limits; if either constant moves past it, the build stops instead of
  // the test losing its meaning.
  static_assert(ScriptEnvironment::kTimeLimitMilliseconds < 600 &&
                ScriptEnvironment::kLoadTimeLimitMilliseconds > 600);
  std::string result;
  auto task = env_.Evaluate(kBusy, "test", [&](v8::Local<v8::Value> value, const std::string& error) {
    v8::String::Utf8Value text(env_.isolate(), value);
    result = error.empty() ? std::string(*text ? *text : "") : "error: " + error;
  });
  env_.TimedExecute(task, ScriptEnvironment::load_time_limit());
  EXPECT_EQ(result, "done");
  // The same task without an explicit limit falls under the shorter one for calls.
  env_.TimedExecute(task);
  EXPECT_EQ(result, "error: Execution limit exceeded.");
}

// On a busy machine a handler may wait for a core longer than its limit:
// only the time it runs counts, up to a wall-clock cap for one that waits
// in a call for good.
TEST_F(ScriptEnvironmentTest, TheLimitCountsRunningNotWaiting) {
  std::string result;
  auto task = env_.Evaluate("'done'", "test", [&](v8::Local<v8::Value> value, const std::string& error) {
    v8::String::Utf8Value text(env_.isolate(), value);
    result = error.empty() ? std::string(*text ? *text : "") : "error: " + error;
  });
  const auto limit = ScriptEnvironment::time_limit();
  // The sleep takes three limits of wall-clock time but hardly any running time, so the script
  // after it must still complete.
  env_.TimedExecute([&](v8::Local<v8::Context> context) {
    std::this_thread::sleep_for(limit * 3);
    task(context);
  });
  EXPECT_EQ(result, "done");
  // The sleep outlasts the wall-clock cap by 300 ms. It is native code that a termination cannot
  // interrupt, so the request takes effect once the script starts, and 'done' is not reached.
  env_.TimedExecute([&](v8::Local<v8::Context> context) {
    std::this_thread::sleep_for(limit * ExecutionWatchdog::kWallFactor + std::chrono::milliseconds(300));
    task(context);
  });
  EXPECT_EQ(result, "error: Execution limit exceeded.");
}

TEST_F(ScriptEnvironmentTest, TimedExecuteOfQuickTasksLeavesNoTermination) {
  // Many short calls: a termination requested as one finishes must not
  // reach the next.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(Eval(env_, "1 + " + std::to_string(i), true), std::to_string(1 + i));
  }
  int calls = 0;
  env_.TimedExecute([&](v8::Local<v8::Context>) { ++calls; });
  // An empty task is accepted by both ways of running and does nothing.
  env_.TimedExecute(ScriptEnvironment::ContextTask());
  env_.Execute(ScriptEnvironment::ContextTask());
  EXPECT_EQ(calls, 1);
}

TEST(ScriptEnvironmentParallel, EnvironmentsInThreadsKeepTheirOwnGlobals) {
  ScratchDir dir;
  constexpr int kThreads = 4;
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread writes just its own
    // element of seen, which has its full size before the threads start.
    threads.emplace_back([t, &seen] {
      ScriptEnvironment env(LibraryDir());
      const std::string mine = std::to_string(t);
      // Thread 3 needs 20 ticks to bring sum to 60. For thread 0 the sum stays 0 and the first
      // tick already meets 20 * 0.
      Eval(env, "var who = " + mine + "; var only_" + mine + " = true; var sum = 0, done = false;"
                "var timer = Script.setInterval(function() {"
                "  sum += who; if (sum >= 20 * who) { done = true; Script.clearInterval(timer); }"
                "}, 1);");
      WaitFor([&] { return Eval(env, "done") == "true"; });
      // The filter keeps the indexes whose only_ global exists here, so a leak from another thread
      // would add a number. Thread 2 gives "2:2:0:true", the 0 being its timer id, since each
      // environment counts its own.
      seen[t] = Eval(env, "var self = this; who + ':' + [0, 1, 2, 3].filter(function(i) {"
                          "  return self['only_' + i]; }).join() + ':' + timer + ':' + (sum >= 20 * who)");
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], std::to_string(t) + ":" + std::to_string(t) + ":0:true");
  }
}

TEST(ScriptEnvironmentMemory, RunawayAllocationsAreStoppedAndTheProcessLives) {
  ScratchDir dir;
  // The heap budget is what stops them: a loaded machine may take longer
  // than a call's limit to fill it.
  ScriptEnvironment::SetTimeLimit(std::chrono::milliseconds(ScriptEnvironment::kLoadTimeLimitMilliseconds));
  // One environment for each outcome: garbage that can be freed, memory that stays reachable,
  // array buffers outside the script heap, and a neighbour that must notice nothing.
  ScriptEnvironment local_garbage(LibraryDir());
  ScriptEnvironment retained(LibraryDir());
  ScriptEnvironment buffers(LibraryDir());
  ScriptEnvironment bystander(LibraryDir());
  Eval(bystander, "var mine = 'intact'");

  // The array is local to the function, so once the termination unwinds it the memory can be
  // collected. The limit was reached, yet the environment is not dead and goes on working.
  EXPECT_EQ(Eval(local_garbage, "(function() { var a = []; for (;;) a.push({x: [1, 2, 3]}); })()"),
            "error: Memory limit exceeded.");
  EXPECT_TRUE(local_garbage.heap_limit_reached());
  EXPECT_FALSE(local_garbage.dead());
  EXPECT_EQ(Eval(local_garbage, "[1, 2, 3].map(function(x) { return x * 2; }).join()"), "2,4,6");

  // From a timer, under the time limit, and kept reachable from a global.
  Eval(retained, "var keep = []; Script.setTimeout(function() {"
                 "  for (;;) keep.push(new Array(10000).fill(1.5)); }, 0);");
  ASSERT_TRUE(WaitFor([&] { return retained.dead(); }));
  // The result callback is not called, so Eval returns the empty string it started with, not an
  // error text.
  EXPECT_EQ(Eval(retained, "1"), "");  // a dead environment runs nothing
  // Death also clears the timers, so nothing stays pending for an environment that can no longer
  // run it.
  EXPECT_TRUE(WaitFor([&] { return retained.PendingTimerCount() == 0; }));

  // Buffers are refused with an ordinary RangeError instead of a termination, so the script could
  // catch it and the environment lives on.
  EXPECT_EQ(Eval(buffers, "var kept = []; for (;;) kept.push(new ArrayBuffer(1 << 20));"),
            "error: RangeError: Array buffer allocation failed");
  // A single request for 1e8 * 8 = 800000000 bytes, made while kept still holds the earlier
  // buffers.
  EXPECT_EQ(Eval(buffers, "new Float64Array(1e8).length"),
            "error: RangeError: Array buffer allocation failed");
  // Freed buffers give their bytes back to the budget.
  EXPECT_EQ(Eval(buffers, "kept = null; new Uint8Array(1 << 20).length"), "1048576");

  EXPECT_EQ(Eval(bystander, "mine"), "intact");
  // The limit is static and applies to the whole process, so it goes back to its default for tests
  // that run after this one.
  ScriptEnvironment::SetTimeLimit(std::chrono::milliseconds(ScriptEnvironment::kTimeLimitMilliseconds));
}

TEST(ScriptEnvironmentLifetime, DestructionWithPendingTimersIsQuiet) {
  ScratchDir dir;
  for (int i = 0; i < 3; ++i) {
    ScriptEnvironment env(LibraryDir());
    // The zero-period timer adds 2 once, through an array that must survive as its argument. The 1
    // ms interval then has to tick twice to pass 3, and it is still active, beside the far
    // timeout, when env is destroyed.
    Eval(env, "var n = 0; Script.setInterval(function(a) { n += a.length; }, 0, [1, 2]);"
              "Script.setInterval(function() { ++n; }, 1); Script.setTimeout(function() {}, 1e6);");
    WaitFor([&] { return Eval(env, "n > 3") == "true"; });
  }
}

}  // namespace
