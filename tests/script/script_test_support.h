// Shared helpers of the script tests: a fresh working directory per test
// (the logger writes qln_log.txt there) and the fetched libraries of the
// run folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "client/script/script_environment.h"

namespace script_test {

inline std::filesystem::path RunDir() {
  const char* dir = std::getenv("QLN_RUN_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

// The run folder's libraries, or another copy of them: the suite runs once
// more against a folder without the start-up snapshot.
inline std::string LibraryDir() {
  const char* dir = std::getenv("QLN_SCRIPT_LIBRARY_DIR");
  return dir ? std::string(dir) : (RunDir() / "resources" / "js").string();
}

class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/qln_script_test_XXXXXX";
    path_ = mkdtemp(name);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~ScratchDir() {
    std::filesystem::current_path(old_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path old_;
};

// The result as a string, or "error: " and the message.
inline std::string Eval(ScriptEnvironment& env, const std::string& source, bool timed = false) {
  std::string out;
  auto task = env.Evaluate(source, "test", [&](v8::Local<v8::Value> value,
                                               const std::string& message) {
    if (!message.empty()) {
      out = "error: " + message;
    } else {
      v8::String::Utf8Value text(env.isolate(), value);
      out = *text ? *text : "";
    }
  });
  if (timed) {
    env.TimedExecute(task);
  } else {
    env.Execute(task);
  }
  return out;
}

// A full collection once the environment's pending work has run, as under
// memory pressure.
inline void CollectGarbage(ScriptEnvironment& env) {
  env.Execute([](v8::Local<v8::Context>) {});
  v8::Locker locker(env.isolate());
  v8::Isolate::Scope scope(env.isolate());
  env.isolate()->LowMemoryNotification();
}

// Polls until the condition holds; the limit only guards against hangs.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace script_test
