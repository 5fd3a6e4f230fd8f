/*
 * Keeps accounts in a shared key-value bucket with a copy in memory that answers the reads. A
 * setter wraps its edit in a Change, a function that can be run again on any record; Apply tries
 * it on the copy, and Commit writes it to the bucket or, failing that, it waits in pending_.
 * Rejoin reloads the bucket and replays the waiting changes in order. Opened checks what is read
 * from the bucket before it reaches the copy. A new account takes two steps: ReserveId for an id,
 * then RegisterPublicKey with it.
 */
#include "server/cluster/cluster_account_store.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>

#include "network/command.h"
#include "network/encrypter.h"
#include "network/header.h"
#include "network/logger.h"
#include "network/text.h"
#include "server/accounts/account_database.h"

namespace {

// Fronts rarely change one account at once; past this many lost races the
// change waits like one made without the link.
constexpr int kMaxAttempts = 16;
constexpr char kNextIdKey[] = "next_id";

std::string Encoded(const std::string& value) {
  std::string encoded;
  network::AppendString(encoded, value);
  return encoded;
}

template <class Append, class T>
std::string Encoded(Append append, T value) {
  std::string encoded;
  append(encoded, value);
  return encoded;
}

// Copies the bytes out, because the entry's own buffer is gone after kvEntry_Destroy. The explicit
// length keeps any zero bytes in the value.
std::string EntryValue(kvEntry* entry) {
  return std::string(static_cast<const char*>(kvEntry_Value(entry)), kvEntry_ValueLen(entry));
}

}  // namespace

// The bucket key is part of the context, so Seal and Open have to be given the same key for a
// value to open again.
std::string ClusterAccountStore::Context(const std::string& key) const {
  return link_.Subject("bucket." + key);
}

std::string ClusterAccountStore::Sealed(const std::string& key, const std::string& value) const {
  return link_.seal().Seal(Context(key), value);
}

std::optional<AccountRecord> ClusterAccountStore::Opened(const std::string& key,
                                                         const std::string& value) const {
  // Checked on every read: a record someone with access to NATS put in the
  // bucket is never applied.
  const auto opened = link_.seal().Open(Context(key), value);
  auto record = opened ? AccountRecord::Decode(*opened) : std::nullopt;
  // The bucket key must be the hash of the public key inside the record, so a record that opens
  // and decodes is still refused when it belongs to another key. The log line is throttled, since
  // a bad record can be met on every read.
  if (!record || HexEncode(Encrypter::GetHash(record->PublicKey())) != key) {
    if (refused_log_.Allow("bucket")) {
      Logger::Error("Refused the record under %s in the account bucket: %s", LogText(key, 24),
                    opened ? "it is not the key's" : "not sealed with this world's key");
    }
    return std::nullopt;
  }
  return record;
}

// At revision 4, a new name with notify is stamped 5 and the revision field becomes 5 as well.
// That inner call passes notify as false, which ends the recursion and leaves the revision field's
// own stamp alone. An equal value returns first, so repeating a change does not raise the
// revision.
void AccountRecord::Set(uint16_t type, const std::string& encoded, bool notify) {
  auto field = fields.find(type);
  if (field != fields.end() && field->second.value == encoded) return;
  fields[type].value = encoded;
  if (notify) {
    const uint32_t revision = Revision() + 1;
    fields[type].revision = revision;
    Set(network::FieldRevision, Encoded(network::AppendU32, revision), false);
  }
}

uint32_t AccountRecord::Revision() const {
  const auto field = fields.find(network::FieldRevision);
  if (field == fields.end()) return 0;
  std::string_view value = field->second.value;
  // A value that is not exactly four bytes counts as revision 0, like a missing field.
  return value.size() == 4 ? network::TakeU32(value) : 0;
}

std::string AccountRecord::StringField(uint16_t type) const {
  const auto field = fields.find(type);
  if (field == fields.end()) return {};
  std::string_view value = field->second.value;
  try {
    return network::TakeString(value);
  } catch (const network::MalformedBody&) {
    return {};
  }
}

std::string AccountRecord::Name() const { return StringField(network::FieldName); }

std::string AccountRecord::PublicKey() const { return StringField(network::FieldPublicKey); }

// With known = 3 and revision 5, the body is the id, 5, and the fields stamped 4 or 5. A field
// only ever set without notify, such as the public key, keeps stamp 0 and is left out even for
// known = 0.
std::string AccountRecord::Data(uint32_t known) const {
  const uint32_t revision = Revision();
  if (known >= revision) return {};
  std::string body;
  network::AppendU32(body, static_cast<uint32_t>(id));
  network::AppendU32(body, revision);
  for (const auto& [type, field] : fields) {
    if (field.revision > known) {
      network::AppendU16(body, type);
      body += field.value;
    }
  }
  return body;
}

std::string AccountRecord::Encode() const {
  std::string bytes;
  network::AppendU32(bytes, static_cast<uint32_t>(id));
  for (const auto& [type, field] : fields) {
    network::AppendU16(bytes, type);
    network::AppendU32(bytes, field.revision);
    network::AppendString(bytes, field.value);
  }
  return bytes;
}

// Bytes that end inside a field give nothing at all, not the fields read so far. If a type comes
// twice, the later one wins.
std::optional<AccountRecord> AccountRecord::Decode(const std::string& bytes) {
  std::string_view rest = bytes;
  AccountRecord record;
  try {
    record.id = static_cast<int32_t>(network::TakeU32(rest));
    while (!rest.empty()) {
      const uint16_t type = network::TakeU16(rest);
      Field& field = record.fields[type];
      field.revision = network::TakeU32(rest);
      field.value = network::TakeString(rest);
    }
  } catch (const network::MalformedBody&) {
    return std::nullopt;
  }
  // 0 stands for "no account" in the calls that return an id, and the copy is indexed by the hash
  // of the public key, so a record needs both a positive id and a key.
  if (record.id <= 0 || record.PublicKey().empty()) return std::nullopt;
  return record;
}

// Callers treat null as "not now": reads of the bucket give 0 and changes are queued. After Failed
// it stays null for kPause even while the link says it is connected.
kvStore* ClusterAccountStore::Bucket() const {
  if (!link_.connected() || std::chrono::steady_clock::now() < retry_after_) return nullptr;
  return link_.bucket();
}

void ClusterAccountStore::Failed() const {
  // A NATS that hangs without closing its socket makes every request wait
  // its whole timeout on the event loop: after one, go on without it a while.
  retry_after_ = std::chrono::steady_clock::now() + kPause;
}

// Only a newer record replaces ours: with sequence 8 held, 8 or 7 returns 0 and changes nothing.
// An entry at sequence 0 has never matched the bucket, so it is always replaced.
int32_t ClusterAccountStore::Keep(uint64_t sequence, AccountRecord record) const {
  const int32_t id = record.id;
  Entry& entry = accounts_[id];
  if (entry.sequence >= sequence && entry.sequence != 0) return 0;
  fingerprints_[Encrypter::GetHash(record.PublicKey())] = id;
  // Has to come before the record is replaced: it saves the revision of the old record, which
  // clients may have been told.
  entry.announced = std::max(entry.announced, entry.record.Revision());
  entry.record = std::move(record);
  entry.sequence = sequence;
  return id;
}

// Expects the plain form that Encode and Record give, not a sealed bucket value.
int32_t ClusterAccountStore::Take(uint64_t sequence, const std::string& bytes) {
  auto record = AccountRecord::Decode(bytes);
  if (!record) return 0;
  return Keep(sequence, std::move(*record));
}

int32_t ClusterAccountStore::Fetch(const std::string& key) const {
  kvStore* bucket = Bucket();
  if (!bucket) return 0;
  kvEntry* found = nullptr;
  if (const natsStatus status = kvStore_Get(&found, bucket, key.c_str()); status != NATS_OK) {
    // A missing key is a proper answer from a working bucket, so only other errors start the
    // pause.
    if (status != NATS_NOT_FOUND) Failed();
    return 0;
  }
  auto record = Opened(key, EntryValue(found));
  const uint64_t sequence = kvEntry_Revision(found);
  kvEntry_Destroy(found);
  if (!record) return 0;
  const int32_t id = record->id;
  Keep(sequence, std::move(*record));
  // The id is returned even if Keep held on to our copy because it was as new: the caller asks who
  // owns the key, not whether anything changed.
  return id;
}

// Two fronts at revision 7 may both make 8 of it. The bucket accepts one; the other reads that
// record and runs its change again on top, which gives 9. The change must therefore work on any
// record and not rely on the one it was made for. On false the entry is left untouched.
bool ClusterAccountStore::Commit(int32_t id, Entry& entry, const Change& change) {
  kvStore* bucket = Bucket();
  if (!bucket || entry.sequence == 0) return false;
  const std::string key = HexEncode(Encrypter::GetHash(entry.record.PublicKey()));
  AccountRecord base = entry.record;
  uint64_t last = entry.sequence;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    AccountRecord next = base;
    change(next);
    // Nothing to write: another front may have made the same change already. The copy still moves
    // to the record just read.
    if (next == base) {
      entry.record = std::move(base);
      entry.sequence = last;
      return true;
    }
    const std::string value = Sealed(key, next.Encode());
    uint64_t sequence = 0;
    // Succeeds only while the key's latest revision in the bucket is still `last`.
    if (kvStore_Update(&sequence, bucket, key.c_str(), value.data(),
                       static_cast<int>(value.size()), last) == NATS_OK) {
      entry.record = std::move(next);
      entry.sequence = sequence;
      return true;
    }
    // Another front wrote first, or the link failed: see which.
    kvEntry* found = nullptr;
    if (kvStore_Get(&found, bucket, key.c_str()) != NATS_OK) {
      Failed();
      return false;
    }
    auto newest = Opened(key, EntryValue(found));
    const uint64_t newest_sequence = kvEntry_Revision(found);
    kvEntry_Destroy(found);
    // The same sequence means that nobody else wrote, so the update itself failed and trying again
    // at once would not help.
    if (newest_sequence == last) Failed();
    if (!newest || newest->id != id || newest_sequence == last) return false;
    base = std::move(*newest);
    last = newest_sequence;
  }
  return false;
}

void ClusterAccountStore::Apply(int32_t id, const Change& change) {
  const auto found = accounts_.find(id);
  if (found == accounts_.end()) return;  // ids are made by RegisterPublicKey
  Entry& entry = found->second;
  // Tried on a separate record first, so a change without effect costs no round trip and is never
  // queued.
  AccountRecord local = entry.record;
  change(local);
  if (local == entry.record) return;
  // While older changes wait, a new one must not overtake them: replaying an old name later would
  // undo a newer one. It joins the queue even if the link is back already.
  if (pending_.empty() && Commit(id, entry, change)) {
    entry.announced = std::max(entry.announced, entry.record.Revision());
    return;
  }
  // Kept in order behind the others waiting, and seen at once on this front.
  if (pending_.empty()) {
    Logger::Error("Account changes wait for NATS at %s", link_.url());
  }
  pending_.emplace_back(id, change);
  // The sequence stays as it is, because the bucket has not taken this record.
  entry.record = std::move(local);
  entry.announced = std::max(entry.announced, entry.record.Revision());
}

// The order matters: note the revisions we had, read the whole bucket, replace the copy, replay
// the waiting changes, then raise revisions that fell behind. Nothing in the copy is replaced
// unless the read succeeded.
std::optional<std::vector<int32_t>> ClusterAccountStore::Rejoin() {
  kvStore* bucket = Bucket();
  if (!bucket) return std::nullopt;
  std::map<int32_t, uint32_t> before;
  for (const auto& [id, entry] : accounts_) before[id] = entry.record.Revision();

  const auto values = ClusterConnection::ReadAll(bucket);
  if (!values) {
    Failed();
    return std::nullopt;
  }
  std::map<int32_t, std::pair<uint64_t, AccountRecord>> loaded;
  for (const auto& value : *values) {
    // The id counter shares the bucket but is not an account record.
    if (value.key == kNextIdKey) continue;
    if (auto record = Opened(value.key, value.value)) {
      const int32_t id = record->id;
      loaded[id] = {value.revision, std::move(*record)};
    }
  }

  // Unlike Keep, this replaces the record without comparing sequences: changes made only in the
  // copy are dropped here and come back through the replay below.
  for (auto& [id, newest] : loaded) {
    Entry& entry = accounts_[id];
    entry.announced = std::max(entry.announced, entry.record.Revision());
    fingerprints_[Encrypter::GetHash(newest.second.PublicKey())] = id;
    entry.record = std::move(newest.second);
    entry.sequence = newest.first;
  }
  // What this front did meanwhile, on top of what the others did.
  std::vector<std::pair<int32_t, Change>> pending = std::move(pending_);
  pending_.clear();
  for (size_t i = 0; i < pending.size(); ++i) {
    auto& [id, change] = pending[i];
    Entry& entry = accounts_[id];
    if (!Commit(id, entry, change)) {
      // The change that failed and those after it go back in their old order: a failure at index 2
      // of 5 keeps 2, 3 and 4. The ones before it are written and must not run twice.
      pending_.assign(std::make_move_iterator(pending.begin() + i),
                      std::make_move_iterator(pending.end()));
      return std::nullopt;
    }
  }
  if (!pending.empty()) {
    Logger::Info("Wrote the %d account changes made without NATS", pending.size());
  }
  std::set<int32_t> written;
  for (const auto& [id, change] : pending) written.insert(id);
  std::vector<int32_t> changed;
  for (auto& [id, entry] : accounts_) {
    // Clients never go back to a lower revision than they were told.
    if (entry.announced > entry.record.Revision()) {
      const uint32_t announced = entry.announced;
      // If clients were told 9 and the merged record is at 7, it is raised to 9. The test is
      // repeated inside the change, since Commit may run it on a newer record that is already past
      // 9.
      Commit(id, entry, [announced](AccountRecord& record) {
        if (record.Revision() < announced) {
          record.Set(network::FieldRevision, Encoded(network::AppendU32, announced), false);
        }
      });
    }
    const auto old = before.find(id);
    // Written accounts are listed even at an equal revision: the local one and the merged one can
    // carry the same number with different fields.
    if (written.count(id) || old == before.end() || old->second != entry.record.Revision()) {
      changed.push_back(id);
    }
  }
  return changed;
}

// For an unknown id the result is empty and `sequence` is not set, so look at the result first.
std::string ClusterAccountStore::Record(int32_t id, uint64_t& sequence) const {
  const auto found = accounts_.find(id);
  if (found == accounts_.end()) return {};
  sequence = found->second.sequence;
  return found->second.record.Encode();
}

bool ClusterAccountStore::LoggedIn(int32_t id) const {
  const auto found = accounts_.find(id);
  if (found == accounts_.end()) return false;
  const auto field = found->second.record.fields.find(network::FieldLogin);
  // Compares the encoded form, one byte of 1; a missing field counts as logged out.
  return field != found->second.record.fields.end() &&
         field->second.value == Encoded(network::AppendU8, uint8_t{1});
}

// Covers the whole copy, so users logged in through other fronts are included, in order of id.
std::vector<int32_t> ClusterAccountStore::LoggedInUsers() const {
  std::vector<int32_t> ids;
  for (const auto& [id, entry] : accounts_) {
    if (LoggedIn(id)) ids.push_back(id);
  }
  return ids;
}

// A second login in a row changes nothing: Set finds the same value and Apply returns without a
// write.
void ClusterAccountStore::LogIn(int32_t id) {
  Apply(id, [](AccountRecord& r) {
    r.Set(network::FieldLogin, Encoded(network::AppendU8, uint8_t{1}), true);
  });
}

void ClusterAccountStore::LogOut(int32_t id) {
  Apply(id, [](AccountRecord& r) {
    r.Set(network::FieldLogin, Encoded(network::AppendU8, uint8_t{0}), true);
  });
}

void ClusterAccountStore::SetIPAddress(int32_t id, const std::string& text) {
  Apply(id, [value = Encoded(text)](AccountRecord& r) {
    r.Set(network::FieldIpAddress, value, true);
  });
}

void ClusterAccountStore::SetUDPPort(int32_t id, uint16_t port) {
  Apply(id, [value = Encoded(network::AppendU16, port)](AccountRecord& r) {
    r.Set(network::FieldUdpPort, value, true);
  });
}

void ClusterAccountStore::LogInFrom(int32_t id, const std::string& address, uint16_t udp_port) {
  // Three fields in one change make one bucket write, though each field that differs takes its own
  // revision: from 4, all three new end at 7.
  Apply(id, [address = Encoded(address),
             port = Encoded(network::AppendU16, udp_port)](AccountRecord& r) {
    r.Set(network::FieldLogin, Encoded(network::AppendU8, uint8_t{1}), true);
    r.Set(network::FieldIpAddress, address, true);
    r.Set(network::FieldUdpPort, port, true);
  });
}

void ClusterAccountStore::SetName(int32_t id, const std::string& text) {
  SetText(id, network::FieldName, text);
}

void ClusterAccountStore::SetTrip(int32_t id, const std::string& text) {
  SetText(id, network::FieldTrip, text);
}

void ClusterAccountStore::SetModelName(int32_t id, const std::string& text) {
  SetText(id, network::FieldModelName, text);
}

void ClusterAccountStore::SetModelHash(int32_t id, const std::string& hash) {
  SetText(id, network::FieldModelHash, hash);
}

// The value is encoded once and captured by copy, because the change may sit in pending_ long
// after the caller's text is gone.
void ClusterAccountStore::SetText(int32_t id, uint16_t type, const std::string& text) {
  const auto value = StoredAccountValue(type, text);
  if (!value) return;
  Apply(id, [type, encoded = Encoded(*value)](AccountRecord& r) { r.Set(type, encoded, true); });
}

// The whole body is parsed before anything is applied. True means only that it parsed: entries
// whose value is not accepted are skipped, and an unknown id is ignored by Apply.
bool ClusterAccountStore::ApplyAccountUpdate(int32_t id, const std::string& body) {
  std::vector<std::pair<uint16_t, std::string>> entries;
  if (!ParseAccountUpdate(body, entries)) return false;
  std::vector<std::pair<uint16_t, std::string>> values;
  for (const auto& [type, text] : entries) {
    if (auto value = StoredAccountValue(type, text)) values.emplace_back(type, std::move(*value));
  }
  // One write for the whole command.
  Apply(id, [values](AccountRecord& r) {
    for (const auto& [type, value] : values) r.Set(type, Encoded(value), true);
  });
  return true;
}

// The bucket is asked only when the copy does not know the fingerprint. 0 can thus also mean that
// the bucket is out of reach, not just that the key is new.
int32_t ClusterAccountStore::GetUserIdByFingerprint(const std::string& fingerprint) const {
  const auto found = fingerprints_.find(fingerprint);
  if (found != fingerprints_.end()) return found->second;
  // Made on another front whose record has not come here yet.
  return Fetch(HexEncode(fingerprint));
}

int32_t ClusterAccountStore::RegisterPublicKey(const std::string& public_key, int32_t reserved) {
  const std::string fingerprint = Encrypter::GetHash(public_key);
  // A known key keeps its account, and `reserved` then goes unused.
  if (int32_t known = GetUserIdByFingerprint(fingerprint); known != 0) return known;
  kvStore* bucket = Bucket();
  if (reserved <= 0 || !bucket) return 0;
  AccountRecord record;
  record.id = reserved;
  // Stamped 1, so Data sends the name to a client that knows revision 0. The public key below is
  // set without notify and stays at stamp 0.
  record.Set(network::FieldName, Encoded("???"), true);
  record.Set(network::FieldPublicKey, Encoded(public_key), false);
  record.Set(network::FieldRevision, Encoded(network::AppendU32, uint32_t{1}), false);
  const std::string key = HexEncode(fingerprint);
  const std::string value = Sealed(key, record.Encode());
  uint64_t sequence = 0;
  // Create fails if the key exists, so when two fronts register the same key one record wins, and
  // the loser returns the winner's id through Fetch.
  if (kvStore_Create(&sequence, bucket, key.c_str(), value.data(),
                     static_cast<int>(value.size())) == NATS_OK) {
    Keep(sequence, std::move(record));
    return reserved;
  }
  // The same key proven on another front a moment ago.
  return Fetch(key);
}

// The counter holds the next free id: reading "12" returns 12 and leaves 13 behind. Without a
// counter and with no accounts in the copy, it returns 1 and creates the counter at 2. An id that
// is reserved but never registered is skipped for good.
int32_t ClusterAccountStore::ReserveId() {
  kvStore* bucket = Bucket();
  if (!bucket) return 0;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    kvEntry* found = nullptr;
    uint64_t last = 0;
    int32_t next = 1;
    const natsStatus status = kvStore_Get(&found, bucket, kNextIdKey);
    if (status == NATS_OK) {
      const std::string value = EntryValue(found);
      last = kvEntry_Revision(found);
      kvEntry_Destroy(found);
      const auto text = link_.seal().Open(Context(kNextIdKey), value);
      try {
        if (!text) throw std::invalid_argument("not sealed");
        next = std::stoi(*text);
      } catch (const std::exception&) {
        // A forged counter could hand out ids that are taken: no new accounts.
        if (refused_log_.Allow("bucket")) {
          Logger::Error("Refused next_id in the account bucket: %s",
                        text ? "not a number" : "not sealed with this world's key");
        }
        return 0;
      }
    } else if (status != NATS_NOT_FOUND) {
      Failed();
      return 0;
    }
    // A counter that was deleted must not hand out ids again.
    for (const auto& [id, entry] : accounts_) next = std::max(next, id + 1);
    // Every id in the copy has been passed by now: with a lost counter and 40 as the highest known
    // id, 40 + 1 is handed out and 42 stored.
    const std::string value = Sealed(kNextIdKey, std::to_string(next + 1));
    uint64_t sequence = 0;
    // `last` is 0 only when no counter was found. Either call fails if another front wrote in
    // between, and the loop then reads the counter again.
    const natsStatus taken =
        last == 0 ? kvStore_Create(&sequence, bucket, kNextIdKey, value.data(),
                                   static_cast<int>(value.size()))
                  : kvStore_Update(&sequence, bucket, kNextIdKey, value.data(),
                                   static_cast<int>(value.size()), last);
    // Returned only once the bucket has taken the new counter, so two fronts cannot both get this
    // id.
    if (taken == NATS_OK) return next;
  }
  return 0;
}

// Like the getters below, this answers from the copy alone: it never waits for NATS, and an id not
// in the copy gives an empty or zero result.
std::string ClusterAccountStore::GetPublicKey(int32_t id) const {
  const auto found = accounts_.find(id);
  return found == accounts_.end() ? std::string() : found->second.record.PublicKey();
}

std::string ClusterAccountStore::GetName(int32_t id) const {
  const auto found = accounts_.find(id);
  return found == accounts_.end() ? std::string() : found->second.record.Name();
}

uint32_t ClusterAccountStore::GetRevision(int32_t id) const {
  const auto found = accounts_.find(id);
  return found == accounts_.end() ? 0 : found->second.record.Revision();
}

std::string ClusterAccountStore::GetUserData(int32_t id, uint32_t known) const {
  const auto found = accounts_.find(id);
  return found == accounts_.end() ? std::string() : found->second.record.Data(known);
}
