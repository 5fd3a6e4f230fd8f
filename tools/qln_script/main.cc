// qln-script [--js-dir DIR] [--timeout SECONDS] FILE...
//
// Evaluates the files in order in one fresh script environment, as a card's
// scripts share one, then keeps running while timers are pending, up to the
// timeout. Script.print goes to standard output, errors to standard error
// (and qln_log.txt). Files ending in ".coffee" are compiled first. Each file
// runs under the 5-second limit of the client's event calls.
//
// Exit status: 0, 1 when a file failed to evaluate, 2 for a bad command line.
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "client/script/script_environment.h"
#include "client/ui/ui_script.h"
#include "network/logger.h"

namespace {

int Usage() {
  std::fputs("usage: qln-script [--js-dir DIR] [--timeout SECONDS] FILE...\n", stderr);
  return 2;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Logger::UseStandardError();
  std::setlocale(LC_ALL, "");  // Script.print writes in the terminal's character set

  std::string js_dir = "resources/js";
  double timeout = 10;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--js-dir" || arg == "--timeout") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--js-dir") {
        js_dir = value;
        continue;
      }
      char* end = nullptr;
      timeout = std::strtod(value.c_str(), &end);
      if (value.empty() || *end || !(timeout >= 0)) return Usage();
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
      return Usage();
    } else if (arg != "--") {
      files.push_back(arg);
    }
  }
  if (files.empty()) return Usage();

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout));
  bool failed = false;
  {
    ScriptEnvironment environment(js_dir);
    // Widgets can be built and read back; nothing draws them here.
    PublishWidgets(environment);
    for (const std::string& file : files) {
      std::error_code error;
      if (!std::filesystem::is_regular_file(file, error)) {
        Logger::Error("Error: " + file + " No such file.");
        failed = true;
        continue;
      }
      std::ifstream in(file, std::ios::binary);
      std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (EndsWith(file, ".coffee")) source = environment.CompileCoffeeScript(source);
      // Evaluate has logged the message already.
      environment.TimedExecute(environment.Evaluate(
          source, file, [&failed](v8::Local<v8::Value>, const std::string& message) {
            if (!message.empty()) failed = true;
          }));
    }
    while (environment.PendingTimerCount() > 0 && !environment.dead() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return failed ? 1 : 0;
}
