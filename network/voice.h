// Voice on the session's UDP port: the datagram layout, its cipher and the
// replay window. Both programs include it.
//
// datagram = u8 0xA7, u8 voice version (1), u8 type, u8 0, u32 id, u64 counter,
//            AES-128-GCM(payload) + 16-byte tag, the first 16 bytes as
//            additional data
// payload  = u16 frame sequence, u8 level (0..255), u8 flags, Opus frame (20 ms)
//
// Type 1 is a frame from a speaker to the server (id: his own), type 2 one
// from the server to a listener (id: the speaker), type 3 a hello from a
// client (empty payload) that tells the server where its datagrams come from.
// Each direction of a session has its own key, derived from the session's
// common key by HKDF-SHA-256 with a label per direction; the nonce is the
// direction's nonce base XOR the counter, which the sender counts up from 1.
// A datagram that does not open, or whose counter was seen or fell out of
// the window, is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace network {

namespace voice {

constexpr std::uint8_t kMarker = 0xA7;
constexpr std::uint8_t kVersion = 1;
enum Type : std::uint8_t { kToServer = 1, kToListener = 2, kHello = 3 };
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kTagSize = 16;
// Payloads above this are no 20 ms frame at 64 kbit/s (160 bytes) nor FEC.
constexpr std::size_t kMaxFrameBytes = 400;
constexpr std::uint8_t kLastOfSpurt = 1;  // flags: the speaker let go

struct Header {
  Type type = kToServer;
  std::uint32_t id = 0;
  std::uint64_t counter = 0;
};

struct Payload {
  std::uint16_t sequence = 0;
  std::uint8_t level = 0;
  std::uint8_t flags = 0;
  std::string frame;  // Opus
};

std::string EncodeHeader(const Header& header);
// Nothing for bytes that are no voice datagram of this version.
std::optional<Header> DecodeHeader(std::string_view datagram);

std::string EncodePayload(const Payload& payload);
// Nothing when short or over kMaxFrameBytes.
std::optional<Payload> DecodePayload(std::string_view bytes);

}  // namespace voice

// The two voice keys of one session, seen from one side.
class VoiceCipher {
 public:
  enum class Side { kClient, kServer };
  // `key_and_iv`: the session's 32-byte common key (Encrypter::GetKeyAndIv).
  VoiceCipher(Side side, const std::string& key_and_iv);
  ~VoiceCipher();
  VoiceCipher(const VoiceCipher&) = delete;
  VoiceCipher& operator=(const VoiceCipher&) = delete;

  // The whole datagram for `payload`, counted with the next counter.
  std::string Seal(voice::Type type, std::uint32_t id, const std::string& payload);
  // The payload of a datagram from the peer, or nothing when it does not
  // authenticate. The caller checks the counter against its ReplayWindow.
  std::optional<std::string> Open(std::string_view datagram, const voice::Header& header);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The counters of datagrams already taken, as far back as 960 below the
// highest (the bitmap holds 1024, less the word the highest is in): a
// replayed datagram, or one far older than what arrived since, is refused.
class ReplayWindow {
 public:
  static constexpr std::uint64_t kSize = 1024;
  // True and remembered when `counter` is new and within the window; 0 never is.
  bool Accept(std::uint64_t counter);

 private:
  std::uint64_t highest_ = 0;
  std::uint64_t seen_[kSize / 64] = {};
};

}  // namespace network
