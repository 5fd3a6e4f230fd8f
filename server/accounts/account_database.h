// The store of every user the server knows (kept on disk by AccountFile). Users are found
// by the SHA-512 fingerprint of their public key and numbered from 1. Each
// field carries the revision at which it last changed, so a client holding
// revision k fetches only what changed after k. Event-loop thread only.
//
// The store holds at most `max_accounts` users. A new one then replaces a
// user not logged in: the one with the fewest logins, the newest among
// equals. Users who have logged in kReturningLogins times are never replaced;
// when only they are left, no new account is made.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "network/header.h"
#include "server/accounts/account_store.h"

// 20 printable characters derived from the SHA-512 digest of text.
std::string MakeTrip(const std::string& text);

// What an account keeps for a name, trip or model its user sends: the text
// (a trip as MakeTrip of it), or nothing when its length is out of bounds or
// the type is none of those. Every account store takes values through it.
std::optional<std::string> StoredAccountValue(uint16_t type, const std::string& text);

// The name, trip and model entries of a command 17 body, unchecked; false
// when the body ends inside an entry.
bool ParseAccountUpdate(const std::string& body,
                        std::vector<std::pair<uint16_t, std::string>>& entries);

class AccountDatabase : public AccountStore {
 public:
  static constexpr size_t kDefaultMaxAccounts = 100000;
  static constexpr uint32_t kReturningLogins = 2;
  explicit AccountDatabase(size_t max_accounts = kDefaultMaxAccounts)
      : max_accounts_(max_accounts) {}

  // Generic setters for the field types of network::AccountFieldType; values
  // are kept encoded exactly as command 11 carries them. With notify, the
  // field is stamped with the next revision. An unchanged value changes nothing.
  void SetStr(int32_t id, uint16_t type, const std::string& value, bool notify);
  void SetU32(int32_t id, uint16_t type, uint32_t value, bool notify);
  void SetU16(int32_t id, uint16_t type, uint16_t value, bool notify);
  void SetU8(int32_t id, uint16_t type, uint8_t value, bool notify);

  void LogIn(int32_t id);
  void LogOut(int32_t id);
  void SetIPAddress(int32_t id, const std::string& text) {
    SetStr(id, network::FieldIpAddress, text, true);
  }
  void SetUDPPort(int32_t id, uint16_t port) { SetU16(id, network::FieldUdpPort, port, true); }
  // Values outside the length limits are ignored.
  void SetName(int32_t id, const std::string& text);
  std::string GetName(int32_t id) const override;
  void SetTrip(int32_t id, const std::string& text);
  void SetModelName(int32_t id, const std::string& text);
  void SetModelHash(int32_t id, const std::string& hash) override;

  // Applies the entries of a command 17 body. Types other than 163-165 are
  // skipped by their two type bytes only (the client's closing 241 entry
  // passes this way). A body that ends inside an entry is refused as a whole:
  // nothing is applied and false is returned.
  bool ApplyAccountUpdate(int32_t id, const std::string& body);
  static bool IsWellFormedAccountUpdate(const std::string& body);

  // 0 when the fingerprint is unknown.
  int32_t GetUserIdByFingerprint(const std::string& fingerprint) const;
  // The id of the key's fingerprint, or a new user with name "???" under
  // `reserved` (from ReserveId) or the next id; 0 when the store is full of
  // logged-in users.
  int32_t RegisterPublicKey(const std::string& public_key, int32_t reserved = 0);
  // An id for a user that does not exist yet: a new key gets its id before
  // its session has proven the key, and its account only after.
  int32_t ReserveId() {
    ++changes_;
    return ++last_id_;
  }
  size_t size() const { return users_.size(); }
  // Proven logins since the account was made.
  uint32_t GetLogins(int32_t id) const;
  std::string GetPublicKey(int32_t id) const;
  uint32_t GetRevision(int32_t id) const;
  // Command 11 body with the fields stamped after known; empty when known is
  // not below the current revision.
  std::string GetUserData(int32_t id, uint32_t known) const;
  std::vector<int32_t> GetUserIds() const;

  // Grows with every change, for whoever keeps a copy on disk.
  uint64_t changes() const { return changes_; }
  // Every account and the last id given out, without what belongs to a
  // session (login state, address, UDP port), for the account file.
  std::string Encode() const;
  // Replaces the contents with what Encode made; false (nothing changed)
  // for bytes that are not such a copy.
  bool Decode(const std::string& bytes);

 private:
  struct Field {
    uint32_t revision = 0;
    std::string value;  // encoded
  };
  using UserEntry = std::map<uint16_t, Field>;

  void SetField(int32_t id, uint16_t type, const std::string& encoded, bool notify);

  // Where a user not logged in stands in the order of eviction.
  std::pair<uint32_t, int32_t> IdleKey(int32_t id) const;
  void MarkIdle(int32_t id);
  bool EvictOne();

  std::map<int32_t, UserEntry> users_;
  std::map<std::string, int32_t> fingerprints_;
  int32_t last_id_ = 0;
  uint64_t changes_ = 0;
  size_t max_accounts_;
  std::map<int32_t, uint32_t> logins_;
  // Users not logged in as (logins, -id): the first goes first.
  std::set<std::pair<uint32_t, int32_t>> idle_;
};
