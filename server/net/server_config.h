// The server's settings, read once from config.json in the working directory.
// Every key falls back to its default silently: a missing file, bad JSON, a
// missing key or a value of the wrong type are all the same as "not set".
// A new key is a member here and a row of Settings().
#pragma once

#include <cstdint>
#include <string>

#include "network/settings.h"

struct ServerConfig {
  uint16_t port = 39390;
  int max_total_read_average = 5000;
  int max_session_read_average = 500;
  int min_session_read_average = 100;
  // Defences against one hostile user; times in seconds.
  int handshake_timeout = 10;
  int idle_timeout = 300;
  int max_sessions_per_address = 8;
  int max_unproven_per_address = 4;
  // Sessions in the key exchange at once, from everywhere; 0 takes half the
  // descriptors (see descriptors.h).
  int max_unfinished_sessions = 0;
  int max_connects_per_minute = 30;
  int max_sessions_per_key = 2;
  int ban_seconds = 300;
  int max_accounts = 100000;
  int max_json_bytes = 16384;
  uint64_t max_log_bytes = 10 << 20;
  // Protocol version 1 logins can be impersonated: accepted only when set.
  bool allow_protocol_v1 = false;
  // Protocol version 2 clients cannot check the server key: accepted only when set.
  bool allow_protocol_v2 = false;
  // Cluster mode: empty, the server is alone; else one front of the world
  // `world_name` on the NATS server(s) at this URL (a comma-separated list
  // for a NATS cluster).
  std::string nats_url;
  std::string world_name = "default";
  // Copies of the account bucket a NATS cluster keeps (1 to 5): 3 on a
  // cluster of three keeps the accounts when one of them is lost.
  int nats_replicas = 1;
  // The secret every front of the world holds; what a front puts on NATS
  // is sealed with it, and nothing else is taken from there.
  std::string world_key_file = "world_key";
  // NATS without credentials in nats_url is refused unless this is set.
  bool nats_insecure = false;
  // TLS to NATS: the CA that signed its certificate, and this front's own
  // certificate and key when NATS asks for one.
  std::string nats_ca_file;
  std::string nats_cert_file;
  std::string nats_key_file;
  // What one front may send to the others, in bytes a second (each message
  // counted with 256 bytes more); beyond it its messages are dropped. 0: no cap.
  int nats_front_bytes_per_second = 8000000;
  // Positions reach only users within this distance (world units); 0: all.
  int interest_radius = 0;
  // Within it, a listener hears those in the first of `position_rings`
  // rings at up to `position_rate` positions a second, each ring out at
  // half the rate (rings 0: every position).
  int position_rings = 0;
  int position_rate = 10;
  // Voice reaches listeners within this distance (world units; 400 is 20 m
  // at the town's scale of 20 units a metre; 0: all), at most the loudest
  // `voice_max_speakers` at a time, and a speaker may send this much.
  int voice_radius = 400;
  int voice_max_speakers = 4;
  int voice_bytes_per_second = 12000;
  // Shared models: the largest bundle taken, what the store keeps before
  // it evicts the least recently used, models a user may offer an hour,
  // and the bytes of models a session may move a second.
  uint64_t max_model_bytes = 64ull << 20;
  uint64_t max_model_store_bytes = 2ull << 30;
  int max_model_uploads_per_hour = 10;
  int model_bytes_per_second = 8 << 20;
  // "open" or "invite" (only keys in allowed_users.txt log in).
  std::string access = "open";
  // The address the TCP and UDP sockets are bound to; 0.0.0.0: every IPv4
  // address. A client's local server gets its client's setting instead.
  std::string bind_address = "0.0.0.0";

  // Each config.json key and the member it sets, in the shipped file's order.
  static const network::SettingsTable<ServerConfig>& Settings();
  static ServerConfig Load(const std::string& path = "config.json");
  bool operator==(const ServerConfig&) const = default;
};
