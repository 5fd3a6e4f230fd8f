// The server's lasting Ed25519 key: made at the first start, kept in a file
// of the server's folder and loaded at every later start, so clients can
// recognise the server by it (they pin its fingerprint). The file holds the
// key as PKCS#8 DER (RFC 8410, the form `openssl genpkey` writes), owner-only;
// a file that group or others may access is refused.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

// A key file that exists but cannot be used; never replaced by a new key,
// since clients that pinned the old one would see an impostor.
class ServerKeyError : public std::runtime_error {
 public:
  explicit ServerKeyError(const std::string& what) : std::runtime_error(what) {}
};

class ServerSigner {
 public:
  static constexpr std::size_t kPublicKeySize = 32;
  static constexpr std::size_t kSignatureSize = 64;

  // A fresh key that lives only as long as this object (tests, benchmarks).
  ServerSigner();
  // The key in `path`; when there is no such file, a new key written there
  // (a temporary file beside it, then renamed). Throws ServerKeyError for a
  // file that cannot be read, does not hold a valid key, or cannot be made.
  static ServerSigner LoadOrCreate(const std::string& path);
  // The key from its 32-byte private seed.
  static ServerSigner FromSeed(const std::string& seed);

  ~ServerSigner();
  ServerSigner(ServerSigner&&) noexcept;
  ServerSigner& operator=(ServerSigner&&) noexcept;
  ServerSigner(const ServerSigner&) = delete;
  ServerSigner& operator=(const ServerSigner&) = delete;

  // Ed25519, 64 bytes; any thread.
  std::string Sign(const std::string& message) const;
  std::string GetPublicKey() const;  // the raw 32 bytes
  // "SHA256:" and the unpadded base64 of the public key's SHA-256.
  std::string Fingerprint() const;

 private:
  struct Impl;
  explicit ServerSigner(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether `signature` is the Ed25519 signature of `message` by the raw
// 32-byte `public_key`; false for keys or signatures of the wrong size.
bool ServerSignatureHolds(const std::string& public_key, const std::string& message,
                          const std::string& signature);

// The fingerprint of a raw public key, as ServerSigner::Fingerprint.
std::string ServerKeyFingerprint(const std::string& public_key);
