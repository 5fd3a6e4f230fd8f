/*
 * Turns a motion name into one-line card JSON and reads such JSON, together with the server's info
 * JSON, back into a sender id and a name.
 */
#include "client/managers/motion_message.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "network/text.h"

namespace pt = boost::property_tree;

std::string MotionMessage(const std::string& name) {
  pt::ptree message;
  message.put("type", "motion");
  message.put("name", name);
  std::ostringstream text;
  // Even without pretty printing write_json ends its output with a newline, which the loop below
  // strips.
  pt::write_json(text, message, false);
  std::string json = text.str();
  while (!json.empty() && json.back() == '\n') json.pop_back();
  return json;
}

std::optional<MotionRequest> ReadMotionMessage(const std::string& info_json,
                                               const std::string& json) {
  // Most messages are chat: only those that can be motions are parsed.
  if (json.find("\"motion\"") == std::string::npos) return std::nullopt;
  pt::ptree info, message;
  try {
    std::istringstream info_text(info_json), text(json);
    pt::read_json(info_text, info);
    pt::read_json(text, message);
  } catch (const pt::ptree_error&) {
    return std::nullopt;
  }
  // The text search lets some other messages through: {"type": "chat", "name": "motion"} passes it
  // and is turned away here.
  if (message.get<std::string>("type", "") != "motion") return std::nullopt;
  MotionRequest request;
  request.name = message.get<std::string>("name", "");
  const auto id = ParseNumber<std::uint32_t>(info.get<std::string>("id", ""));
  if (!id || *id == 0 || request.name.empty() || request.name.size() > 64) return std::nullopt;
  request.id = *id;
  return request;
}
