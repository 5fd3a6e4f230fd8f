// The client's settings, read from the top-level keys of config.json. A key
// that is missing or does not convert to its member's type keeps the default;
// that is silent by design. The file is written only when the user changes a
// setting in the menu (Save). A new key is a member here and a row of
// Settings().
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/managers/manager_accessor.h"
#include "client/managers/voice_manager.h"
#include "client/world/detail_planner.h"
#include "client/world/shadow_setting.h"
#include "network/settings.h"

class ConfigManager {
 public:
  explicit ConfigManager(const ManagerAccessorPtr& manager_accessor = ManagerAccessorPtr());

  // Throws the JSON reader's error when the file cannot be opened or parsed;
  // the members are then left as they were.
  void Load(const std::string& filename);
  // Each config.json key and the member it sets, in the shipped file's order.
  static const network::SettingsTable<ConfigManager>& Settings();
  // Writes the settings the menu changes into the file, keeping every other
  // key as it is there (a missing or broken file starts afresh); atomically,
  // through a temporary file. Throws on a write error.
  void Save(const std::string& filename) const;

  bool fullscreen() const { return fullscreen_; }
  int screen_width() const { return screen_width_; }
  int screen_height() const { return screen_height_; }
  bool antialias() const { return antialias_; }
  std::uint16_t port() const { return port_; }
  int max_local_storage_size() const { return max_local_storage_size_; }
  // Seconds a card's event handler, timer or console call may run before it
  // is stopped.
  double script_time_limit() const { return script_time_limit_; }
  // Seconds a card's scripts may take to load.
  double script_load_time_limit() const { return script_load_time_limit_; }
  std::uint16_t udp_port() const { return udp_port_; }
  // Frames a second while the window has no focus; 0 or less: no cap.
  int background_fps() const { return background_fps_; }
  float edge_size() const { return edge_size_; }
  // Where the local server listens: loopback, so it is this user's own,
  // unless the user opens it to others ("0.0.0.0": every address).
  const std::string& local_server_address() const { return local_server_address_; }
  // Level of detail distances and frame pacing of the characters.
  const DetailSettings& detail() const { return detail_; }
  // The interface's scale; 0: chosen from the window's height.
  double interface_scale() const { return interface_scale_; }
  // Factor on how far a mouse drag turns the camera.
  double mouse_sensitivity() const { return mouse_sensitivity_; }
  const VoiceSettings& voice() const { return voice_; }
  // "en", "ja", or "auto" (anything else): the system's language. Applies
  // from the next start.
  const std::string& language() const { return language_; }

  // The menu's changes; window size and full screen apply from the next start.
  void set_fullscreen(bool on) { fullscreen_ = on; }
  void set_screen_size(int width, int height) {
    screen_width_ = width;
    screen_height_ = height;
  }
  void set_background_fps(int fps) { background_fps_ = fps; }
  void set_interface_scale(double scale) { interface_scale_ = scale; }
  void set_mouse_sensitivity(double factor) { mouse_sensitivity_ = factor; }
  void set_language(const std::string& language) { language_ = language; }
  // SDL device names; empty: the system's default.
  void set_voice_devices(const std::string& microphone, const std::string& output) {
    voice_.microphone = microphone;
    voice_.output = output;
  }
  // "off", "ground" or "full"; none ("auto") leaves it to the frame times.
  std::optional<Shadows> shadows() const { return ParseShadows(shadows_); }

  // Fixed physics steps a second for the characters' hair and skirts.
  float physics_rate() const { return physics_rate_; }
  // Height units from the local player within which others are simulated.
  float physics_distance() const { return physics_distance_; }

 private:
  bool fullscreen_ = false;
  int screen_width_ = 800;
  int screen_height_ = 600;
  bool antialias_ = false;
  std::uint16_t port_ = 39390;
  int max_local_storage_size_ = 512000;
  double script_time_limit_ = 0.2;
  double script_load_time_limit_ = 5;
  std::uint16_t udp_port_ = 39391;
  int background_fps_ = 10;
  float edge_size_ = 1.0f;
  std::string local_server_address_ = "127.0.0.1";
  DetailSettings detail_;
  double interface_scale_ = 0;
  double mouse_sensitivity_ = 1.0;
  std::string shadows_ = "auto";
  float physics_rate_ = 120.0f;
  float physics_distance_ = 40.0f;
  VoiceSettings voice_;
  std::string language_ = "auto";
  ManagerAccessorPtr manager_accessor_;
};
