// One simulated user: the real client network object and handshake, then
// what a client's main thread does once logged in (a walk sent as positions
// every 30 frames, chat messages through the JSON channel) and checks of
// everything that comes back.
//
// A bot is driven by its group's event-loop thread only (under the group's
// lock, which the tally takes too); its client runs on that same loop. Only
// what BotShared holds is read across bots.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/audio/voice_codec.h"
#include "client/managers/account_manager.h"
#include "client/network/client.h"
#include "tools/qln_bot/latency_histogram.h"

using BotClock = std::chrono::steady_clock;

// Stages of a run, set by the run and read by every bot. Users talk and walk
// from their login on; what is sent while others still log in (the ramp) is
// measured but not owed to anybody.
enum class BotPhase { kLogin, kRun, kDrain, kStop };

// Server id to bot index for every bot logged in, written once per login and
// read by every group without a lock: open addressing over atomics.
class BotIds {
 public:
  explicit BotIds(int users);
  void Add(int id, int index);
  int Find(int id) const;  // -1 when unknown

 private:
  std::size_t mask_;
  std::unique_ptr<std::atomic<int>[]> ids_;      // 0: free
  std::unique_ptr<std::atomic<int>[]> indexes_;  // -1 until written
};

// The last positions each bot sent and when, so a receiver can tell how long
// one took. A slot read while it is rewritten at worst misses a sample.
struct BotPositionsSent {
  static constexpr int kSlots = 4;
  std::atomic<std::uint64_t> position[kSlots];
  std::atomic<std::int64_t> sent_us[kSlots];
  std::atomic<unsigned> next{0};
  BotPositionsSent();
  void Add(std::uint64_t packed, std::int64_t us);
  // When `packed` went out, if exactly one recent slot holds it (a user
  // standing still sends the same position over and over).
  std::optional<std::int64_t> SentAt(std::uint64_t packed) const;
};

// What all bots of a run share.
struct BotShared {
  BotShared(int users, double chat_every);

  int users;
  std::chrono::microseconds chat_every;  // zero: no chat
  std::string run;                       // tells this run's messages from others'
  std::string run_marker;                // how the run shows in a message
  // The server's id of each bot, 0 until it is known.
  std::unique_ptr<std::atomic<int>[]> ids;
  std::atomic<BotPhase> phase{BotPhase::kLogin};
  BotIds id_index;
  std::unique_ptr<BotPositionsSent[]> positions_sent;
  // Where the run's users walk: a square of this half width around the
  // stage's middle, in world units.
  double area = 300;
  // The server keys the bots know, kept in their keys folder.
  std::shared_ptr<network::KnownServers> known_servers;
  // A server that failed the key check is reported once, not per bot.
  std::atomic<bool> key_refusal_reported{false};
  BotClock::time_point run_start;
  // --voice: what the first `speakers` bots say, over and over, while the
  // run lasts (48 kHz mono); --record: every bot keeps what it hears.
  std::vector<std::int16_t> voice;
  int speakers = 0;
  bool record = false;
};

// What a phase of the run measured. Latencies in microseconds.
struct BotPhaseStats {
  LatencyHistogram chat;
  LatencyHistogram position;
  std::int64_t chat_received = 0;
  std::int64_t positions = 0;
  void Merge(const BotPhaseStats& other);
};

// Per group of bots: what needs no per-sender detail.
struct BotGroupStats {
  BotPhaseStats ramp;    // while users still log in
  BotPhaseStats steady;  // from the start of the run on
  std::int64_t wrong_sender = 0;
  BotPhaseStats& Now(const BotShared& shared) {
    return shared.phase.load(std::memory_order_acquire) == BotPhase::kLogin ? ramp : steady;
  }
};

// One receiver's record of every sender's messages: the highest sequence
// number seen of each, and the rare numbers below it not seen (yet). Four
// bytes a pair, since ten thousand users make a hundred million pairs.
class BotTracks {
 public:
  explicit BotTracks(int users) : last_(users, 0) {}
  void Add(int sender, int seq);
  int last(int sender) const { return last_[sender]; }
  std::int64_t received(int sender) const;
  std::int64_t gaps() const { return gap_count_; }
  std::int64_t duplicated() const { return duplicated_; }
  std::int64_t out_of_order() const { return out_of_order_; }

 private:
  std::vector<std::int32_t> last_;
  std::unordered_map<int, std::set<int>> gaps_;  // by sender
  std::int64_t gap_count_ = 0;
  std::int64_t duplicated_ = 0;
  std::int64_t out_of_order_ = 0;
};

class Bot {
 public:
  enum class State { kIdle, kConnecting, kLoggedIn, kRefused, kBanished, kFailed };

  Bot(int index, std::shared_ptr<AccountManager> account, BotShared& shared);
  ~Bot();
  Bot(const Bot&) = delete;
  Bot& operator=(const Bot&) = delete;

  // Makes the network object, which connects and runs the key exchange on
  // `loop`, from `source`, a local address, unless it is empty.
  void Connect(const std::string& host, std::uint16_t port, const std::string& source,
               const network::Client::Loop& loop);
  // Handles what has arrived, then sends what is due.
  void Tick(BotClock::time_point now, BotGroupStats& stats);
  // Ends the connection; its loss is then no banishment.
  void Close();

  int index() const { return index_; }
  State state() const { return state_; }
  bool ever_logged_in() const { return ever_logged_in_; }
  BotClock::time_point login_time() const { return login_time_; }
  // Logged in before the run began and still there: it must see everything.
  bool steady() const { return state_ == State::kLoggedIn && logged_in_before_run_; }
  std::int64_t sent() const { return sent_; }
  std::int64_t positions_sent() const { return positions_sent_; }
  const BotTracks& tracks() const { return tracks_; }
  bool saw_position_of(int index) const { return seen_position_[index] != 0; }
  std::int64_t voice_sent() const { return voice_sent_; }
  std::int64_t voice_heard() const { return voice_heard_; }
  // Bytes on the wire of what it said and heard: each frame's datagram with
  // its IP and UDP headers (or, over the session, the payload alone).
  std::int64_t voice_bytes_sent() const { return voice_bytes_sent_; }
  std::int64_t voice_bytes_heard() const { return voice_bytes_heard_; }
  // What it heard from the start of the run, each speaker's frames in the
  // order of their sequence numbers, mixed (48 kHz mono).
  const std::vector<std::int16_t>& recording() const { return recording_; }

 private:
  void Handle(const network::Command& command, BotClock::time_point now, BotGroupStats& stats);
  void OnJSON(const network::Command& command, BotGroupStats& stats);
  void OnPosition(const network::Command& command, BotGroupStats& stats);
  void SendDue(BotClock::time_point now);
  void SendPosition(BotClock::time_point now);
  // The walk: to a random point of the area, a stand of a few seconds there,
  // then on to the next.
  void Walk(BotClock::time_point now);
  void SendChat();
  void SendVoice(BotClock::time_point now);
  std::size_t WireBytes(std::size_t payload) const;
  void Hear(BotClock::time_point now);
  void End(State state);

  const int index_;
  std::shared_ptr<AccountManager> account_;
  BotShared& shared_;
  std::unique_ptr<network::Client> client_;

  State state_ = State::kIdle;
  bool admitted_ = false;     // the server asked for the fingerprint
  bool refused_ = false;      // the server said it is full
  bool closing_ = false;
  bool ever_logged_in_ = false;
  bool logged_in_before_run_ = false;
  BotClock::time_point login_time_{};

  BotClock::time_point next_position_{};
  BotClock::time_point next_chat_{};
  bool walking_ = false;
  std::mt19937 random_;
  double x_ = 0, z_ = 0, heading_ = 0;
  double target_x_ = 0, target_z_ = 0;
  BotClock::time_point stand_until_{};
  BotClock::time_point walked_at_{};
  std::int64_t sent_ = 0;
  std::int64_t positions_sent_ = 0;

  bool voice_started_ = false;
  std::unique_ptr<audio::VoiceEncoder> encoder_;
  std::size_t voice_at_ = 0;  // next sample of the voice to say
  std::uint16_t voice_sequence_ = 0;
  BotClock::time_point next_voice_{};
  std::int64_t voice_sent_ = 0;
  std::int64_t voice_heard_ = 0;
  std::int64_t voice_bytes_sent_ = 0;
  std::int64_t voice_bytes_heard_ = 0;
  struct Heard {
    std::unique_ptr<audio::VoiceDecoder> decoder;
    std::size_t start = 0;         // where its first frame went in the recording
    std::uint16_t first = 0;       // and that frame's sequence number
    std::int64_t unwrapped = -1;   // the newest sequence number seen, unwrapped
  };
  std::map<std::uint32_t, Heard> heard_;  // by speaker
  std::vector<std::int16_t> recording_;

  BotTracks tracks_;                      // by sender index
  std::vector<char> seen_position_;       // by sender index
};
