// The command line of qln-bot.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct BotOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 39390;
  int users = 10;
  double duration = 30;    // seconds of walking and chatting
  double chat_every = 1;   // seconds between one bot's messages; 0: no chat
  std::string keys = "qln_bot_keys";
  bool json = false;
  // --threads: event-loop threads the users share (0: one per core).
  int threads = 0;
  // --ramp: users that start connecting each second (0: all at once).
  double ramp = 0;
  // --area: the users walk in a square of this half width around the
  // stage's middle (world units); a small one makes a dense crowd.
  double area = 300;
  // --hosts: the fronts of one world, bot i on front i modulo their number;
  // empty: every bot on host:port.
  std::vector<std::pair<std::string, std::uint16_t>> hosts;
  // --source FIRST-LAST: IPv4 addresses (host order) the bots connect from,
  // bot i from the i-th modulo their number; none: against a 127.x server
  // bot i from 127.1.0.1 + i, so every user has an address of its own,
  // else the system's choice.
  std::uint32_t source_first = 0, source_count = 0;
  // --voice FILE: a 48 kHz mono 16-bit WAV the first --speakers bots say
  // over and over; --record DIR: DIR/bot-N.wav of what bot N heard.
  std::string voice;
  int speakers = 1;
  std::string record;

  // Where bot `index` connects.
  std::pair<std::string, std::uint16_t> Front(int index) const {
    return hosts.empty() ? std::make_pair(host, port) : hosts[index % hosts.size()];
  }
  // The local address bot `index` connects from; empty for the system's.
  std::string Source(int index) const;
  // Event-loop threads for `users` users.
  int Threads() const;
};

extern const char kBotUsage[];

// Throws std::invalid_argument naming the bad argument.
BotOptions ParseBotOptions(int argc, char** argv);
