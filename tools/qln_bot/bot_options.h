// The command line of qln-bot.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

struct BotOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 39390;
  int users = 10;
  double duration = 30;    // seconds of walking and chatting
  double chat_every = 1;   // seconds between one bot's messages; 0: no chat
  std::string keys = "qln_bot_keys";
  bool json = false;
};

extern const char kBotUsage[];

// Throws std::invalid_argument naming the bad argument.
BotOptions ParseBotOptions(int argc, char** argv);
