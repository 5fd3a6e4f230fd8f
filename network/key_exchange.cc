#include "network/key_exchange.h"

#include <cryptopp/osrng.h>

#include "network/encrypter.h"
#include "network/header.h"

namespace network {

std::string MakeNonce() {
  std::string nonce(kNonceSize, '\0');
  CryptoPP::AutoSeededRandomPool rng;
  rng.GenerateBlock(reinterpret_cast<CryptoPP::byte*>(nonce.data()), nonce.size());
  return nonce;
}

std::string KeyProofMessage(const std::string& fingerprint, const std::string& crypted_key,
                            const std::string& server_signature, std::uint32_t id,
                            const std::string& nonce) {
  std::string message = "QLN2 key proof";
  AppendString(message, fingerprint);
  AppendString(message, crypted_key);
  AppendString(message, server_signature);
  AppendU32(message, id);
  AppendString(message, nonce);
  return message;
}

Command AnswerCommonKey(Encrypter& encrypter, const std::string& fingerprint,
                        const std::string& body, std::uint32_t& id) {
  std::string crypted_key, signature, nonce;
  ParseServerCryptedKey(body, crypted_key, signature, id, nonce);
  encrypter.SetCryptedKey(crypted_key);
  encrypter.DeriveFrameKeys(Encrypter::Side::kClient, nonce);
  return BuildClientKeyReceived(
      encrypter.SignProof(KeyProofMessage(fingerprint, crypted_key, signature, id, nonce)));
}

}  // namespace network
