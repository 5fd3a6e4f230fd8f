#include "client/managers/config_manager.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <optional>

#include "network/text.h"

namespace {

using boost::property_tree::ptree;

// The leaf's text, or nothing for a missing key or an object/array value.
std::optional<std::string> Leaf(const ptree& tree, const std::string& key) {
  const auto child = tree.get_child_optional(ptree::path_type(key, '.'));
  if (!child || !child->empty()) return std::nullopt;
  return child->data();
}

template <class T>
T Number(const ptree& tree, const std::string& key, T fallback) {
  const auto text = Leaf(tree, key);
  return text ? ParseNumber<T>(*text).value_or(fallback) : fallback;
}

bool Bool(const ptree& tree, const std::string& key, bool fallback) {
  const auto text = Leaf(tree, key);
  return text ? ParseBool(*text).value_or(fallback) : fallback;
}

}  // namespace

ConfigManager::ConfigManager(const ManagerAccessorPtr& manager_accessor)
    : manager_accessor_(manager_accessor) {}

void ConfigManager::Load(const std::string& filename) {
  ptree tree;
  boost::property_tree::read_json(filename, tree);

  const ConfigManager defaults;
  fullscreen_ = Bool(tree, "fullscreen", defaults.fullscreen_);
  screen_width_ = Number(tree, "screen_width", defaults.screen_width_);
  screen_height_ = Number(tree, "screen_height", defaults.screen_height_);
  antialias_ = Bool(tree, "antialias", defaults.antialias_);
  port_ = Number(tree, "port", defaults.port_);
  max_local_storage_size_ =
      Number(tree, "max_local_storage_size", defaults.max_local_storage_size_);
  script_time_limit_ = Number(tree, "script_time_limit", defaults.script_time_limit_);
  udp_port_ = Number(tree, "udp_port", defaults.udp_port_);
  edge_size_ = Number(tree, "edge_size", defaults.edge_size_);
  background_fps_ = Number(tree, "background_fps", defaults.background_fps_);
  local_server_address_ = Leaf(tree, "local_server_address").value_or(defaults.local_server_address_);
  detail_.near = Number(tree, "detail_near", defaults.detail_.near);
  detail_.far = Number(tree, "detail_far", defaults.detail_.far);
  detail_.crowd = Number(tree, "detail_crowd", defaults.detail_.crowd);
  detail_.frame_target = Number(tree, "frame_target", defaults.detail_.frame_target);
  detail_.pinned = Bool(tree, "detail_pinned", defaults.detail_.pinned);
}
