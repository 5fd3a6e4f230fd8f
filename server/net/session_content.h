// What a session has of shared models: whether its client speaks the
// sharing commands (29), the piece of its own model the server asked it for,
// the pieces it asked the server for, and the budget both come out of,
// apart from the read budget of chat and positions. Event-loop thread only.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "network/command.h"
#include "network/header.h"
#include "server/net/read_budget.h"

namespace network {

class SessionContent {
 public:
  // 0: an older client; it never hears field 166 nor 30-34.
  std::uint8_t version() const { return version_; }
  void set_version(std::uint8_t version) { version_ = version; }

  // The piece of `hash` at `offset` the server asked for with command 30.
  void Expect(const std::string& hash, std::uint32_t offset) {
    expected_hash_ = hash;
    expected_offset_ = offset;
    expecting_ = true;
  }
  void StopExpecting() { expecting_ = false; }
  // Whether a command 29 body is that piece: only then is it charged here
  // rather than to the read budget, so a client sending unasked stays bound
  // by the read budget.
  bool Expects(const std::string& body) const {
    if (!expecting_) return false;
    ModelPiece piece;
    try {
      ParseModelPiece(body, piece);
    } catch (const MalformedBody&) {
      return false;
    }
    return Expects(piece.hash, piece.offset) && piece.bytes.size() <= kModelPieceBytes;
  }
  bool Expects(const std::string& hash, std::uint32_t offset) const {
    return expecting_ && hash == expected_hash_ && offset == expected_offset_;
  }

  // Pieces of command 30 waiting to be sent, oldest first.
  struct Request {
    std::string hash;
    std::uint32_t offset = 0;
  };
  std::deque<Request>& requests() { return requests_; }

  // Seconds to wait before `bytes` more may move at `bytes_per_second`
  // (the bucket holds a quarter of a second); 0 when they may go now. The
  // bytes are charged either way.
  double Charge(std::size_t bytes, int bytes_per_second) {
    const double now = std::chrono::duration<double>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    const double rate = bytes_per_second > 0 ? bytes_per_second : 1;
    budget_.Spend(static_cast<std::int64_t>(bytes), now, rate, rate / 4);
    return budget_.tokens() >= 0 ? 0 : -budget_.tokens() / rate;
  }

  // Armed while requests wait for the budget or for the session's output
  // to drain.
  std::unique_ptr<boost::asio::steady_timer>& timer() { return timer_; }

 private:
  std::uint8_t version_ = 0;
  bool expecting_ = false;
  std::string expected_hash_;
  std::uint32_t expected_offset_ = 0;
  std::deque<Request> requests_;
  ReadBudget budget_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
};

}  // namespace network
