// How far a session's key exchange has come and what it learnt on the way:
// the key it claims, the version it speaks, the proof it owes and the
// commands that wait for that proof. The command handler moves it on; the
// server marks it proven; everyone else only reads it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "network/command.h"
#include "network/header.h"

namespace network {

class Handshake {
 public:
  enum class Phase {
    kHandshake,  // no user yet: fingerprint or public key expected
    kKeySent,    // command 5 sent, command 2 expected (with the proof from version 2 on)
    kEncrypted,  // version 1: command 3 sent, the first encrypted frame proves the key
    kProven,     // the client holds the user's key: the id is its own
  };

  Phase phase() const { return phase_; }
  bool proven() const { return phase_ == Phase::kProven; }

  // Command 8 is answered once per session: false when it came before.
  bool AcceptFingerprint(std::uint32_t version) {
    if (fingerprint_seen_) return false;
    fingerprint_seen_ = true;
    version_ = version;
    return true;
  }
  // The version accepted from command 8, the newest until then.
  std::uint32_t version() const { return version_ == 0 ? kProtocolVersion : version_; }

  // SHA-512 of the key the session claims, once command 8 or 4 named it.
  void Claim(std::string fingerprint) { fingerprint_ = std::move(fingerprint); }
  const std::string& fingerprint() const { return fingerprint_; }

  // The key of a user that does not exist yet, kept until the proof.
  void KeepNewKey(std::string key) { new_public_key_ = std::move(key); }
  bool has_new_key() const { return !new_public_key_.empty(); }
  std::string TakeNewKey() { return std::exchange(new_public_key_, {}); }

  // Command 5 is on its way.
  void KeySent() { phase_ = Phase::kKeySent; }
  // Versions 2 and 3: what the client's key proof must sign (see key_exchange.h).
  void ExpectProof(std::string message) { proof_message_ = std::move(message); }
  const std::string& proof_message() const { return proof_message_; }
  // Version 1: command 3 went out before the proof.
  void Encrypted() { phase_ = Phase::kEncrypted; }
  void Prove() {
    phase_ = Phase::kProven;
    login_time_ = std::chrono::system_clock::now();
  }
  // When the key was proven, for the operator's list.
  std::chrono::system_clock::time_point login_time() const { return login_time_; }

  // Keeps a command until the proof; false when that would pass the bounds.
  bool Hold(Command command, std::size_t max_commands, std::size_t max_bytes) {
    if (held_.size() >= max_commands || held_bytes_ + command.body.size() > max_bytes) {
      return false;
    }
    held_bytes_ += command.body.size();
    held_.push_back(std::move(command));
    return true;
  }
  std::vector<Command> TakeHeld() {
    held_bytes_ = 0;
    return std::exchange(held_, {});
  }

 private:
  Phase phase_ = Phase::kHandshake;
  bool fingerprint_seen_ = false;
  std::uint32_t version_ = 0;
  std::string fingerprint_;
  std::string new_public_key_;
  std::string proof_message_;
  std::vector<Command> held_;
  std::size_t held_bytes_ = 0;
  std::chrono::system_clock::time_point login_time_;
};

}  // namespace network
