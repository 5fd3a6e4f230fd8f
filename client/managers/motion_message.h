// Emotes travel as card JSON through command 20/21: {"type": "motion",
// "name": NAME}, which old clients' cards simply ignore.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

std::string MotionMessage(const std::string& name);

struct MotionRequest {
  std::uint32_t id = 0;  // the sender, from the server's info JSON
  std::string name;
};

// Command 21's two texts as a motion message; nothing for anything else,
// a sender id of 0 or a name empty or longer than 64 bytes.
std::optional<MotionRequest> ReadMotionMessage(const std::string& info_json,
                                               const std::string& json);
