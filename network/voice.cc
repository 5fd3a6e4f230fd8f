/*
 * Packs voice frames into encrypted datagrams and unpacks them again. Seal writes the header,
 * derives the nonce from its counter and authenticates header and payload together. On the way in,
 * DecodeHeader checks the layout, Open decrypts with the header it returned, and ReplayWindow
 * judges the counter last. Accept records what it takes, so calling it before Open has succeeded
 * would let a datagram that fails authentication move the window.
 */
#include "network/voice.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/gcm.h>
#include <cryptopp/hkdf.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace network {

namespace voice {
namespace {

void PutU16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

// Big-endian read without a bounds check; the callers test the size first. Bytes 01 02 give 258.
std::uint64_t GetBE(std::string_view bytes, std::size_t at, int size) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

}  // namespace

std::string EncodeHeader(const Header& header) {
  std::string out;
  out.reserve(kHeaderSize);
  out.push_back(static_cast<char>(kMarker));
  out.push_back(static_cast<char>(kVersion));
  out.push_back(static_cast<char>(header.type));
  out.push_back(0);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(header.id >> shift));
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>(header.counter >> shift));
  }
  return out;
}

std::optional<Header> DecodeHeader(std::string_view datagram) {
  // The smallest datagram is 32 bytes, header and tag around an empty payload. The test also keeps
  // the fixed offsets below inside the buffer.
  if (datagram.size() < kHeaderSize + kTagSize) return std::nullopt;
  if (static_cast<std::uint8_t>(datagram[0]) != kMarker ||
      static_cast<std::uint8_t>(datagram[1]) != kVersion) {
    return std::nullopt;
  }
  const auto type = static_cast<std::uint8_t>(datagram[2]);
  if (type < kToServer || type > kHello) return std::nullopt;
  Header header;
  header.type = static_cast<Type>(type);
  header.id = static_cast<std::uint32_t>(GetBE(datagram, 4, 4));
  header.counter = GetBE(datagram, 8, 8);
  return header;
}

std::string EncodePayload(const Payload& payload) {
  std::string out;
  out.reserve(4 + payload.frame.size());
  PutU16(out, payload.sequence);
  out.push_back(static_cast<char>(payload.level));
  out.push_back(static_cast<char>(payload.flags));
  out += payload.frame;
  return out;
}

std::optional<Payload> DecodePayload(std::string_view bytes) {
  // The order matters: below 4 bytes the unsigned subtraction would wrap. 404 bytes pass, 405 do
  // not.
  if (bytes.size() < 4 || bytes.size() - 4 > kMaxFrameBytes) return std::nullopt;
  Payload payload;
  payload.sequence = static_cast<std::uint16_t>(GetBE(bytes, 0, 2));
  payload.level = static_cast<std::uint8_t>(bytes[2]);
  payload.flags = static_cast<std::uint8_t>(bytes[3]);
  payload.frame.assign(bytes.substr(4));
  return payload;
}

}  // namespace voice

namespace {

constexpr std::size_t kKeySize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr char kUpLabel[] = "qln voice client to server";
constexpr char kDownLabel[] = "qln voice server to client";

struct Direction {
  std::array<CryptoPP::byte, kKeySize> key{};
  std::array<CryptoPP::byte, kNonceSize> nonce_base{};

  // Cuts one 28-byte HKDF output into a 16-byte key and a 12-byte nonce base. Both ends must use
  // the same label bytes, or nothing opens.
  void Derive(const std::string& secret, const char* label) {
    std::array<CryptoPP::byte, kKeySize + kNonceSize> out{};
    CryptoPP::HKDF<CryptoPP::SHA256>().DeriveKey(
        out.data(), out.size(), reinterpret_cast<const CryptoPP::byte*>(secret.data()),
        secret.size(), nullptr, 0, reinterpret_cast<const CryptoPP::byte*>(label),
        std::char_traits<char>::length(label));
    std::copy_n(out.begin(), kKeySize, key.begin());
    std::copy_n(out.begin() + kKeySize, kNonceSize, nonce_base.begin());
  }

  // The counter goes big-endian into the last 8 bytes: 258 flips byte 11 by 2 and byte 10 by 1.
  // Different counters thus give different nonces, which GCM requires under one key.
  std::array<CryptoPP::byte, kNonceSize> Nonce(std::uint64_t counter) const {
    auto nonce = nonce_base;
    for (int i = 0; i < 8; ++i) {
      nonce[kNonceSize - 1 - i] ^= static_cast<CryptoPP::byte>(counter >> (8 * i));
    }
    return nonce;
  }
};

}  // namespace

struct VoiceCipher::Impl {
  Direction sending, receiving;
  std::uint64_t counter = 0;
  CryptoPP::GCM<CryptoPP::AES>::Encryption sealer;
  CryptoPP::GCM<CryptoPP::AES>::Decryption opener;
};

VoiceCipher::VoiceCipher(Side side, const std::string& key_and_iv) : impl_(new Impl) {
  Direction up, down;
  up.Derive(key_and_iv, kUpLabel);
  down.Derive(key_and_iv, kDownLabel);
  // Both sides derive the same two directions and swap their roles, so what one seals the other
  // can open.
  impl_->sending = side == Side::kClient ? up : down;
  impl_->receiving = side == Side::kClient ? down : up;
}

VoiceCipher::~VoiceCipher() = default;

std::string VoiceCipher::Seal(voice::Type type, std::uint32_t id, const std::string& payload) {
  // Incremented before use, so the first datagram carries 1; Accept refuses 0. All types and ids
  // share this counter because they share the key. A second cipher for the same side and key would
  // start at 1 again and repeat nonces.
  const voice::Header header{type, id, ++impl_->counter};
  std::string out = voice::EncodeHeader(header);
  const auto nonce = impl_->sending.Nonce(header.counter);
  impl_->sealer.SetKeyWithIV(impl_->sending.key.data(), kKeySize, nonce.data(), kNonceSize);
  // Sized before the pointer is taken, since growing the string may move its buffer.
  out.resize(voice::kHeaderSize + payload.size() + voice::kTagSize);
  auto* data = reinterpret_cast<CryptoPP::byte*>(out.data());
  impl_->sealer.EncryptAndAuthenticate(
      data + voice::kHeaderSize, data + voice::kHeaderSize + payload.size(), voice::kTagSize,
      nonce.data(), kNonceSize, data, voice::kHeaderSize,
      reinterpret_cast<const CryptoPP::byte*>(payload.data()), payload.size());
  return out;
}

std::optional<std::string> VoiceCipher::Open(std::string_view datagram,
                                             const voice::Header& header) {
  if (datagram.size() < voice::kHeaderSize + voice::kTagSize) return std::nullopt;
  const std::size_t size = datagram.size() - voice::kHeaderSize - voice::kTagSize;
  const auto nonce = impl_->receiving.Nonce(header.counter);
  impl_->opener.SetKeyWithIV(impl_->receiving.key.data(), kKeySize, nonce.data(), kNonceSize);
  std::string plain(size, '\0');
  const auto* in = reinterpret_cast<const CryptoPP::byte*>(datagram.data());
  const bool ok = impl_->opener.DecryptAndVerify(
      reinterpret_cast<CryptoPP::byte*>(plain.data()), in + voice::kHeaderSize + size,
      voice::kTagSize, nonce.data(), kNonceSize, in, voice::kHeaderSize,
      in + voice::kHeaderSize, size);
  // An empty payload that authenticates returns an empty string, which is not the same as nothing.
  if (!ok) return std::nullopt;
  return plain;
}

// The bitmap is a ring of 16 words: counter 1030 is bit 6 of word 16 % 16 = 0.
bool ReplayWindow::Accept(std::uint64_t counter) {
  if (counter == 0) return false;
  auto bit = [this](std::uint64_t n) -> std::uint64_t& { return seen_[(n / 64) % (kSize / 64)]; };
  const std::uint64_t mask = std::uint64_t{1} << (counter % 64);
  if (counter > highest_) {
    // Clear the words the window slides past, at most all of them.
    const std::uint64_t from = highest_ / 64 + 1, to = counter / 64;
    // Going from 100 to 300 clears words 2 to 4, whose bits belong to counters 1024 or more back.
    // A step within one word clears nothing.
    for (std::uint64_t word = from; word <= to && word < from + kSize / 64; ++word) {
      seen_[word % (kSize / 64)] = 0;
    }
    highest_ = counter;
    bit(counter) |= mask;
    return true;
  }
  // With highest_ at 2000, 1041 may still pass and 1040 is too old. Only the 15 words before the
  // current one are sure to be whole, hence 960.
  if (highest_ - counter >= kSize - 64) return false;
  if (bit(counter) & mask) return false;
  bit(counter) |= mask;
  return true;
}

}  // namespace network
