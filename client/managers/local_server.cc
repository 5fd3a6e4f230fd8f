#include "client/managers/local_server.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "network/logger.h"

extern char** environ;

LocalServer::LocalServer() {
  std::error_code error;
  const std::filesystem::path here = std::filesystem::current_path(error);
  try {
    try {
      marker_.emplace(LocalServerMarker::Create());
    } catch (const std::system_error& e) {
      // Held: another client of this user has its server running already.
      if (e.code().value() == EWOULDBLOCK) throw;
      // Any other trouble with the shared place: the user still plays on a
      // server of his own, watching a marker in this client's folder.
      Logger::Error("Cannot create the local server marker, using one in this folder: %s",
                    e.what());
      marker_.emplace(LocalServerMarker::Create((here / kLocalServerMarkerName).string()));
    }
  } catch (const std::exception& e) {
    Logger::Error("Cannot create the local server marker, not starting a server: %s", e.what());
    return;
  }

  const std::filesystem::path directory = here / "server";
  const std::string program = (directory / "Server").string();
  Logger::Info("Starting Server...");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // No console to show: the server keeps its own qln_log.txt.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing of ours is inherited: the window's connection and our log file
  // stay with the client.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group: a Ctrl+C meant for the client does not reach the
  // server, which goes when the marker does.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);

  // Our environment, with the marker named: the server watches only that one.
  const std::string variable = std::string(kLocalServerMarkerVariable) + "=";
  std::string marker_entry = variable + marker_->path();
  std::vector<char*> environment;
  for (char** entry = environ; *entry; ++entry) {
    if (std::string_view(*entry).rfind(variable, 0) != 0) environment.push_back(*entry);
  }
  environment.push_back(marker_entry.data());
  environment.push_back(nullptr);

  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environment.data()) == 0) {
    server_pid_ = pid;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}
