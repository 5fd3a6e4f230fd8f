// The server's settings, read once from config.json in the working directory.
// Every key falls back to its default silently: a missing file, bad JSON, a
// missing key or a value of the wrong type are all the same as "not set".
#pragma once

#include <cstdint>
#include <string>

struct ServerConfig {
  uint16_t port = 39390;
  int max_total_read_average = 5000;
  int max_session_read_average = 500;
  int min_session_read_average = 100;

  static ServerConfig Load(const std::string& path = "config.json");
};
