#include "server/net/server_config.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <exception>
#include <type_traits>

#include "network/text.h"

namespace {

// A top-level leaf whose whole text is a T; objects, arrays, fractions for
// ints and out-of-range values leave the default.
template <class T>
void Read(const boost::property_tree::ptree& tree, const char* key, T& value) {
  const auto child = tree.get_child_optional(boost::property_tree::ptree::path_type(key, '\0'));
  if (!child || !child->empty()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    value = child->data();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (auto flag = ParseBool(child->data())) value = *flag;
  } else if (auto number = ParseNumber<T>(child->data())) {
    value = *number;
  }
}

}  // namespace

ServerConfig ServerConfig::Load(const std::string& path) {
  ServerConfig config;
  boost::property_tree::ptree tree;
  try {
    boost::property_tree::read_json(path, tree);
  } catch (const std::exception&) {
    return config;
  }
  Read(tree, "port", config.port);
  Read(tree, "bind_address", config.bind_address);
  Read(tree, "max_total_read_average", config.max_total_read_average);
  Read(tree, "max_session_read_average", config.max_session_read_average);
  Read(tree, "min_session_read_average", config.min_session_read_average);
  Read(tree, "handshake_timeout", config.handshake_timeout);
  Read(tree, "idle_timeout", config.idle_timeout);
  Read(tree, "max_sessions_per_address", config.max_sessions_per_address);
  Read(tree, "max_unproven_per_address", config.max_unproven_per_address);
  Read(tree, "max_unfinished_sessions", config.max_unfinished_sessions);
  Read(tree, "max_connects_per_minute", config.max_connects_per_minute);
  Read(tree, "ban_seconds", config.ban_seconds);
  Read(tree, "max_accounts", config.max_accounts);
  Read(tree, "max_json_bytes", config.max_json_bytes);
  Read(tree, "max_log_bytes", config.max_log_bytes);
  Read(tree, "allow_protocol_v1", config.allow_protocol_v1);
  Read(tree, "allow_protocol_v2", config.allow_protocol_v2);
  Read(tree, "nats_url", config.nats_url);
  Read(tree, "world_name", config.world_name);
  Read(tree, "nats_replicas", config.nats_replicas);
  Read(tree, "interest_radius", config.interest_radius);
  Read(tree, "voice_radius", config.voice_radius);
  Read(tree, "voice_max_speakers", config.voice_max_speakers);
  Read(tree, "voice_bytes_per_second", config.voice_bytes_per_second);
  Read(tree, "access", config.access);
  return config;
}
