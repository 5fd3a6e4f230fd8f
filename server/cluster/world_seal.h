// What proves that a message on NATS, or a record in the world's account
// bucket, comes from a front of this world: an HMAC-SHA256 under the world
// key, a secret file the operator gives every front. Someone who can reach
// NATS without the key can read the traffic and drop it, but whatever he
// sends or writes is refused.
//
// A MAC rather than a signature per front: a front checks every position of
// every user it hears, and every record when it reloads the bucket; an
// Ed25519 check costs some seventy times an HMAC (BM_VerifySignedPosition
// against BM_OpenSealedPosition in bench/server).
//
// Any thread: the key never changes once loaded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class WorldSeal {
 public:
  static constexpr std::size_t kTagSize = 32;
  static constexpr std::size_t kMinKeyBytes = 32;

  explicit WorldSeal(std::string key) : key_(std::move(key)) {}
  // The key in `path`: a regular file of at least 32 bytes that only its
  // owner may read. Throws std::runtime_error saying what is wrong and how
  // to make one.
  static WorldSeal Load(const std::string& path);

  // `payload` with its tag; `context` (a subject, a bucket key) is covered
  // too, so a sealed text is worth nothing anywhere else.
  std::string Seal(std::string_view context, std::string_view payload) const;
  // The payload of what Seal made for `context`, or nothing.
  std::optional<std::string> Open(std::string_view context, std::string_view sealed) const;

 private:
  std::string Tag(std::string_view context, std::string_view payload) const;
  std::string key_;
};
