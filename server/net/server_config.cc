/*
 * Reads the server's settings from a JSON file into a ServerConfig. Load starts with a struct
 * holding the member defaults, parses the file into a property tree, and passes both to
 * ReadSettings together with the table from Settings. That table is the one link between the key
 * names an operator writes and the members the server reads.
 */
#include "server/net/server_config.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <exception>

// Each row pairs a JSON key with a Field instantiated on a pointer to member, so the member's own
// type is fixed at compile time and no row has to name it. The key is a separate string: renaming
// a member leaves existing configuration files valid, while changing the string does not.
const network::SettingsTable<ServerConfig>& ServerConfig::Settings() {
  // Built at the first call and kept until the program ends, so the returned reference stays valid
  // for callers that hold on to it.
  static const network::SettingsTable<ServerConfig> table = {
      {"port", &network::Field<&ServerConfig::port>},
      {"max_total_read_average", &network::Field<&ServerConfig::max_total_read_average>},
      {"max_session_read_average", &network::Field<&ServerConfig::max_session_read_average>},
      {"min_session_read_average", &network::Field<&ServerConfig::min_session_read_average>},
      {"handshake_timeout", &network::Field<&ServerConfig::handshake_timeout>},
      {"idle_timeout", &network::Field<&ServerConfig::idle_timeout>},
      {"max_sessions_per_address", &network::Field<&ServerConfig::max_sessions_per_address>},
      {"max_unproven_per_address", &network::Field<&ServerConfig::max_unproven_per_address>},
      {"max_unfinished_sessions", &network::Field<&ServerConfig::max_unfinished_sessions>},
      {"max_connects_per_minute", &network::Field<&ServerConfig::max_connects_per_minute>},
      {"max_sessions_per_key", &network::Field<&ServerConfig::max_sessions_per_key>},
      {"ban_seconds", &network::Field<&ServerConfig::ban_seconds>},
      {"max_accounts", &network::Field<&ServerConfig::max_accounts>},
      {"max_json_bytes", &network::Field<&ServerConfig::max_json_bytes>},
      {"max_log_bytes", &network::Field<&ServerConfig::max_log_bytes>},
      {"allow_protocol_v1", &network::Field<&ServerConfig::allow_protocol_v1>},
      {"allow_protocol_v2", &network::Field<&ServerConfig::allow_protocol_v2>},
      {"nats_url", &network::Field<&ServerConfig::nats_url>},
      {"world_name", &network::Field<&ServerConfig::world_name>},
      {"nats_replicas", &network::Field<&ServerConfig::nats_replicas>},
      {"world_key_file", &network::Field<&ServerConfig::world_key_file>},
      {"nats_insecure", &network::Field<&ServerConfig::nats_insecure>},
      {"nats_ca_file", &network::Field<&ServerConfig::nats_ca_file>},
      {"nats_cert_file", &network::Field<&ServerConfig::nats_cert_file>},
      {"nats_key_file", &network::Field<&ServerConfig::nats_key_file>},
      {"nats_front_bytes_per_second",
       &network::Field<&ServerConfig::nats_front_bytes_per_second>},
      {"interest_radius", &network::Field<&ServerConfig::interest_radius>},
      {"position_rings", &network::Field<&ServerConfig::position_rings>},
      {"position_rate", &network::Field<&ServerConfig::position_rate>},
      {"voice_radius", &network::Field<&ServerConfig::voice_radius>},
      {"voice_max_speakers", &network::Field<&ServerConfig::voice_max_speakers>},
      {"voice_bytes_per_second", &network::Field<&ServerConfig::voice_bytes_per_second>},
      {"max_model_bytes", &network::Field<&ServerConfig::max_model_bytes>},
      {"max_model_store_bytes", &network::Field<&ServerConfig::max_model_store_bytes>},
      {"max_model_uploads_per_hour", &network::Field<&ServerConfig::max_model_uploads_per_hour>},
      {"model_bytes_per_second", &network::Field<&ServerConfig::model_bytes_per_second>},
      {"access", &network::Field<&ServerConfig::access>},
      {"bind_address", &network::Field<&ServerConfig::bind_address>},
  };
  return table;
}

ServerConfig ServerConfig::Load(const std::string& path) {
  ServerConfig config;
  boost::property_tree::ptree tree;
  try {
    boost::property_tree::read_json(path, tree);
  } catch (const std::exception&) {
    // A missing file and a syntax error both end up here, since read_json throws for either. The
    // tree is not looked at after a failed parse, so a file broken halfway sets nothing, not even
    // the keys before the error.
    return config;
  }
  network::ReadSettings(tree, Settings(), config);
  return config;
}
