// Per-connection cipher holder (AES-128-CFB common key, RSA-3072 key pair
// with the exponent 65537)
// and the server's signing key. Keys travel as DER: public keys as X.509
// SubjectPublicKeyInfo, private keys as PKCS#8 PrivateKeyInfo.
#pragma once

#include <memory>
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

  static std::string GetHash(const std::string& bytes);  // SHA-512, 64 bytes

  // Why a public key (DER) is not accepted from a peer, empty when it is: a
  // modulus of 2048 to 4096 bits and the exponent 65537, as made here.
  static std::string PublicKeyRefusal(const std::string& der);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The server's signing pair, made at start and never stored.
class ServerSigner {
 public:
  ServerSigner();
  ~ServerSigner();
  ServerSigner(const ServerSigner&) = delete;
  ServerSigner& operator=(const ServerSigner&) = delete;

  // RSASS PSSR/SHA-1, 384 bytes.
  std::string Sign(const std::string& bytes);
  std::string GetPublicKey() const;  // DER, to verify signatures with

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
