// The version-2 key proof. Command 5 carries a fresh nonce from the server;
// the client answers with command 2 carrying an RSASSA-PSS signature, made
// with the account's private key, over the nonce and what ties it to this
// one session. The server checks it against the stored public key before
// the session counts as the user's, so a fingerprint alone logs nobody in
// and a proof from another session is worth nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "network/command.h"

class Encrypter;

namespace network {

constexpr std::size_t kNonceSize = 32;

std::string MakeNonce();

// "QLN2 key proof", then str fingerprint, str crypted key, str server
// signature (all as in command 5 and command 8), u32 user id, str nonce.
std::string KeyProofMessage(const std::string& fingerprint, const std::string& crypted_key,
                            const std::string& server_signature, std::uint32_t id,
                            const std::string& nonce);

// The client's step on command 5: takes the common key into `encrypter`,
// derives both frame keys from it and the nonce, and returns command 2 with
// the proof for `fingerprint` (of the encrypter's public key). `id` receives
// the user id. Throws MalformedBody for a body without the version-2 fields.
Command AnswerCommonKey(Encrypter& encrypter, const std::string& fingerprint,
                        const std::string& body, std::uint32_t& id);

}  // namespace network
