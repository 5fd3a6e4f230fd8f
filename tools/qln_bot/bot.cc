/*
 * Plays many users against a server and measures what reaches them. Each Bot drives one
 * network::Client: Tick hands the received commands to Handle, which moves the bot through its
 * login states, and then sends the positions, chat and voice that are due. The bots meet in
 * BotShared, which holds the current phase, the session id of every bot and the recent positions
 * each has sent. A chat message carries its own send time, while a position is timed by finding
 * the same coordinates among those its sender recorded. A bot enters its id in BotShared at login;
 * until then others cannot tell that its messages come from a bot.
 */
#include "tools/qln_bot/bot.h"

#include <boost/asio.hpp>
#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <string_view>

#include "network/header.h"
#include "network/logger.h"
#include "tools/qln_bot/bot_accounts.h"

namespace {

using namespace std::chrono_literals;
// A client sends its position every 30th frame, at 60 frames a second.
constexpr auto kPositionInterval = 500ms;
constexpr double kPi = 3.14159265358979323846;

// Two 32-bit random numbers as 16 hex digits, plus the terminator, fill the 17 characters. The id
// tells this run's chat messages from those of another run.
std::string RandomRunId() {
  std::random_device random;
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", random(), random());
  return text;
}

// Used for the time inside chat messages. It is the system clock, so setting that clock during a
// run shifts the chat delays.
std::int64_t WallMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The number after `key` in a text this tool wrote; nothing if absent.
std::optional<std::int64_t> NumberAfter(std::string_view text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const char* begin = text.data() + at + key.size();
  std::int64_t value = 0;
  // Reading stops at the first character that is no digit, such as the comma after a value. A
  // number too large for 64 bits counts as absent.
  const auto result = std::from_chars(begin, text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr == begin) return std::nullopt;
  return value;
}

// A UDP port nobody holds right now, for the network object to bind.
std::uint16_t FreeUdpPort() {
  boost::asio::io_context io;
  // Port 0 makes the system choose a free port. The socket closes on return, which frees the port
  // for the client to bind.
  boost::asio::ip::udp::socket socket(io, {boost::asio::ip::udp::v4(), 0});
  return socket.local_endpoint().port();
}

// Times positions. This clock never jumps, but its values mean something only within this process.
std::int64_t SteadyMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             BotClock::now().time_since_epoch())
      .count();
}

// Puts a position into one number that can be stored and compared atomically: x from bit 40, y
// from 24, z from 8, theta below. Going through uint16_t first keeps a negative value from
// spreading its sign over the higher fields. The top byte stays zero.
std::uint64_t Packed(std::int16_t x, std::int16_t y, std::int16_t z, std::uint8_t theta) {
  return static_cast<std::uint64_t>(static_cast<std::uint16_t>(x)) << 40 |
         static_cast<std::uint64_t>(static_cast<std::uint16_t>(y)) << 24 |
         static_cast<std::uint64_t>(static_cast<std::uint16_t>(z)) << 8 | theta;
}

}  // namespace

// An open-addressing hash table from session id to bot index. Its size is a power of two, so the
// mask can replace a division, and at least twice the number of users: 100 users get 256 slots.
BotIds::BotIds(int users) {
  std::size_t size = 16;
  while (size < static_cast<std::size_t>(users) * 2) size *= 2;
  mask_ = size - 1;
  ids_.reset(new std::atomic<int>[size]);
  indexes_.reset(new std::atomic<int>[size]);
  for (std::size_t i = 0; i < size; ++i) {
    // Id 0 marks a free slot, so a real id must not be 0.
    ids_[i] = 0;
    indexes_[i] = -1;
  }
}

void BotIds::Add(int id, int index) {
  // Tries the slots one after another from the hashed one, wrapping at the end. The loop ends only
  // at a free slot or at the same id, so the table must never fill up.
  for (std::size_t at = static_cast<std::size_t>(id) * 2654435761u & mask_;; at = (at + 1) & mask_) {
    int expected = 0;
    // Either claims the free slot or finds that it already holds this id, whose index is then
    // replaced. When two threads want one slot, one wins and the other moves on.
    if (ids_[at].compare_exchange_strong(expected, id) || expected == id) {
      indexes_[at].store(index, std::memory_order_release);
      return;
    }
  }
}

int BotIds::Find(int id) const {
  if (id == 0) return -1;
  for (std::size_t at = static_cast<std::size_t>(id) * 2654435761u & mask_;; at = (at + 1) & mask_) {
    const int here = ids_[at].load(std::memory_order_acquire);
    // Ids are not removed, so a free slot proves that the id is not further along.
    if (here == 0) return -1;
    // Still -1 if the id has been claimed but its index is not stored yet; callers treat that as
    // unknown.
    if (here == id) return indexes_[at].load(std::memory_order_acquire);
  }
}

BotPositionsSent::BotPositionsSent() {
  for (int i = 0; i < kSlots; ++i) {
    // Marks an empty slot. Packed leaves the top byte zero, so no real position equals it.
    position[i] = ~std::uint64_t{0};
    sent_us[i] = 0;
  }
}

// A ring: once all slots are used, the oldest entry is overwritten. The time is stored before the
// position is released, so a reader who sees the position also sees its time.
void BotPositionsSent::Add(std::uint64_t packed, std::int64_t us) {
  const unsigned slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  sent_us[slot].store(us, std::memory_order_relaxed);
  position[slot].store(packed, std::memory_order_release);
}

std::optional<std::int64_t> BotPositionsSent::SentAt(std::uint64_t packed) const {
  std::optional<std::int64_t> found;
  for (int i = 0; i < kSlots; ++i) {
    if (position[i].load(std::memory_order_acquire) != packed) continue;
    // The same position in two slots, as from a bot standing still, does not tell which sending
    // arrived, so no time is given.
    if (found) return std::nullopt;
    found = sent_us[i].load(std::memory_order_relaxed);
  }
  return found;
}

void BotPhaseStats::Merge(const BotPhaseStats& other) {
  chat.Merge(other.chat);
  position.Merge(other.position);
  chat_received += other.chat_received;
  positions += other.positions;
}

// The chat interval comes in seconds and is kept in microseconds: 2.5 becomes 2500000. The marker
// is built from the run id, so run must be declared before it, and it must match the text in
// SendChat character for character.
BotShared::BotShared(int users, double chat_every)
    : users(users),
      chat_every(std::llround(chat_every * 1e6)),
      run(RandomRunId()),
      run_marker("\"qln_bot\":{\"run\":\"" + run + "\""),
      ids(new std::atomic<int>[users]),
      id_index(users),
      positions_sent(new BotPositionsSent[users]) {
  // 0 means that the bot has not logged in yet.
  for (int i = 0; i < users; ++i) ids[i] = 0;
}

// The seed depends only on the index, so a bot draws the same random numbers in every run, while
// different bots draw different ones. The shared state is held by reference and must outlive the
// bot.
Bot::Bot(int index, std::shared_ptr<AccountManager> account, BotShared& shared)
    : index_(index),
      account_(std::move(account)),
      shared_(shared),
      random_(static_cast<unsigned>(index) * 7919u + 17u),
      tracks_(shared.users),
      seen_position_(shared.users, 0) {}

Bot::~Bot() { Close(); }

void Bot::Connect(const std::string& host, std::uint16_t port, const std::string& source,
                  const network::Client::Loop& loop) {
  state_ = State::kConnecting;
  // The port is free when picked but may be taken before the bind; a client
  // that could not bind has no session and is made again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A constructor that throws and a client without a session both use up an attempt. After three
    // the bot counts as failed.
    try {
      client_ = std::make_unique<network::Client>(account_->GetPublicKey(),
                                                  account_->GetPrivateKey(), host, port,
                                                  FreeUdpPort(), source, shared_.known_servers, &loop);
    } catch (const std::exception& e) {
      Logger::Error("%s: %s", BotName(index_), e.what());
      client_.reset();
      continue;
    }
    if (client_->GetSession()) return;
  }
  End(State::kFailed);
}

void Bot::Close() {
  // Set before the client goes, so that a lost connection is not taken for a failure.
  closing_ = true;
  client_.reset();  // closes the connection (we are on its loop's thread)
}

void Bot::End(State state) {
  state_ = state;
  // Should sending begin again, SendDue then chooses a new place and new times.
  walking_ = false;
}

// Commands are handled before sending, so a bot that logs in here can send in the same tick.
// Positions and chat already flow in the login phase; voice is sent only in the run proper, and
// only by the first bots up to the number of speakers.
void Bot::Tick(BotClock::time_point now, BotGroupStats& stats) {
  if (!client_) return;
  while (!client_->CommandQueueEmpty()) Handle(client_->PopCommand(), now, stats);
  const BotPhase phase = shared_.phase.load(std::memory_order_acquire);
  const bool running = phase == BotPhase::kLogin || phase == BotPhase::kRun;
  if (state_ == State::kLoggedIn && running) SendDue(now);
  if (voice_started_) {
    Hear(now);
    if (state_ == State::kLoggedIn && phase == BotPhase::kRun && index_ < shared_.speakers) {
      SendVoice(now);
    }
  }
}

std::size_t Bot::WireBytes(std::size_t payload) const {
  // IPv4 and UDP headers, then the datagram's header and tag around the payload.
  constexpr std::size_t kIpUdp = 28;
  // Without UDP the payload alone is counted, with no headers.
  if (client_->voice_mode() != network::kVoiceUdp) return payload;
  return kIpUdp + network::voice::kHeaderSize + payload + network::voice::kTagSize;
}

void Bot::SendVoice(BotClock::time_point now) {
  constexpr auto kFrame = std::chrono::milliseconds(20);
  // Made at the first frame, so bots that never speak have no encoder.
  if (!encoder_) {
    encoder_ = std::make_unique<audio::VoiceEncoder>();
    next_voice_ = now;
  }
  std::int16_t frame[audio::kFrameSamples];
  // Every frame that is due, so a late tick does not slow the voice down.
  for (; next_voice_ <= now; next_voice_ += kFrame) {
    for (int i = 0; i < audio::kFrameSamples; ++i) {
      frame[i] = shared_.voice[voice_at_];
      // The recording repeats from its start when it ends. It must not be empty when there are
      // speakers.
      voice_at_ = (voice_at_ + 1) % shared_.voice.size();
    }
    network::voice::Payload payload;
    payload.sequence = voice_sequence_++;
    payload.level = audio::FrameLevel(frame, audio::kFrameSamples);
    payload.frame = encoder_->Encode(frame);
    const std::string bytes = network::voice::EncodePayload(payload);
    client_->SendVoice(bytes);
    ++voice_sent_;
    voice_bytes_sent_ += static_cast<std::int64_t>(WireBytes(bytes.size()));
  }
}

void Bot::Hear(BotClock::time_point now) {
  for (const auto& frame : client_->PopVoice()) {
    const auto payload = network::voice::DecodePayload(frame.payload);
    if (!payload) continue;
    ++voice_heard_;
    voice_bytes_heard_ += static_cast<std::int64_t>(WireBytes(frame.payload.size()));
    // Frames are counted in every phase but decoded only for a recording, and only after login,
    // because their place is measured from the start of the run.
    if (!shared_.record || shared_.phase.load(std::memory_order_acquire) == BotPhase::kLogin) {
      continue;
    }
    // Each speaker has a decoder of its own, because decoding a frame depends on the frames before
    // it.
    Heard& heard = heard_[frame.speaker];
    if (!heard.decoder) {
      heard.decoder = std::make_unique<audio::VoiceDecoder>();
      const auto since = std::chrono::duration<double>(now - shared_.run_start).count();
      // The first frame is placed by its arrival: 1.5 seconds into the run means 1.5 times the
      // sample rate. Later frames follow from their sequence numbers, so uneven arrival does not
      // shift them.
      heard.start = static_cast<std::size_t>(std::max(0.0, since) * audio::kSampleRate);
      heard.first = payload->sequence;
      heard.unwrapped = payload->sequence;
    }
    // Sequence numbers wrap at 65536; the newest seen tells which lap this is.
    std::int64_t unwrapped = (heard.unwrapped & ~std::int64_t{0xFFFF}) | payload->sequence;
    // With 65535 as the newest, a 2 is far behind and becomes 65538. The next line does the
    // reverse for a late frame from the lap before.
    if (unwrapped < heard.unwrapped - 0x8000) unwrapped += 0x10000;
    if (unwrapped > heard.unwrapped + 0x8000) unwrapped -= 0x10000;
    heard.unwrapped = std::max(heard.unwrapped, unwrapped);
    // A frame from before the first one would lie ahead of the start and give a negative offset.
    if (unwrapped < heard.first) continue;
    const std::size_t at =
        heard.start + static_cast<std::size_t>(unwrapped - heard.first) * audio::kFrameSamples;
    const std::vector<std::int16_t> samples = heard.decoder->Decode(payload->frame);
    // New room is filled with zeros, so a lost frame stays silent unless someone else speaks
    // there.
    if (recording_.size() < at + samples.size()) recording_.resize(at + samples.size(), 0);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // Speakers are added up in an int and then clamped: 30000 and 10000 give 32767 instead of
      // wrapping to a negative value.
      const int mixed = recording_[at + i] + samples[i];
      recording_[at + i] = static_cast<std::int16_t>(std::clamp(mixed, -32768, 32767));
    }
  }
}

void Bot::Handle(const network::Command& command, BotClock::time_point now,
                 BotGroupStats& stats) {
  switch (command.header) {
    case network::ServerRequestFingerprint:
      // Remembered for ConnectionLost: a bot that got this far and then loses its connection
      // counts as banished, not as failed.
      admitted_ = true;
      break;
    case network::ServerFull:
      // Only noted here; the state changes when the connection ends.
      refused_ = true;
      break;
    case network::ServerUnsupportedVersion:
      Logger::Error("%s: the server speaks another protocol version", BotName(index_));
      End(State::kFailed);
      break;
    case network::ServerStartEncryption:
      // What the client sends first once encrypted; it proves the key.
      if (auto session = client_->GetSession()) {
        session->Send(network::BuildClientAccountUpdate(account_->Serialize()));
      }
      break;
    case network::ServerAccountRevision:
      // The answer to that first update: the server now counts us logged in.
      if (state_ == State::kConnecting) {
        state_ = State::kLoggedIn;
        ever_logged_in_ = true;
        login_time_ = now;
        logged_in_before_run_ = shared_.phase.load(std::memory_order_acquire) == BotPhase::kLogin;
        if (auto session = client_->GetSession()) {
          // Stored both ways: ids checks that a chat message comes from the bot it names, and
          // id_index finds the bot behind a position.
          shared_.ids[index_] = session->id();
          shared_.id_index.Add(session->id(), index_);
        }
        if (!shared_.voice.empty() || shared_.record) {
          client_->StartVoice();
          voice_started_ = true;
        }
      }
      break;
    case network::ServerJSON:
      OnJSON(command, stats);
      break;
    case network::ServerPlayerPosition:
      OnPosition(command, stats);
      break;
    case network::ConnectionLost:
      // A connection the bot closed itself, or one that ends after the outcome is settled, must
      // not change that outcome.
      if (closing_ || (state_ != State::kConnecting && state_ != State::kLoggedIn)) break;
      if (const std::string why = client_->server_key_refusal(); !why.empty()) {
        // The exchange lets one bot print the reason; the others would only repeat it.
        if (!shared_.key_refusal_reported.exchange(true)) {
          std::fprintf(stderr, "qln-bot: %s\n", why.c_str());
        }
        End(State::kFailed);
        break;
      }
      End(refused_ ? State::kRefused : admitted_ ? State::kBanished : State::kFailed);
      break;
    default:
      break;
  }
}

void Bot::OnJSON(const network::Command& command, BotGroupStats& stats) {
  std::string info, json;
  try {
    network::ParseServerJSON(command.body, info, json);
  } catch (const network::MalformedBody&) {
    ++stats.wrong_sender;
    return;
  }
  // Messages of other users and other runs are none of our business.
  if (json.find(shared_.run_marker) == std::string::npos) return;
  const auto from = NumberAfter(json, "\"from\":");
  const auto seq = NumberAfter(json, "\"seq\":");
  const auto sent_us = NumberAfter(json, "\"sent_us\":");
  // This id comes from the part the server adds, where it stands in quotes, and not from the
  // message itself.
  const auto id = NumberAfter(info, "\"id\":\"");
  // The range of from is checked before it is used as an index. The session id must then belong to
  // that bot, or the message is counted as coming from the wrong sender.
  if (!from || !seq || !sent_us || !id || *from < 0 || *from >= shared_.users || *seq < 0 ||
      *id != shared_.ids[*from]) {
    ++stats.wrong_sender;
    return;
  }
  BotPhaseStats& phase = stats.Now(shared_);
  phase.chat.Add(WallMicroseconds() - *sent_us);
  ++phase.chat_received;
  // Number 0: said during the ramp, owed to nobody.
  if (*seq > 0) tracks_.Add(static_cast<int>(*from), static_cast<int>(*seq));
}

// Numbers from a sender start at 1. After 1, 2, 5 the gaps are 3 and 4; a late 3 closes its gap
// and counts as out of order, and a second 3 counts as a duplicate.
void BotTracks::Add(int sender, int seq) {
  std::int32_t& last = last_[sender];
  if (seq > last) {
    if (seq > last + 1) {
      std::set<int>& gaps = gaps_[sender];
      for (int missed = last + 1; missed < seq; ++missed) gaps.insert(missed);
      gap_count_ += seq - last - 1;
    }
    last = seq;
    return;
  }
  const auto gaps = gaps_.find(sender);
  if (gaps != gaps_.end() && gaps->second.erase(seq) > 0) {
    --gap_count_;
    ++out_of_order_;
  } else {
    ++duplicated_;
  }
}

std::int64_t BotTracks::received(int sender) const {
  const auto gaps = gaps_.find(sender);
  // Everything up to the highest number, less what is still missing: 5 with one gap left gives 4.
  return last_[sender] - (gaps == gaps_.end() ? 0 : static_cast<std::int64_t>(gaps->second.size()));
}

void Bot::OnPosition(const network::Command& command, BotGroupStats& stats) {
  std::uint32_t id = 0;
  std::int16_t x, y, z;
  std::uint8_t theta;
  std::int8_t vy;
  try {
    network::ParseServerPlayerPosition(command.body, id, x, y, z, theta, vy);
  } catch (const network::MalformedBody&) {
    ++stats.wrong_sender;
    return;
  }
  // Our own walk is never sent back to us.
  if (static_cast<int>(id) == shared_.ids[index_]) {
    ++stats.wrong_sender;
    return;
  }
  BotPhaseStats& phase = stats.Now(shared_);
  ++phase.positions;
  const int sender = shared_.id_index.Find(static_cast<int>(id));
  // A user who is not one of the bots, or not entered yet: counted as a position, but there is no
  // send time to compare with.
  if (sender < 0) return;
  if (const auto sent = shared_.positions_sent[sender].SentAt(Packed(x, y, z, theta))) {
    phase.position.Add(SteadyMicroseconds() - *sent);
  }
  // Only positions received in the steady phase mark their sender as seen.
  if (&phase == &stats.steady) seen_position_[sender] = 1;
}

void Bot::SendDue(BotClock::time_point now) {
  if (!walking_) {
    // Spread over the interval so the bots do not all send at once.
    const auto share = [this](auto interval) {
      // Of 100 bots, number 25 starts 125 ms into a 500 ms interval. The interval is in
      // microseconds because whole milliseconds would round the shares of many bots to the same
      // value.
      return interval * index_ / shared_.users;
    };
    next_position_ = now + share(std::chrono::duration_cast<std::chrono::microseconds>(
                               kPositionInterval));
    next_chat_ = now + share(shared_.chat_every);
    std::uniform_real_distribution<double> across(-shared_.area, shared_.area);
    x_ = across(random_);
    z_ = across(random_);
    // With the target at the starting place, the first Walk arrives at once, stands a while and
    // picks a real target.
    target_x_ = x_;
    target_z_ = z_;
    stand_until_ = now;
    walked_at_ = now;
    walking_ = true;
  }
  // After a stall, carry on from now rather than send a burst.
  if (now >= next_position_) {
    SendPosition(now);
    // When 200 ms late, the next is due 300 ms from now and the rhythm holds. When 800 ms late, it
    // is due at once, and the other missed ones are dropped.
    next_position_ = std::max(next_position_ + kPositionInterval, now);
  }
  // An interval of 0 turns chat off.
  if (shared_.chat_every.count() > 0 && now >= next_chat_) {
    SendChat();
    next_chat_ = std::max(next_chat_ + shared_.chat_every, now);
  }
}

void Bot::Walk(BotClock::time_point now) {
  // Walking speed in world units a second (the stage's scale is 20 per unit
  // of a character's height).
  constexpr double kSpeed = 30;
  double step = kSpeed * std::chrono::duration<double>(now - walked_at_).count();
  // Updated even while standing; otherwise a 5 second rest would turn into a leap of 150 units.
  walked_at_ = now;
  if (now < stand_until_) return;
  const double dx = target_x_ - x_, dz = target_z_ - z_;
  const double left = std::hypot(dx, dz);
  // Also covers a distance of 0, which the division below could not take. A usual step is 15 units
  // for half a second.
  if (left <= step) {
    x_ = target_x_;
    z_ = target_z_;
    // Stand a while, then make for somewhere else.
    stand_until_ = now + std::chrono::milliseconds(
                             std::uniform_int_distribution<int>(2000, 8000)(random_));
    std::uniform_real_distribution<double> across(-shared_.area, shared_.area);
    target_x_ = across(random_);
    target_z_ = across(random_);
    return;
  }
  // Set only while moving, so a standing bot keeps facing the way it came.
  heading_ = std::atan2(dz, dx);
  x_ += dx / left * step;
  z_ += dz / left * step;
}

void Bot::SendPosition(BotClock::time_point now) {
  auto session = client_->GetSession();
  if (!session) return;
  Walk(now);
  const std::int16_t x = network::EncodePositionAxis(x_), y = network::EncodePositionAxis(0),
                     z = network::EncodePositionAxis(z_);
  const std::uint8_t theta = network::EncodeTheta(heading_ + kPi / 2);
  // Recorded before sending, because another bot may receive the position before Send returns. It
  // holds the encoded values, which are the ones the receivers compare.
  shared_.positions_sent[index_].Add(Packed(x, y, z, theta), SteadyMicroseconds());
  session->Send(network::BuildClientPlayerPosition(x, y, z, theta, network::EncodeVy(0)));
  ++positions_sent_;
}

void Bot::SendChat() {
  auto session = client_->GetSession();
  if (!session) return;
  // Only what is said in the run proper is owed to every steady user.
  const bool steady = shared_.phase.load(std::memory_order_acquire) != BotPhase::kLogin;
  // Numbers are used up only outside the login phase, so the first one owed is 1 and a gap always
  // means a missing message.
  const std::int64_t seq = steady ? ++sent_ : 0;
  // The chat card's form, so people in the world see the bots talk.
  char text[256];
  // OnJSON searches for these keys as plain text, so their spelling, the lack of spaces and run
  // standing first must stay as they are. The run id has 16 digits and no number takes more than
  // 20 characters, so the text fits.
  std::snprintf(
      text, sizeof text,
      R"({"type":"chat","text":"message %lld","qln_bot":{"run":"%s","from":%d,"seq":%lld,"sent_us":%lld}})",
      static_cast<long long>(seq), shared_.run.c_str(), index_, static_cast<long long>(seq),
      static_cast<long long>(WallMicroseconds()));
  session->Send(network::BuildClientJSON(text));
}
