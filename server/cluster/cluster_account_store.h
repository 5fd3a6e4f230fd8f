// The accounts of a world shared by its fronts: one record per account in
// the JetStream key-value bucket (key: the fingerprint in hex), user ids
// taken from its "next_id" key. Every change is a compare-and-set on the
// record's revision in the bucket, retried on the newest record when another
// front came first, so no front loses another's change.
//
// Reads come from a copy of the bucket kept in memory: loaded when the link
// comes up, and kept current by this front's writes and the records the
// other fronts publish (Take). While NATS is out of reach a change is made
// in the copy and kept; it is written when the link is back (Rejoin). New
// accounts and ids need the bucket, so new keys wait for the link.
//
// Event-loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "network/logger.h"
#include "server/accounts/account_store.h"
#include "server/cluster/cluster_connection.h"

// One account as the bucket holds it: its id and fields, each field with
// the revision it was stamped with and its value encoded as command 11 has it.
struct AccountRecord {
  struct Field {
    uint32_t revision = 0;
    std::string value;
    bool operator==(const Field&) const = default;
  };
  int32_t id = 0;
  std::map<uint16_t, Field> fields;

  // With notify, the field is stamped with the next revision. An unchanged
  // value changes nothing.
  void Set(uint16_t type, const std::string& encoded, bool notify);
  uint32_t Revision() const;
  std::string PublicKey() const;
  std::string Name() const;
  // A str field's value; empty when missing or malformed.
  std::string StringField(uint16_t type) const;
  std::string Data(uint32_t known) const;
  // u32 id, then per field u16 type, u32 revision, str value.
  std::string Encode() const;
  static std::optional<AccountRecord> Decode(const std::string& bytes);
  bool operator==(const AccountRecord&) const = default;
};

class ClusterAccountStore : public AccountStore {
 public:
  explicit ClusterAccountStore(ClusterConnection& link) : link_(link) {}

  void LogIn(int32_t id) override;
  void LogOut(int32_t id) override;
  void SetIPAddress(int32_t id, const std::string& text) override;
  void SetUDPPort(int32_t id, uint16_t port) override;
  void LogInFrom(int32_t id, const std::string& address, uint16_t udp_port) override;
  void SetName(int32_t id, const std::string& text) override;
  std::string GetName(int32_t id) const override;
  void SetTrip(int32_t id, const std::string& text) override;
  void SetModelName(int32_t id, const std::string& text) override;
  void SetModelHash(int32_t id, const std::string& hash) override;
  bool ApplyAccountUpdate(int32_t id, const std::string& body) override;
  int32_t GetUserIdByFingerprint(const std::string& fingerprint) const override;
  int32_t RegisterPublicKey(const std::string& public_key, int32_t reserved) override;
  int32_t ReserveId() override;
  std::string GetPublicKey(int32_t id) const override;
  uint32_t GetRevision(int32_t id) const override;
  std::string GetUserData(int32_t id, uint32_t known) const override;

  // The link is up: loads the bucket, then writes the changes kept while it
  // was down. Returns the users whose record changed meanwhile (here or
  // elsewhere), or nothing when the bucket could not be read (try again later).
  std::optional<std::vector<int32_t>> Rejoin();
  // A record another front wrote, at `sequence` in the bucket: its id when
  // it is newer than ours, else 0.
  int32_t Take(uint64_t sequence, const std::string& record);
  // The record as last written, with its sequence, for the other fronts.
  std::string Record(int32_t id, uint64_t& sequence) const;
  bool LoggedIn(int32_t id) const;
  std::vector<int32_t> LoggedInUsers() const;
  size_t pending() const { return pending_.size(); }

 private:
  // A name, trip or model, taken as every account store takes it.
  void SetText(int32_t id, uint16_t type, const std::string& text);
  using Change = std::function<void(AccountRecord&)>;
  struct Entry {
    AccountRecord record;
    uint64_t sequence = 0;   // the record's revision in the bucket
    uint32_t announced = 0;  // the highest revision clients were told
  };

  // The bucket, or null while the link is down or just failed a request.
  kvStore* Bucket() const;
  void Failed() const;
  void Apply(int32_t id, const Change& change);
  // Compare-and-set from `entry`, retried on the newest record; false when
  // the bucket cannot be reached.
  bool Commit(int32_t id, Entry& entry, const Change& change);
  // Reads the record under `key` into the copy; its id, or 0.
  int32_t Fetch(const std::string& key) const;
  int32_t Keep(uint64_t sequence, AccountRecord record) const;
  // What a bucket value under `key` is sealed over (world_seal.h).
  std::string Context(const std::string& key) const;
  std::string Sealed(const std::string& key, const std::string& value) const;
  // The record a bucket value holds, if a front of this world wrote it for
  // this key; else nothing, logged.
  std::optional<AccountRecord> Opened(const std::string& key, const std::string& value) const;

  ClusterConnection& link_;
  mutable std::map<int32_t, Entry> accounts_;
  mutable std::map<std::string, int32_t> fingerprints_;  // raw SHA-512 → id
  std::vector<std::pair<int32_t, Change>> pending_;
  static constexpr std::chrono::seconds kPause{5};
  mutable std::chrono::steady_clock::time_point retry_after_{};
  mutable LogThrottle refused_log_{1, 5};
};
