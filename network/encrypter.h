// Per-connection cipher holder (AES-128-CFB common key, RSA-3072 key pair
// with the exponent 65537). Keys travel as DER: public keys as X.509
// SubjectPublicKeyInfo, private keys as PKCS#8 PrivateKeyInfo.
#pragma once

#include <memory>
#include <optional>
#include <string>

class Encrypter {
 public:
  // A random common key (key and IV). The RSA pair is made only when a key
  // is first needed and none has been set: a server session only ever uses
  // its peer's public key and a client session sets both at once.
  Encrypter();
  ~Encrypter();
  Encrypter(Encrypter&&) noexcept;
  Encrypter& operator=(Encrypter&&) noexcept;
  Encrypter(const Encrypter&) = delete;
  Encrypter& operator=(const Encrypter&) = delete;

  // Protocol version 1 (see DeriveFrameKeys for version 2).
  // Same length out as in; each call continues its own running cipher state.
  // Encrypt and Decrypt touch separate states, so one thread may encrypt
  // while another decrypts.
  std::string Encrypt(const std::string& bytes);
  std::string Decrypt(const std::string& bytes);

  std::string GetPublicKey();
  // Empty input keeps the current key; malformed DER throws CryptoPP::Exception.
  void SetPublicKey(const std::string& der);
  std::string GetPrivateKey();
  void SetPrivateKey(const std::string& der);

  // RSAES-OAEP-SHA1 under the public key; too long a text throws.
  std::string PublicKeyEncrypt(const std::string& text);
  // With the private key; empty when the ciphertext does not decrypt.
  std::string PrivateKeyDecrypt(const std::string& ciphertext);

  std::string GetKeyAndIv() const;  // 16 key bytes + 16 IV bytes
  std::string GetCryptedKey();      // the common key under the public key
  // Takes key and IV from a crypted common key and restarts both ciphers.
  // One that does not decrypt (made for another key) leaves an unrelated
  // random key, so the peer's frames decode to garbage; an error is logged.
  void SetCryptedKey(const std::string& crypted);

  // Round trip of "test" through the public and the private key.
  bool CheckKeyPair();

  // Protocol version 2. Each direction gets its own AES-128-GCM key and
  // nonce base, derived from the common key (all 32 bytes of key and IV)
  // by HKDF-SHA-256 with `salt` (the server's nonce) and a label per
  // direction, so no keystream is shared. Frame n of a direction is sealed
  // under the nonce base XOR n (a 64-bit count from 0), which makes a
  // replayed, reordered, cut or foreign frame fail to open.
  enum class Side { kClient, kServer };
  // Sealed frames only from now on: Open fails until the keys are derived.
  void UseAuthenticatedFrames();
  void DeriveFrameKeys(Side side, const std::string& salt);
  bool authenticated() const;
  bool has_frame_keys() const;
  // Ciphertext followed by the 16-byte tag, which also covers `aad`.
  // Throws std::logic_error without keys.
  std::string Seal(const std::string& plain, const std::string& aad);
  // Empty when the frame does not authenticate as the next one expected.
  std::optional<std::string> Open(const std::string& sealed, const std::string& aad);
  // Once a frame has opened (or after ExpectSealedInput), plain frames from
  // the peer can only be injected.
  bool expects_sealed_input() const;
  void ExpectSealedInput();

  // RSASSA-PSS with SHA-256 (MGF1-SHA-256, 32-byte salt): a signature with
  // the private key, and its check against the public key.
  std::string SignProof(const std::string& message);
  bool VerifyProof(const std::string& message, const std::string& signature);

  static std::string GetHash(const std::string& bytes);  // SHA-512, 64 bytes

  // Why a public key (DER) is not accepted from a peer, empty when it is: a
  // modulus of 2048 to 4096 bits and the exponent 65537, as made here.
  static std::string PublicKeyRefusal(const std::string& der);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
