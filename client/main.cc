// The client's entry point: start-up and shutdown in their fixed order.
#include <csignal>
#include <exception>
#include <memory>
#include <string>

#include "client/base/language.h"
#include "client/managers/config_manager.h"
#include "client/managers/local_server.h"
#include "client/scene/init.h"
#include "client/scene/scene_manager.h"
#include "client/ui/interface_scale.h"
#include "kit/font.h"
#include "kit/model.h"
#include "kit/window.h"
#include "network/crash_report.h"
#include "network/logger.h"
#include "network/text.h"

namespace {

const char kVersion[] = "Quillane 0.3.3 Build 67";
const char kFontPath[] = "resources/fonts/umeplus-p-gothic.ttf";

// Runs inside a signal handler, so RequestStop must stay limited to async-signal-safe work. It
// only asks for the stop; the orderly shutdown is left to main.
void OnStopSignal(int) { SceneManager::RequestStop(); }

// Only the graphics and frame-rate settings are taken from this first reading.
bool InitGraphics(ConfigManager& config) {
  kit::SetWindowTitle(Utf8ToWide(kVersion));
  kit::SetWindowIcon(100);

  // An unreadable configuration is not fatal: the error is logged and start-up goes on with the
  // values config holds.
  try {
    config.Load("config.json");
  } catch (const std::exception& e) {
    Logger::Error("Cannot read config.json, using the defaults: %s", e.what());
  }
  // Before the kit starts threads: it sets LANGUAGE.
  UseLanguage(ChooseLanguage(config.language()));
  Logger::Info("Language: %s", CurrentLanguage());

  if (!config.fullscreen()) kit::SetWindowed(true);
  kit::SetAlwaysRun(true);
  kit::SetMultiThread(true);
  kit::SetAllowSecondInstance(false);
  kit::SetGraphMode(config.screen_width(), config.screen_height(), 32, 60);
  if (config.antialias()) kit::SetAntialias(4, 2);
  // On failure main returns -1 before the local server or a scene exists, so there is nothing for
  // the shutdown steps to undo.
  if (kit::Init() == -1) return false;

  kit::SetDrawTargetBackBuffer();
  kit::SetAcceptDroppedFiles(true);
  kit::ClearDroppedFiles();
  kit::SetModelLoadGravity(-100.0f);
  kit::SetModelLoadPhysicsMode(0);
  kit::SetPhysicsStepRate(config.physics_rate());
  ApplyInterfaceScale(config.interface_scale());
  return true;
}

}  // namespace

int main() {
  Logger::UseStandardError();
  Logger::Info("%s", kVersion);
  InstallCrashReport();

  // The braces zero sa_flags, so SA_RESTART is not set and a blocking system call interrupted by
  // one of these signals may return EINTR.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  ConfigManager config;
  if (!InitGraphics(config)) return -1;

  // Shared with the first scene; main keeps its own reference so that it can close the server
  // last.
  const auto local_server = std::make_shared<LocalServer>(config.local_server_address());

  if (kit::RegisterFontFile(kFontPath) == -1) Logger::Error("Cannot load font: %s", kFontPath);

  SceneManager scene_manager;
  scene_manager.set_background_fps(config.background_fps());
  // An exception from a scene ends the run but not the process, so the release and shutdown steps
  // below still happen.
  try {
    scene_manager.ChangeScene(std::make_shared<scene::Init>(local_server));
    scene_manager.Run();
  } catch (const std::exception& e) {
    Logger::Error("%s", e.what());
  }

  // The main scene saves the account in its destructor, while the kit is up.
  try {
    scene_manager.Release();
  } catch (const std::exception& e) {
    Logger::Error("%s", e.what());
  }
  kit::End();
  local_server->Close();
  return 0;
}
