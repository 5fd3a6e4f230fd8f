/*
 * Reads the client's settings from a JSON file and writes back a part of them. One table ties the
 * names in the file to the fields, and Load fills a fresh object through it, corrects two physics
 * values and only then replaces the current settings. Save does not use the table: it merges its
 * own list of values into what the file holds at that moment. A new setting therefore needs an
 * entry in the table to be read, and a line in Save as well if the client is to store it.
 */
#include "client/managers/config_manager.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <filesystem>

ConfigManager::ConfigManager(const ManagerAccessorPtr& manager_accessor)
    : manager_accessor_(manager_accessor) {}

// Built on the first call and shared afterwards. Entries with two member pointers reach into a
// nested struct, so "detail_near" sets near inside detail_ while the file itself stays flat.
const network::SettingsTable<ConfigManager>& ConfigManager::Settings() {
  static const network::SettingsTable<ConfigManager> table = {
      {"fullscreen", &network::Field<&ConfigManager::fullscreen_>},
      {"screen_width", &network::Field<&ConfigManager::screen_width_>},
      {"screen_height", &network::Field<&ConfigManager::screen_height_>},
      {"antialias", &network::Field<&ConfigManager::antialias_>},
      {"port", &network::Field<&ConfigManager::port_>},
      {"udp_port", &network::Field<&ConfigManager::udp_port_>},
      {"max_local_storage_size", &network::Field<&ConfigManager::max_local_storage_size_>},
      {"script_time_limit", &network::Field<&ConfigManager::script_time_limit_>},
      {"script_load_time_limit", &network::Field<&ConfigManager::script_load_time_limit_>},
      {"edge_size", &network::Field<&ConfigManager::edge_size_>},
      {"background_fps", &network::Field<&ConfigManager::background_fps_>},
      {"local_server_address", &network::Field<&ConfigManager::local_server_address_>},
      {"detail_near", &network::Field<&ConfigManager::detail_, &DetailSettings::near>},
      {"detail_far", &network::Field<&ConfigManager::detail_, &DetailSettings::far>},
      {"detail_crowd", &network::Field<&ConfigManager::detail_, &DetailSettings::crowd>},
      {"frame_target", &network::Field<&ConfigManager::detail_, &DetailSettings::frame_target>},
      {"detail_pinned", &network::Field<&ConfigManager::detail_, &DetailSettings::pinned>},
      {"max_model_rank", &network::Field<&ConfigManager::detail_, &DetailSettings::max_rank>},
      {"interface_scale", &network::Field<&ConfigManager::interface_scale_>},
      {"mouse_sensitivity", &network::Field<&ConfigManager::mouse_sensitivity_>},
      {"shadows", &network::Field<&ConfigManager::shadows_>},
      {"physics_rate", &network::Field<&ConfigManager::physics_rate_>},
      {"physics_distance", &network::Field<&ConfigManager::physics_distance_>},
      {"voice", &network::Field<&ConfigManager::voice_, &VoiceSettings::enabled>},
      {"voice_push_to_talk", &network::Field<&ConfigManager::voice_, &VoiceSettings::push_to_talk>},
      {"voice_threshold", &network::Field<&ConfigManager::voice_, &VoiceSettings::threshold>},
      {"voice_microphone", &network::Field<&ConfigManager::voice_, &VoiceSettings::microphone>},
      {"voice_output", &network::Field<&ConfigManager::voice_, &VoiceSettings::output>},
      {"voice_echo_cancellation",
       &network::Field<&ConfigManager::voice_, &VoiceSettings::echo_cancellation>},
      {"voice_range", &network::Field<&ConfigManager::voice_, &VoiceSettings::range>},
      {"voice_falloff", &network::Field<&ConfigManager::voice_, &VoiceSettings::falloff>},
      {"language", &network::Field<&ConfigManager::language_>},
  };
  return table;
}

void ConfigManager::Load(const std::string& filename) {
  boost::property_tree::ptree tree;
  // Throws when the file is missing or is not valid JSON. The exception goes to the caller, and as
  // *this is assigned only at the end, the settings in use stay as they were.
  boost::property_tree::read_json(filename, tree);
  // Keys the file lacks go back to their defaults, not to what was loaded before.
  ConfigManager loaded(manager_accessor_);
  network::ReadSettings(tree, Settings(), loaded);
  // The kit takes 10 … 1000 physics steps a second; anything else is the default.
  const ConfigManager defaults;
  // Written as a negated range so that NaN, for which every comparison is false, also falls back
  // to the default. A rate of 5 is replaced, 60 is kept.
  if (!(loaded.physics_rate_ >= 10.0f && loaded.physics_rate_ <= 1000.0f)) loaded.physics_rate_ = defaults.physics_rate_;
  // Zero is accepted here; negative values and NaN are replaced.
  if (!(loaded.physics_distance_ >= 0.0f)) loaded.physics_distance_ = defaults.physics_distance_;
  *this = loaded;
}

void ConfigManager::Save(const std::string& filename) const {
  using boost::property_tree::ptree;
  ptree tree;
  try {
    // The file is read again so that keys not put below, such as "port", keep the values they have
    // there, including edits made since Load.
    boost::property_tree::read_json(filename, tree);
  } catch (const boost::property_tree::ptree_error&) {
    // A missing or broken file is no error here: the new one then holds just the keys put below.
    tree.clear();
  }
  auto put = [&tree](const std::string& key, const auto& value) {
    // The path separator is set to a null character in place of the default dot, so a key is taken
    // whole and not split into nested objects.
    tree.put(ptree::path_type(key, '\0'), value);
  };
  put("fullscreen", fullscreen_);
  put("screen_width", screen_width_);
  put("screen_height", screen_height_);
  put("background_fps", background_fps_);
  put("interface_scale", interface_scale_);
  put("mouse_sensitivity", mouse_sensitivity_);
  put("language", language_);
  put("voice_microphone", voice_.microphone);
  put("voice_output", voice_.output);
  // Written beside the target and then renamed over it, so a write that fails part-way throws
  // before the old file is touched. Being in the same directory keeps the rename within one file
  // system.
  const std::string temporary = filename + ".tmp";
  boost::property_tree::write_json(temporary, tree);
  std::filesystem::rename(temporary, filename);
}
