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

std::string RandomRunId() {
  std::random_device random;
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", random(), random());
  return text;
}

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
  const auto result = std::from_chars(begin, text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr == begin) return std::nullopt;
  return value;
}

// A UDP port nobody holds right now, for the network object to bind.
std::uint16_t FreeUdpPort() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket socket(io, {boost::asio::ip::udp::v4(), 0});
  return socket.local_endpoint().port();
}

}  // namespace

BotShared::BotShared(int users, double chat_every)
    : users(users),
      chat_every(std::llround(chat_every * 1e6)),
      run(RandomRunId()),
      ids(new std::atomic<int>[users]) {
  for (int i = 0; i < users; ++i) ids[i] = 0;
}

Bot::Bot(int index, std::shared_ptr<AccountManager> account, BotShared& shared)
    : index_(index),
      account_(std::move(account)),
      shared_(shared),
      tracks_(shared.users),
      seen_position_(shared.users, 0) {}

Bot::~Bot() { Close(); }

void Bot::Connect(const std::string& host, std::uint16_t port, const std::string& source) {
  state_ = State::kConnecting;
  // The port is free when picked but may be taken before the bind; a client
  // that could not bind has no session and is made again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      client_ = std::make_unique<network::Client>(account_->GetPublicKey(),
                                                  account_->GetPrivateKey(), host, port,
                                                  FreeUdpPort(), source, shared_.known_servers);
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
  closing_ = true;
  client_.reset();  // closes the connection and joins the network thread
}

void Bot::End(State state) {
  state_ = state;
  walking_ = false;
}

void Bot::Tick(BotClock::time_point now, BotGroupStats& stats) {
  if (!client_) return;
  while (!client_->CommandQueueEmpty()) Handle(client_->PopCommand(), now, stats);
  const bool running = shared_.phase.load(std::memory_order_acquire) == BotPhase::kRun;
  if (state_ == State::kLoggedIn && running) SendDue(now);
  if (voice_started_) {
    Hear(now);
    if (state_ == State::kLoggedIn && running && index_ < shared_.speakers) SendVoice(now);
  }
}

void Bot::SendVoice(BotClock::time_point now) {
  constexpr auto kFrame = std::chrono::milliseconds(20);
  if (!encoder_) {
    encoder_ = std::make_unique<audio::VoiceEncoder>();
    next_voice_ = now;
  }
  std::int16_t frame[audio::kFrameSamples];
  // Every frame that is due, so a late tick does not slow the voice down.
  for (; next_voice_ <= now; next_voice_ += kFrame) {
    for (int i = 0; i < audio::kFrameSamples; ++i) {
      frame[i] = shared_.voice[voice_at_];
      voice_at_ = (voice_at_ + 1) % shared_.voice.size();
    }
    network::voice::Payload payload;
    payload.sequence = voice_sequence_++;
    payload.level = audio::FrameLevel(frame, audio::kFrameSamples);
    payload.frame = encoder_->Encode(frame);
    client_->SendVoice(network::voice::EncodePayload(payload));
    ++voice_sent_;
  }
}

void Bot::Hear(BotClock::time_point now) {
  for (const auto& frame : client_->PopVoice()) {
    const auto payload = network::voice::DecodePayload(frame.payload);
    if (!payload) continue;
    ++voice_heard_;
    if (!shared_.record || shared_.phase.load(std::memory_order_acquire) == BotPhase::kLogin) {
      continue;
    }
    Heard& heard = heard_[frame.speaker];
    if (!heard.decoder) {
      heard.decoder = std::make_unique<audio::VoiceDecoder>();
      const auto since = std::chrono::duration<double>(now - shared_.run_start).count();
      heard.start = static_cast<std::size_t>(std::max(0.0, since) * audio::kSampleRate);
      heard.first = payload->sequence;
      heard.unwrapped = payload->sequence;
    }
    // Sequence numbers wrap at 65536; the newest seen tells which lap this is.
    std::int64_t unwrapped = (heard.unwrapped & ~std::int64_t{0xFFFF}) | payload->sequence;
    if (unwrapped < heard.unwrapped - 0x8000) unwrapped += 0x10000;
    if (unwrapped > heard.unwrapped + 0x8000) unwrapped -= 0x10000;
    heard.unwrapped = std::max(heard.unwrapped, unwrapped);
    if (unwrapped < heard.first) continue;
    const std::size_t at =
        heard.start + static_cast<std::size_t>(unwrapped - heard.first) * audio::kFrameSamples;
    const std::vector<std::int16_t> samples = heard.decoder->Decode(payload->frame);
    if (recording_.size() < at + samples.size()) recording_.resize(at + samples.size(), 0);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const int mixed = recording_[at + i] + samples[i];
      recording_[at + i] = static_cast<std::int16_t>(std::clamp(mixed, -32768, 32767));
    }
  }
}

void Bot::Handle(const network::Command& command, BotClock::time_point now,
                 BotGroupStats& stats) {
  switch (command.header) {
    case network::ServerRequestFingerprint:
      admitted_ = true;
      break;
    case network::ServerFull:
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
        if (auto session = client_->GetSession()) shared_.ids[index_] = session->id();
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
      if (closing_ || (state_ != State::kConnecting && state_ != State::kLoggedIn)) break;
      if (const std::string why = client_->server_key_refusal(); !why.empty()) {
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
  if (json.find("\"qln_bot\":{\"run\":\"" + shared_.run + "\"") == std::string::npos) return;
  const auto from = NumberAfter(json, "\"from\":");
  const auto seq = NumberAfter(json, "\"seq\":");
  const auto sent_us = NumberAfter(json, "\"sent_us\":");
  const auto id = NumberAfter(info, "\"id\":\"");
  if (!from || !seq || !sent_us || !id || *from < 0 || *from >= shared_.users || *seq < 1 ||
      *id != shared_.ids[*from]) {
    ++stats.wrong_sender;
    return;
  }
  stats.latency.Add(WallMicroseconds() - *sent_us);
  Track(static_cast<int>(*from), static_cast<int>(*seq));
}

void Bot::Track(int sender, int seq) {
  BotTrack& track = tracks_[sender];
  if (seq > track.last) {
    for (int missed = track.last + 1; missed < seq; ++missed) track.gaps.insert(missed);
    track.last = seq;
  } else if (track.gaps.erase(seq) > 0) {
    ++track.out_of_order;
  } else {
    ++track.duplicated;
  }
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
  ++stats.positions;
  if (shared_.phase.load(std::memory_order_acquire) == BotPhase::kLogin) return;
  const auto sender = shared_.index_of.find(static_cast<int>(id));
  if (sender != shared_.index_of.end()) seen_position_[sender->second] = 1;
}

void Bot::SendDue(BotClock::time_point now) {
  if (!walking_) {
    // Spread over the interval so the bots do not all send at once.
    const auto share = [this](auto interval) {
      return shared_.run_start + interval * index_ / shared_.users;
    };
    next_position_ = std::max(now, share(std::chrono::duration_cast<std::chrono::microseconds>(
                                         kPositionInterval)));
    next_chat_ = std::max(now, share(shared_.chat_every));
    walking_ = true;
  }
  // After a stall, carry on from now rather than send a burst.
  if (now >= next_position_) {
    SendPosition(now);
    next_position_ = std::max(next_position_ + kPositionInterval, now);
  }
  if (shared_.chat_every.count() > 0 && now >= next_chat_) {
    SendChat();
    next_chat_ = std::max(next_chat_ + shared_.chat_every, now);
  }
}

void Bot::SendPosition(BotClock::time_point now) {
  auto session = client_->GetSession();
  if (!session) return;
  // A circle of its own around the middle of the stage at walking speed, in
  // world units (the stage's scale is 20 per unit of a character's height).
  const double radius = 60.0 + (index_ % 8) * 30.0;
  const double seconds = std::chrono::duration<double>(now - shared_.run_start).count();
  const double angle = 2 * kPi * index_ / shared_.users + 30.0 * seconds / radius;
  session->Send(network::BuildClientPlayerPosition(
      network::EncodePositionAxis(radius * std::cos(angle)), network::EncodePositionAxis(0),
      network::EncodePositionAxis(radius * std::sin(angle)), network::EncodeTheta(angle + kPi / 2),
      network::EncodeVy(0)));
  ++positions_sent_;
}

void Bot::SendChat() {
  auto session = client_->GetSession();
  if (!session) return;
  const std::int64_t seq = ++sent_;
  // The chat card's form, so people in the world see the bots talk.
  char text[256];
  std::snprintf(
      text, sizeof text,
      R"({"type":"chat","text":"message %lld","qln_bot":{"run":"%s","from":%d,"seq":%lld,"sent_us":%lld}})",
      static_cast<long long>(seq), shared_.run.c_str(), index_, static_cast<long long>(seq),
      static_cast<long long>(WallMicroseconds()));
  session->Send(network::BuildClientJSON(text));
}
