// qln-bot: logs in many simulated users against a server and reports how it
// holds up. Progress goes to standard error, the report to standard output.
//
// Exit status: 0 when every user stayed logged in and every check held, 1
// when the server could not be reached or a check failed, 2 for a bad
// command line, 130 after Ctrl+C (the report so far is printed first).
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>

#include "network/logger.h"
#include "tools/qln_bot/load_run.h"

namespace {

std::atomic<bool> interrupted{false};

extern "C" void OnInterrupt(int) { interrupted = true; }

}  // namespace

int main(int argc, char** argv) {
  BotOptions options;
  try {
    options = ParseBotOptions(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::cerr << "qln-bot: " << e.what() << "\n" << kBotUsage << std::endl;
    return 2;
  }
  // The bots' network log; the console is for the progress and the report.
  Logger::UseFileOnly("qln_bot_log.txt");
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);

  BotReport report;
  try {
    LoadRun run(options);
    report = run.Run(interrupted, [](const std::string& line) {
      std::fprintf(stderr, "%s\n", line.c_str());
    });
  } catch (const BotError& e) {
    std::cerr << "qln-bot: " << e.what() << std::endl;
    return 1;
  }
  std::cout << (options.json ? report.Json() + "\n" : report.Text()) << std::flush;
  if (report.interrupted) return 130;
  return report.Passed() ? 0 : 1;
}
