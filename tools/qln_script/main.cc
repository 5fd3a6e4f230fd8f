// qln-script [options] CARD | FILE...
//
// Runs a card as the client does, in a world of its own: qln.js and the
// card API, then the card's main.js (CARD is its folder or its main.js) or
// the files in order; then the scripted events at their times while the
// clock runs; then Card.onClose and the storage. Script.print, what the
// card sends and what becomes of the own character go to standard output,
// the log to standard error. The settings are the client's: config.json of
// the working folder when there is one, as the client reads it, or the
// file given with --config.
//
// Exit status: 0, 1 after any error in a script, a handler or a timer, 2
// for a bad command line or missing libraries.
#include <unistd.h>

#include <algorithm>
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

#include "client/base/resource_manager.h"
#include "client/cards/card_manager.h"
#include "client/base/language.h"
#include "client/managers/config_manager.h"
#include "network/logger.h"
#include "tools/qln_script/card_world.h"

namespace fs = std::filesystem;

namespace {

const char kUsage[] =
    "usage: qln-script [options] CARD_FOLDER | MAIN_JS | FILE...\n"
    "  --js-dir DIR          the libraries (default: resources/js beside qln-script)\n"
    "  --storage DIR         read and write the card's storage in DIR (default: none kept)\n"
    "  --config FILE         the client's settings (default: ./config.json if there is one)\n"
    "  --me ID:NAME          the own user, Account.id() and Player.me() (default 1:me)\n"
    "  --players 1:alice,2:bob   users logged in before the card starts\n"
    "  --at SECONDS          the time of the events that follow (default 0)\n"
    "  --login ID:NAME  --logout ID  --receive ID:TEXT  --type TEXT  --key F5\n"
    "  --click TEXT          clicks the label showing TEXT\n"
    "  --time SECONDS        how long the clock runs (default: until no timer is\n"
    "                        pending and every event is played, at most 10 s)\n"
    "  --tree                prints the board's widget tree at the end\n";

int Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "qln-script: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

bool ParseSeconds(const std::string& text, double* seconds) {
  char* end = nullptr;
  *seconds = std::strtod(text.c_str(), &end);
  return !text.empty() && !*end && *seconds >= 0;
}

bool ParseId(const std::string& text, std::uint32_t* id) {
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long long value = std::stoull(text);
  if (value > 0xFFFFFFFFull) return false;
  *id = static_cast<std::uint32_t>(value);
  return true;
}

// "ID:TEXT"; the text may hold colons of its own.
bool ParseIdText(const std::string& text, std::uint32_t* id, std::string* rest) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  *rest = text.substr(colon + 1);
  return ParseId(text.substr(0, colon), id);
}

fs::path ExecutableDir() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::current_path() : self.parent_path();
}

std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  Logger::UseStandardError();
  Logger::UseConsoleOnly();
  std::setlocale(LC_ALL, "");  // Script.print writes in the terminal's character set

  const fs::path run_dir = ExecutableDir();
  std::string js_dir = (run_dir / "resources" / "js").string();
  std::string storage_dir;
  std::string config_file = "config.json";
  bool config_given = false;
  std::pair<std::uint32_t, std::string> me{1, "me"};
  double clock = 0, time_limit = -1;
  bool tree = false;
  std::vector<std::string> files;
  std::vector<std::pair<std::uint32_t, std::string>> players;
  std::vector<WorldEvent> events;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--tree") {
      tree = true;
      continue;
    }
    if (arg == "--") {
      for (++i; i < argc; ++i) files.push_back(argv[i]);
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      files.push_back(arg);
      continue;
    }
    if (i + 1 >= argc) return Usage(arg + " needs a value");
    const std::string value = argv[++i];
    WorldEvent event;
    event.at = clock;
    if (arg == "--js-dir") {
      js_dir = value;
    } else if (arg == "--storage") {
      storage_dir = value;
    } else if (arg == "--config") {
      config_file = value;
      config_given = true;
    } else if (arg == "--me") {
      if (!ParseIdText(value, &me.first, &me.second) || me.first == 0) {
        return Usage("--me takes ID:NAME with an id above 0: " + value);
      }
    } else if (arg == "--time") {
      if (!ParseSeconds(value, &time_limit)) return Usage("--time takes seconds: " + value);
    } else if (arg == "--at") {
      if (!ParseSeconds(value, &clock)) return Usage("--at takes seconds: " + value);
    } else if (arg == "--players") {
      std::size_t start = 0;
      while (start <= value.size()) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        std::pair<std::uint32_t, std::string> player;
        if (!ParseIdText(value.substr(start, comma - start), &player.first, &player.second)) {
          return Usage("--players takes ID:NAME,ID:NAME: " + value);
        }
        players.push_back(player);
        start = comma + 1;
      }
    } else if (arg == "--login" || arg == "--receive") {
      event.kind = arg == "--login" ? WorldEvent::kLogin : WorldEvent::kReceive;
      if (!ParseIdText(value, &event.id, &event.text)) return Usage(arg + " takes ID:TEXT");
      events.push_back(event);
    } else if (arg == "--logout") {
      event.kind = WorldEvent::kLogout;
      if (!ParseId(value, &event.id)) return Usage("--logout takes a user id: " + value);
      events.push_back(event);
    } else if (arg == "--type" || arg == "--click") {
      event.kind = arg == "--type" ? WorldEvent::kType : WorldEvent::kClick;
      event.text = value;
      events.push_back(event);
    } else if (arg == "--key") {
      event.kind = WorldEvent::kKey;
      event.text = value;
      if (FunctionKeyCode(value) < 0) return Usage("--key takes F1 to F12: " + value);
      events.push_back(event);
    } else {
      return Usage("unknown option " + arg);
    }
  }
  if (files.empty()) return Usage("");

  if (!fs::is_regular_file(fs::path(js_dir) / "qln.js")) {
    std::fprintf(stderr,
                 "qln-script: the card libraries (qln.js, sugar, coffee-script) are not in %s; "
                 "run the qln-script of a built run folder or name them with --js-dir\n",
                 js_dir.c_str());
    return 2;
  }

  // A card folder or its main.js: that card, as the client loads it. Other
  // files: one card made of them, named after the first.
  std::string directory;
  std::vector<std::string> scripts = files;
  std::error_code error;
  if (files.size() == 1 && fs::is_directory(files[0], error)) {
    directory = files[0];
    scripts = {"main.js"};
  } else if (files.size() == 1 && fs::path(files[0]).filename() == "main.js") {
    directory = fs::path(files[0]).parent_path().string();
    if (directory.empty()) directory = ".";
    scripts = {"main.js"};
  }
  CardMetadata metadata;
  metadata.name = fs::path(scripts[0]).stem().string();
  const fs::path first = fs::path(directory) / scripts[0];
  if (scripts[0] == "main.js") {
    metadata.name = fs::canonical(directory, error).filename().string();
    if (!fs::is_regular_file(first, error)) {
      Logger::Error("Error: %s No such file.", first.string());
      return 1;
    }
    const std::string source = ReadWholeFile(first);
    // The client skips a card without a readable block; a plain script runs.
    if (source.find("MetaData***") != std::string::npos &&
        !ReadCardMetadata(source, first.string(), &metadata)) {
      return 1;
    }
  }

  // Without a readable config.json the defaults stand, as in the client; a
  // file named on the command line must be there and read.
  ConfigManager config;
  std::error_code config_error;
  if (config_given || fs::exists(config_file, config_error)) {
    try {
      config.Load(config_file);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "qln-script: cannot read %s: %s%s\n", config_file.c_str(), e.what(),
                   config_given ? "" : " (the defaults stand)");
      if (config_given) return 2;
    }
  }
  ApplyCardSettings(config);
  // Card.translate answers in the client's language, from the card's folder.
  UseLanguage(ChooseLanguage(config.language()), (run_dir / "resources" / "locale").string());

  ResourceManager::SetModelsDir((run_dir / "resources" / "models").string());
  ResourceManager::RebuildModelTable();
  Card::SetStorageDir(storage_dir);

  const double limit = time_limit >= 0 ? time_limit : 10;
  std::stable_sort(events.begin(), events.end(),
                   [](const WorldEvent& a, const WorldEvent& b) { return a.at < b.at; });
  bool failed = false;
  {
    CardWorld world(directory, metadata, scripts, js_dir);
    world.SetMe(me.first, me.second);
    for (const auto& [id, name] : players) world.AddPlayer(id, name);
    world.Run();
    const auto start = std::chrono::steady_clock::now();
    std::size_t next = 0;
    for (;;) {
      const double now =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      for (; next < events.size() && events[next].at <= now; ++next) world.Apply(events[next]);
      world.Update();
      if (now >= limit) break;
      // Without --time the run ends once nothing more can happen.
      if (time_limit < 0 && next == events.size() && !world.TimersPending()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (tree) std::fputs(world.DescribeBoard().c_str(), stdout);
    world.Close();
    failed = world.failed();
  }
  return failed ? 1 : 0;
}
