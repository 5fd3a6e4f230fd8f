// What a session has of voice: how its client hears (command 24), the keys of
// its datagrams and the counters already taken, where its datagrams come from
// and its own budget, apart from the read budget of chat and positions.
// Event-loop thread only.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "network/header.h"
#include "network/voice.h"
#include "server/net/read_budget.h"

namespace network {

class SessionVoice {
 public:
  VoiceMode mode() const { return mode_; }
  // Keys from the session's common key, made at the first command 24.
  void SetMode(VoiceMode mode, const std::string& key_and_iv) {
    mode_ = mode;
    if (!cipher_) cipher_ = std::make_unique<VoiceCipher>(VoiceCipher::Side::kServer, key_and_iv);
  }
  VoiceCipher* cipher() { return cipher_.get(); }
  ReplayWindow& replay() { return replay_; }

  // Learnt from its authenticated datagrams, never from what it claims.
  const std::optional<boost::asio::ip::udp::endpoint>& endpoint() const { return endpoint_; }
  void set_endpoint(const boost::asio::ip::udp::endpoint& from) { endpoint_ = from; }

  // False when the frame would pass `bytes_per_second` (the bucket holds a
  // second of it): the frame is dropped, the session stays.
  bool Spend(std::size_t bytes, int bytes_per_second) {
    const double now = std::chrono::duration<double>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    return budget_.Spend(static_cast<std::int64_t>(bytes), now, bytes_per_second,
                         bytes_per_second);
  }

 private:
  VoiceMode mode_ = kVoiceOff;
  std::unique_ptr<VoiceCipher> cipher_;
  ReplayWindow replay_;
  std::optional<boost::asio::ip::udp::endpoint> endpoint_;
  ReadBudget budget_;
};

}  // namespace network
