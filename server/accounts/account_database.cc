/*
 * Keeps each user as a map of encoded fields and tracks which of them changed at which revision.
 * The typed setters all end in SetField, which stamps a field, and GetUserData later picks out the
 * fields stamped after the revision a client holds. Registration, login and logout keep idle_ in
 * step with the login counts, and EvictOne takes its victim from there when the store is full.
 * users_, fingerprints_, logins_ and idle_ describe the same users and must change together.
 * Encode and Decode carry the lasting part across a restart.
 */
#include "server/accounts/account_database.h"

#include <cryptopp/sha.h>

#include <string_view>
#include <utility>

#include "network/command.h"
#include "network/header.h"

namespace {

// The result is 64 raw bytes, not hexadecimal; fingerprints_ is keyed by it in this form.
std::string Sha512(const std::string& bytes) {
  std::string digest(CryptoPP::SHA512::DIGESTSIZE, '\0');
  CryptoPP::SHA512().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(digest.data()),
                                     reinterpret_cast<const CryptoPP::byte*>(bytes.data()),
                                     bytes.size());
  return digest;
}

}  // namespace

std::optional<std::string> StoredAccountValue(uint16_t type, const std::string& text) {
  if (type == network::FieldModelHash) {
    if (text.size() == network::kModelHashBytes) return text;
    return std::nullopt;
  }
  // Limits are in bytes, not characters. For a trip they bound the text that is sent; what is
  // stored is the 20-character result.
  const size_t high = type == network::FieldName ? 32 : 64;
  if (text.empty() || text.size() > high) return std::nullopt;
  if (type == network::FieldName || type == network::FieldModelName) return text;
  if (type == network::FieldTrip) return MakeTrip(text);
  return std::nullopt;
}

std::string MakeTrip(const std::string& text) {
  // Only the server computes trips, so any fixed alphabet of 78 works; the
  // punctuation avoids quotes and backslash, which are awkward in scripts.
  static const char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyz"
      "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
      "!#$%&()*+,-./:;<=>?@[]^_|~";
  static_assert(sizeof(kAlphabet) - 1 == 78);
  const std::string digest = Sha512(text);
  std::string trip;
  for (int i = 0; i < 20; ++i) {
    // The cast keeps bytes above 127 from becoming a negative index where char is signed. Byte 200
    // gives 200 % 78 = 44, the letter S.
    trip += kAlphabet[static_cast<unsigned char>(digest[i]) % 78];
  }
  return trip;
}

// Returns early on an equal value, so repeating a setting neither raises the revision nor counts
// as a change. An id without an entry gets one here, which is how RegisterPublicKey creates a
// user; other callers must pass an id that still exists.
void AccountDatabase::SetField(int32_t id, uint16_t type, const std::string& encoded,
                               bool notify) {
  auto user = users_.find(id);
  if (user != users_.end()) {
    auto field = user->second.find(type);
    if (field != user->second.end() && field->second.value == encoded) return;
  }
  ++changes_;
  UserEntry& entry = users_[id];
  entry[type].value = encoded;
  if (notify) {
    const uint32_t revision = GetRevision(id) + 1;
    entry[type].revision = revision;
    // Passing false ends the recursion after one level. The revision field itself keeps stamp 0,
    // so GetUserData does not list it among the fields but writes it at the head of the body.
    SetU32(id, network::FieldRevision, revision, false);
  }
}

// Values are encoded before they are compared and stored, so SetField needs no knowledge of their
// types and GetUserData can append them as they are.
void AccountDatabase::SetStr(int32_t id, uint16_t type, const std::string& value, bool notify) {
  std::string encoded;
  network::AppendString(encoded, value);
  SetField(id, type, encoded, notify);
}

void AccountDatabase::SetU32(int32_t id, uint16_t type, uint32_t value, bool notify) {
  std::string encoded;
  network::AppendU32(encoded, value);
  SetField(id, type, encoded, notify);
}

void AccountDatabase::SetU16(int32_t id, uint16_t type, uint16_t value, bool notify) {
  std::string encoded;
  network::AppendU16(encoded, value);
  SetField(id, type, encoded, notify);
}

void AccountDatabase::SetU8(int32_t id, uint16_t type, uint8_t value, bool notify) {
  std::string encoded;
  network::AppendU8(encoded, value);
  SetField(id, type, encoded, notify);
}

void AccountDatabase::SetName(int32_t id, const std::string& text) {
  if (auto value = StoredAccountValue(network::FieldName, text)) {
    SetStr(id, network::FieldName, *value, true);
  }
}

void AccountDatabase::SetTrip(int32_t id, const std::string& text) {
  if (auto value = StoredAccountValue(network::FieldTrip, text)) {
    SetStr(id, network::FieldTrip, *value, true);
  }
}

void AccountDatabase::SetModelName(int32_t id, const std::string& text) {
  if (auto value = StoredAccountValue(network::FieldModelName, text)) {
    SetStr(id, network::FieldModelName, *value, true);
  }
}

void AccountDatabase::SetModelHash(int32_t id, const std::string& hash) {
  if (auto value = StoredAccountValue(network::FieldModelHash, hash)) {
    SetStr(id, network::FieldModelHash, *value, true);
  }
}

// Entries keep their order and duplicates. On false, the vector may already hold those read before
// the body broke off, so the caller must discard it.
bool ParseAccountUpdate(
    const std::string& body, std::vector<std::pair<uint16_t, std::string>>& entries) {
  std::string_view rest(body);
  try {
    while (!rest.empty()) {
      uint16_t type = 0;
      std::string value;
      rest.remove_prefix(network::ParseClientAccountUpdateEntry(rest, type, value));
      if (type == network::FieldName || type == network::FieldTrip ||
          type == network::FieldModelName) {
        entries.emplace_back(type, std::move(value));
      }
    }
  } catch (const network::MalformedBody&) {
    return false;
  }
  return true;
}

bool AccountDatabase::IsWellFormedAccountUpdate(const std::string& body) {
  std::vector<std::pair<uint16_t, std::string>> entries;
  return ParseAccountUpdate(body, entries);
}

bool AccountDatabase::ApplyAccountUpdate(int32_t id, const std::string& body) {
  // Parse everything first so a truncated body leaves the account untouched.
  std::vector<std::pair<uint16_t, std::string>> entries;
  // True means only that the body was well formed: a name of 33 bytes is still ignored by SetName.
  // When a type occurs twice, the last acceptable value stays.
  if (!ParseAccountUpdate(body, entries)) return false;
  for (const auto& [type, value] : entries) {
    if (type == network::FieldName) SetName(id, value);
    if (type == network::FieldTrip) SetTrip(id, value);
    if (type == network::FieldModelName) SetModelName(id, value);
  }
  return true;
}

int32_t AccountDatabase::GetUserIdByFingerprint(const std::string& fingerprint) const {
  auto found = fingerprints_.find(fingerprint);
  // 0 can stand for unknown because ReserveId counts up before it returns, making 1 the first id.
  return found == fingerprints_.end() ? 0 : found->second;
}

void AccountDatabase::LogIn(int32_t id) {
  SetU8(id, network::FieldLogin, 1, true);
  // The entry must go before the count rises, because IdleKey is built from the current count.
  // User 7 with one login is stored as (1, -7); after the increment the key would be (2, -7) and
  // the erase would miss it.
  idle_.erase(IdleKey(id));
  ++logins_[id];
}

void AccountDatabase::LogOut(int32_t id) {
  SetU8(id, network::FieldLogin, 0, true);
  MarkIdle(id);
}

std::pair<uint32_t, int32_t> AccountDatabase::IdleKey(int32_t id) const {
  const auto found = logins_.find(id);
  // The negated id puts the newest first among equal counts: with no logins, user 9 as (0, -9)
  // sorts before user 5 as (0, -5).
  return {found == logins_.end() ? 0 : found->second, -id};
}

void AccountDatabase::MarkIdle(int32_t id) { idle_.insert(IdleKey(id)); }

uint32_t AccountDatabase::GetLogins(int32_t id) const { return IdleKey(id).first; }

bool AccountDatabase::EvictOne() {
  // Fewest logins first, the newest among equals; a returning user is
  // never made to give way to somebody new.
  if (idle_.empty() || idle_.begin()->first >= kReturningLogins) return false;
  const int32_t id = -idle_.begin()->second;
  idle_.erase(idle_.begin());
  logins_.erase(id);
  // The public key is read out of users_, so this has to happen before the user is erased there.
  fingerprints_.erase(Sha512(GetPublicKey(id)));
  users_.erase(id);
  ++changes_;
  return true;
}

int32_t AccountDatabase::RegisterPublicKey(const std::string& public_key, int32_t reserved) {
  const std::string fingerprint = Sha512(public_key);
  // A known key keeps its id, and `reserved` is then ignored.
  if (int32_t known = GetUserIdByFingerprint(fingerprint); known != 0) return known;
  // A loop, because Decode does not apply the limit and a loaded store can be more than one user
  // above it.
  while (users_.size() >= max_accounts_) {
    if (!EvictOne()) return 0;
  }
  const int32_t id = reserved != 0 ? reserved : ReserveId();
  fingerprints_[fingerprint] = id;
  // The name is stamped with revision 1, so a client that knows nothing of the user receives it.
  // The public key below is set without notify and keeps stamp 0, which leaves it out of
  // GetUserData.
  SetStr(id, network::FieldName, "???", true);
  SetStr(id, network::FieldPublicKey, public_key, false);
  SetU32(id, network::FieldRevision, 1, false);
  MarkIdle(id);  // not logged in until its session proves the key
  return id;
}

std::string AccountDatabase::GetPublicKey(int32_t id) const {
  auto user = users_.find(id);
  if (user == users_.end()) return {};
  auto field = user->second.find(network::FieldPublicKey);
  if (field == user->second.end()) return {};
  std::string encoded = field->second.value;
  return network::TakeString(encoded);
}

std::string AccountDatabase::GetName(int32_t id) const {
  auto user = users_.find(id);
  if (user == users_.end()) return {};
  auto field = user->second.find(network::FieldName);
  if (field == user->second.end()) return {};
  std::string_view encoded = field->second.value;
  try {
    return network::TakeString(encoded);
  } catch (const network::MalformedBody&) {
    // Decode takes the stored bytes of a name as they are; if they are no valid string, the name
    // reads as empty.
    return {};
  }
}

uint32_t AccountDatabase::GetRevision(int32_t id) const {
  auto user = users_.find(id);
  if (user == users_.end()) return 0;
  auto field = user->second.find(network::FieldRevision);
  if (field == user->second.end()) return 0;
  std::string encoded = field->second.value;
  return network::TakeU32(encoded);
}

std::string AccountDatabase::GetUserData(int32_t id, uint32_t known) const {
  const uint32_t revision = GetRevision(id);
  // An unknown user has revision 0 and always returns here, so at() below finds its entry. With a
  // name stamped 1, a trip 3 and a model 4, known = 3 yields only the model.
  if (known >= revision) return {};
  std::string body;
  network::AppendU32(body, static_cast<uint32_t>(id));
  network::AppendU32(body, revision);
  for (const auto& [type, field] : users_.at(id)) {
    if (field.revision > known) {
      network::AppendU16(body, type);
      body += field.value;
    }
  }
  return body;
}

std::vector<int32_t> AccountDatabase::GetUserIds() const {
  std::vector<int32_t> ids;
  ids.reserve(users_.size());
  for (const auto& entry : users_) ids.push_back(entry.first);
  return ids;
}

namespace {
constexpr char kAccountsMagic[] = "QLN accounts 1\n";
// Fields of a session, not of the account: not kept across a restart.
bool SessionField(uint16_t type) {
  return type == network::FieldLogin || type == network::FieldIpAddress ||
         type == network::FieldUdpPort;
}
}  // namespace

std::string AccountDatabase::Encode() const {
  std::string bytes = kAccountsMagic;
  // Saved apart from the users, so that the id of an evicted user is not given out again after a
  // restart.
  network::AppendU32(bytes, static_cast<uint32_t>(last_id_));
  network::AppendU32(bytes, static_cast<uint32_t>(users_.size()));
  for (const auto& [id, entry] : users_) {
    network::AppendU32(bytes, static_cast<uint32_t>(id));
    network::AppendU32(bytes, GetLogins(id));
    uint32_t count = 0;
    // The count must leave out the same fields as the loop below, since Decode reads exactly this
    // many.
    for (const auto& [type, field] : entry) count += SessionField(type) ? 0 : 1;
    network::AppendU32(bytes, count);
    for (const auto& [type, field] : entry) {
      if (SessionField(type)) continue;
      network::AppendU16(bytes, type);
      network::AppendU32(bytes, field.revision);
      // Wraps a value that is already encoded in a further string; Decode removes only this outer
      // layer and gets the field back as it was.
      network::AppendString(bytes, field.value);
    }
  }
  return bytes;
}

// Fills local maps and moves them into place only after the last check, so a refusal at whatever
// point leaves the store as it was.
bool AccountDatabase::Decode(const std::string& bytes) {
  const std::string magic = kAccountsMagic;
  if (bytes.compare(0, magic.size(), magic) != 0) return false;
  std::map<int32_t, UserEntry> users;
  std::map<std::string, int32_t> fingerprints;
  std::map<int32_t, uint32_t> logins;
  int32_t last_id = 0;
  try {
    std::string_view rest(bytes);
    rest.remove_prefix(magic.size());
    last_id = static_cast<int32_t>(network::TakeU32(rest));
    const uint32_t count = network::TakeU32(rest);
    for (uint32_t i = 0; i < count; ++i) {
      const auto id = static_cast<int32_t>(network::TakeU32(rest));
      // Ids must be unique and lie between 1 and last_id; with a larger one, ReserveId could later
      // hand out an id already in use.
      if (id <= 0 || id > last_id || users.count(id)) return false;
      logins[id] = network::TakeU32(rest);
      UserEntry& entry = users[id];
      const uint32_t fields = network::TakeU32(rest);
      for (uint32_t f = 0; f < fields; ++f) {
        const uint16_t type = network::TakeU16(rest);
        Field& field = entry[type];
        field.revision = network::TakeU32(rest);
        field.value = network::TakeString(rest);
      }
      const auto key = entry.find(network::FieldPublicKey);
      // Without its key a user could not be found by fingerprint.
      if (key == entry.end()) return false;
      std::string_view encoded = key->second.value;
      fingerprints[Sha512(std::string(network::TakeString(encoded)))] = id;
      // Nobody is logged in after a restart.
      std::string out;
      network::AppendU8(out, 0);
      // Set directly, so the revision does not rise. Encode leaves this field out, so it starts
      // with stamp 0 until a login changes it.
      entry[network::FieldLogin].value = out;
    }
    if (!rest.empty()) return false;
  } catch (const network::MalformedBody&) {
    return false;
  }
  users_ = std::move(users);
  fingerprints_ = std::move(fingerprints);
  logins_ = std::move(logins);
  last_id_ = last_id;
  idle_.clear();
  // Needs the new logins_ in place, because IdleKey reads the counts from there.
  for (const auto& [id, entry] : users_) MarkIdle(id);
  return true;
}
