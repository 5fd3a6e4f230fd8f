#include "server/server_config.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <exception>

namespace {

template <class T>
void Read(const boost::property_tree::ptree& tree, const char* key, T& value) {
  // get_optional<T> fails on text that is not entirely a T ("12x", 1.5, true).
  if (auto found = tree.get_optional<T>(boost::property_tree::ptree::path_type(key, '\0'))) {
    value = *found;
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
  // Read wide and range-check: the stream reader would turn "-1" into 65535.
  long long port = -1;
  Read(tree, "port", port);
  if (port >= 0 && port <= 0xFFFF) config.port = static_cast<uint16_t>(port);
  Read(tree, "max_total_read_average", config.max_total_read_average);
  Read(tree, "max_session_read_average", config.max_session_read_average);
  Read(tree, "min_session_read_average", config.min_session_read_average);
  return config;
}
