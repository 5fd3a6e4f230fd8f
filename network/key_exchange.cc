/*
 * Converts command 5 to and from a CommonKeyOffer and builds the byte strings that both sides sign
 * or check during the key exchange. The server's signature covers the transcript; the client's
 * proof then covers that signature together with the offer's other fields. Both ends must build
 * these strings byte for byte alike, or verification fails.
 */
#include "network/key_exchange.h"

#include <cryptopp/osrng.h>

#include "network/encrypter.h"
#include "network/header.h"
#include "network/server_signer.h"

namespace network {

std::string MakeNonce() {
  std::string nonce(kNonceSize, '\0');
  CryptoPP::AutoSeededRandomPool rng;
  rng.GenerateBlock(reinterpret_cast<CryptoPP::byte*>(nonce.data()), nonce.size());
  return nonce;
}

CommonKeyOffer ParseCommonKeyOffer(std::uint32_t version, const std::string& body) {
  CommonKeyOffer offer;
  // Any version other than 2 is read in the version 3 layout; for version 2 server_key stays
  // empty.
  const std::size_t used =
      version == kProtocolVersion2
          ? ParseServerCryptedKey(body, offer.crypted_key, offer.server_signature, offer.id,
                                  offer.nonce)
          : ParseServerCryptedKey(body, offer.crypted_key, offer.server_key,
                                  offer.server_signature, offer.id, offer.nonce);
  if (used != body.size()) throw MalformedBody("Bytes after the fields of command 5");
  return offer;
}

Command BuildCommonKeyOffer(std::uint32_t version, const CommonKeyOffer& offer) {
  if (version == kProtocolVersion2) {
    return BuildServerCryptedKey(offer.crypted_key, offer.server_signature, offer.id,
                                 offer.nonce);
  }
  return BuildServerCryptedKey(offer.crypted_key, offer.server_key, offer.server_signature,
                               offer.id, offer.nonce);
}

std::string ServerKeyTranscript(const std::string& fingerprint, const std::string& crypted_key,
                                std::uint32_t id, const std::string& nonce) {
  // The label goes in raw, while each string after it carries its length, so "ab" + "c" and "a" +
  // "bc" give different messages.
  std::string message = "QLN3 server key";
  AppendString(message, fingerprint);
  AppendString(message, crypted_key);
  AppendU32(message, id);
  AppendString(message, nonce);
  return message;
}

// True shows only that the key inside the offer made the signature; whether it is the expected key
// is for the caller to compare.
bool OfferSignatureHolds(const std::string& fingerprint, const CommonKeyOffer& offer) {
  return offer.nonce.size() == kNonceSize &&
         ServerSignatureHolds(
             offer.server_key,
             ServerKeyTranscript(fingerprint, offer.crypted_key, offer.id, offer.nonce),
             offer.server_signature);
}

std::string KeyProofMessage(std::uint32_t version, const std::string& fingerprint,
                            const CommonKeyOffer& offer) {
  const bool v2 = version == kProtocolVersion2;
  std::string message = v2 ? "QLN2 key proof" : "QLN3 key proof";
  AppendString(message, fingerprint);
  AppendString(message, offer.crypted_key);
  // Version 2 offers carry no server key, so the field is left out altogether, not added as an
  // empty string.
  if (!v2) AppendString(message, offer.server_key);
  AppendString(message, offer.server_signature);
  AppendU32(message, offer.id);
  AppendString(message, offer.nonce);
  return message;
}

Command AnswerCommonKey(Encrypter& encrypter, std::uint32_t version,
                        const std::string& fingerprint, const CommonKeyOffer& offer) {
  // The common key must be set first, since the frame keys are derived from it and the nonce.
  // Nothing here checks the offer, so a version 3 caller runs OfferSignatureHolds beforehand.
  encrypter.SetCryptedKey(offer.crypted_key);
  encrypter.DeriveFrameKeys(Encrypter::Side::kClient, offer.nonce);
  return BuildClientKeyReceived(
      encrypter.SignProof(KeyProofMessage(version, fingerprint, offer)));
}

}  // namespace network
