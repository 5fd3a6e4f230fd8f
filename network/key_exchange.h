// The key proofs of versions 2 and 3. Command 5 carries a fresh nonce from
// the server; the client answers with command 2 carrying an RSASSA-PSS
// signature, made with the account's private key, over the nonce and what
// ties it to this one session. The server checks it against the stored
// public key before the session counts as the user's, so a fingerprint
// alone logs nobody in and a proof from another session is worth nothing.
//
// Version 3 also lets the client recognise the server: command 5 carries the
// server's lasting Ed25519 key and its signature over the session's
// transcript, which the client checks (and compares with the key it
// remembers) before it sends its proof. The proof covers the server key, and
// each version's messages start with labels of their own, so nothing signed
// for one version passes in the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "network/command.h"

class Encrypter;

namespace network {

constexpr std::size_t kNonceSize = 32;

std::string MakeNonce();

// What command 5 brings. Version 2 has no server key.
struct CommonKeyOffer {
  std::string crypted_key;
  std::string server_key;
  std::string server_signature;
  std::uint32_t id = 0;
  std::string nonce;
};

// Command 5 in `version`'s layout (2 or 3), which must fill the whole body;
// throws MalformedBody otherwise.
CommonKeyOffer ParseCommonKeyOffer(std::uint32_t version, const std::string& body);
Command BuildCommonKeyOffer(std::uint32_t version, const CommonKeyOffer& offer);

// What the server signs, in every version: "QLN3 server key", then str
// fingerprint, str crypted key, u32 id, str nonce (empty in version 1).
std::string ServerKeyTranscript(const std::string& fingerprint, const std::string& crypted_key,
                                std::uint32_t id, const std::string& nonce);

// Version 3: whether the offer's signature is its server key's over the
// transcript for `fingerprint`. A nonce of any other size never holds.
bool OfferSignatureHolds(const std::string& fingerprint, const CommonKeyOffer& offer);

// What command 2's proof signs.
// Version 2: "QLN2 key proof", str fingerprint, str crypted key, str server
// signature, u32 id, str nonce.
// Version 3: "QLN3 key proof", str fingerprint, str crypted key, str server
// key, str server signature, u32 id, str nonce.
// Fields as in command 5; the fingerprint as in command 8 (or of command 4's key).
std::string KeyProofMessage(std::uint32_t version, const std::string& fingerprint,
                            const CommonKeyOffer& offer);

// The client's step on an offer it has checked: takes the common key into
// `encrypter`, derives both frame keys from it and the nonce, and returns
// command 2 with the proof for `fingerprint` (of the encrypter's public key).
Command AnswerCommonKey(Encrypter& encrypter, std::uint32_t version,
                        const std::string& fingerprint, const CommonKeyOffer& offer);

}  // namespace network
