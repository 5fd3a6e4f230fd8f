// What a load run found, as the progress line, the final text and JSON.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct BotReport {
  std::string host;
  std::uint16_t port = 0;
  int users = 0;
  // Where the users are now; they always add up to `users`.
  int logged_in = 0;   // logged in and still connected
  int connecting = 0;  // in the key exchange
  int refused = 0;     // the server was full
  int banished = 0;    // closed by the server after it had admitted them
  int failed = 0;      // no connection, no answer, another protocol version
  int logins = 0;               // users that got in at some point
  double login_seconds = 0;     // from the first connect to the last login
  double seconds = 0;           // of walking and chatting

  // Chat: each message a bot sends should reach every bot that was logged in
  // when the run began and stayed; `expected` counts those copies. Messages
  // of a bot that lost its connection count up to the last one anybody got.
  std::int64_t sent = 0;
  std::int64_t expected = 0;
  std::int64_t delivered = 0;
  std::int64_t missing = 0;
  std::int64_t duplicated = 0;
  std::int64_t out_of_order = 0;
  std::int64_t wrong_sender = 0;  // info JSON or position naming someone else
  double latency_p50_ms = 0;
  double latency_p99_ms = 0;
  double latency_max_ms = 0;

  // Voice (--voice): frames said and heard, and the bitrates on the wire
  // over the steady run: per speaker on average, and of the listener that
  // received the most.
  int speakers = 0;
  std::int64_t voice_sent = 0;
  std::int64_t voice_heard = 0;
  double voice_up_kbps = 0;
  double voice_down_kbps_max = 0;

  std::int64_t positions = 0;
  double positions_per_second = 0;
  // (receiver, sender) pairs of staying bots where no position arrived.
  std::int64_t positions_unseen = 0;

  // Each phase on its own: the ramp (users still arriving; what is said
  // then is measured but not owed) and the steady run. Latencies p50, p95
  // and p99; bot_cores is the bots' own CPU (1 = one core), so a run tells
  // whether the bots or the servers were the limit.
  struct Phase {
    double seconds = 0;
    double bot_cores = 0;
    std::int64_t chat_received = 0;
    std::int64_t positions = 0;
    std::array<double, 3> chat_ms{};
    std::array<double, 3> position_ms{};
    std::string Text(const char* name) const;
    std::string Json() const;
  };
  Phase ramp, steady;
  // The bots' threads when the run proper began: event loops, key pool and
  // the watcher, however many users.
  int threads = 0;

  bool interrupted = false;

  double handshakes_per_second() const;
  // Everybody stayed logged in and every check held.
  bool Passed() const;

  std::string ProgressLine(double elapsed_seconds) const;
  std::string Text() const;
  std::string Json() const;
};
