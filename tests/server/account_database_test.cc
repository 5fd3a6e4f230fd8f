/*
 * Checks account records through their revisions: a change that takes effect raises the user's
 * revision by one and stamps the field with it. GetUserData(id, since) then returns the user id,
 * the current revision and the fields stamped after since, each as a 16-bit type followed by its
 * value. Expected bytes are put together with the small append helpers, so the tests pin down the
 * wire format too. Most tests begin with Handshake, which leaves a new user at revision 4.
 */
#include "server/accounts/account_database.h"

#include <cryptopp/sha.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/command.h"
#include "network/encrypter.h"
#include "network/header.h"

namespace {

// Gives a 32-bit length and then the bytes: "Alice" becomes 00 00 00 05 and five characters, nine
// bytes in all.
std::string Str(const std::string& text) {
  std::string out;
  network::AppendString(out, text);
  return out;
}
std::string U16(uint16_t value) {
  std::string out;
  network::AppendU16(out, value);
  return out;
}
std::string U32(uint32_t value) {
  std::string out;
  network::AppendU32(out, value);
  return out;
}

// A user as the handshake leaves it: registered, logged in, address and port.
int32_t Handshake(AccountDatabase& db, const std::string& key) {
  // Registering a new key gives revision 1; login, address and port add one each, which makes 4.
  // The tests below count on from there.
  const int32_t id = db.RegisterPublicKey(key);
  db.LogIn(id);
  db.SetIPAddress(id, "127.0.0.1");
  db.SetUDPPort(id, 39391);
  return id;
}

TEST(MakeTrip, TwentyCharactersFromAFixedAlphabet) {
  // Holds no digits, quotes, braces or backslash, so a trip with any of these fails the check
  // below.
  const std::string alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!#$%&()*+,-./:;<=>?@[]^_|~";
  // The last input contains a zero byte and needs its explicit length, since a string made from
  // the bare literal would end before it.
  for (const std::string& text :
       std::vector<std::string>{"a", "secret", std::string(64, 'x'), std::string("\0\xff", 2)}) {
    const std::string trip = MakeTrip(text);
    ASSERT_EQ(trip.size(), 20u);
    EXPECT_EQ(trip.find_first_not_of(alphabet), std::string::npos) << trip;
    // The same text must give the same trip every time, as the result is what gets stored and
    // compared.
    EXPECT_EQ(trip, MakeTrip(text));
  }
  EXPECT_NE(MakeTrip("secret"), MakeTrip("secreT"));
}

TEST(AccountDatabase, RegistersUsersByFingerprint) {
  AccountDatabase db;
  // Ids count up from 1, which leaves 0 free to mean "no such user", as the lookup below expects.
  EXPECT_EQ(db.RegisterPublicKey("key one"), 1);
  EXPECT_EQ(db.GetRevision(1), 1u);
  EXPECT_EQ(db.GetPublicKey(1), "key one");
  EXPECT_EQ(db.RegisterPublicKey("key two"), 2);
  // The same key again: same id, nothing changes.
  EXPECT_EQ(db.RegisterPublicKey("key one"), 1);
  EXPECT_EQ(db.GetRevision(1), 1u);
  EXPECT_EQ(db.GetUserIdByFingerprint(std::string(64, '\0')), 0);
  EXPECT_EQ(db.GetUserIds(), (std::vector<int32_t>{1, 2}));

  // A new user's data: only the name, stamped 1; key and revision never sent.
  EXPECT_EQ(db.GetUserData(1, 0), U32(1) + U32(1) + U16(163) + Str("???"));
}

TEST(AccountDatabase, FingerprintIsSha512OfTheKey) {
  AccountDatabase db;
  const std::string key = "some DER bytes";
  const int32_t id = db.RegisterPublicKey(key);
  // The fingerprint is the raw 64-byte digest, not its hexadecimal text.
  std::string digest(CryptoPP::SHA512::DIGESTSIZE, '\0');
  CryptoPP::SHA512().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(digest.data()),
                                     reinterpret_cast<const CryptoPP::byte*>(key.data()),
                                     key.size());
  EXPECT_EQ(db.GetUserIdByFingerprint(digest), id);
  // The key itself is no fingerprint: the lookup does not hash what it is given.
  EXPECT_EQ(db.GetUserIdByFingerprint(key), 0);
}

TEST(AccountDatabase, HandshakeStampsLoginAddressAndPort) {
  AccountDatabase db;
  const int32_t id = Handshake(db, "key");
  EXPECT_EQ(db.GetRevision(id), 4u);
  // Asking from revision 1 leaves out the name, which was stamped 1, and returns login, address
  // and port with the stamps 2, 3 and 4.
  EXPECT_EQ(db.GetUserData(id, 1),
            U32(id) + U32(4) + U16(2) + std::string(1, '\1') + U16(240) + Str("127.0.0.1") +
                U16(241) + U16(39391));
  EXPECT_EQ(db.GetUserData(id, 3), U32(id) + U32(4) + U16(241) + U16(39391));
  // With nothing newer the answer is empty, without even the id and revision in front. A revision
  // from the future and an unknown user give the same.
  EXPECT_EQ(db.GetUserData(id, 4), "");
  EXPECT_EQ(db.GetUserData(id, 99), "");
  EXPECT_EQ(db.GetUserData(42, 0), "");
}

TEST(AccountDatabase, SettersHonourLengthLimitsAndSkipUnchangedValues) {
  struct Case {
    const char* what;
    void (AccountDatabase::*set)(int32_t, const std::string&);
    std::string value;
    bool changes;
  };
  const std::vector<Case> cases = {
      {"name 1 byte", &AccountDatabase::SetName, "a", true},
      {"name 32 bytes", &AccountDatabase::SetName, std::string(32, 'n'), true},
      {"name 33 bytes", &AccountDatabase::SetName, std::string(33, 'n'), false},
      {"empty name", &AccountDatabase::SetName, "", false},
      {"same name", &AccountDatabase::SetName, "???", false},
      {"trip 64 bytes", &AccountDatabase::SetTrip, std::string(64, 't'), true},
      {"trip 65 bytes", &AccountDatabase::SetTrip, std::string(65, 't'), false},
      {"empty trip", &AccountDatabase::SetTrip, "", false},
      {"model 64 bytes", &AccountDatabase::SetModelName, std::string(64, 'm'), true},
      {"model 65 bytes", &AccountDatabase::SetModelName, std::string(65, 'm'), false},
      {"empty model", &AccountDatabase::SetModelName, "", false},
  };
  for (const Case& c : cases) {
    // A fresh database for each case, so an accepted value shows as revision 5 and a refused or
    // unchanged one as 4.
    AccountDatabase db;
    const int32_t id = Handshake(db, "key");
    (db.*c.set)(id, c.value);
    EXPECT_EQ(db.GetRevision(id), c.changes ? 5u : 4u) << c.what;
  }
}

TEST(AccountDatabase, TripIsStoredAsMadeByMakeTrip) {
  AccountDatabase db;
  const int32_t id = Handshake(db, "key");
  db.SetTrip(id, "my secret");
  // What is sent is the derived trip; the secret text itself does not appear in the data.
  EXPECT_EQ(db.GetUserData(id, 4), U32(id) + U32(5) + U16(164) + Str(MakeTrip("my secret")));
  db.SetTrip(id, "my secret");  // same trip text, same trip: no revision
  EXPECT_EQ(db.GetRevision(id), 5u);
}

TEST(AccountDatabase, LogoutAndLoginAgainAreRevisions) {
  AccountDatabase db;
  const int32_t id = Handshake(db, "key");
  db.LogOut(id);
  EXPECT_EQ(db.GetUserData(id, 4), U32(id) + U32(5) + U16(2) + std::string(1, '\0'));
  // Logging out twice is no second change, so the revision stays at 5.
  db.LogOut(id);
  EXPECT_EQ(db.GetRevision(id), 5u);
  db.LogIn(id);
  EXPECT_EQ(db.GetRevision(id), 6u);
}

TEST(AccountDatabase, AccountUpdateEntries) {
  // The body is a run of entries, each a type and its value. accepted tells whether it could be
  // read to its end, not whether anything changed: a name that is too long is well formed, so it
  // is accepted and then ignored.
  struct Case {
    const char* what;
    std::string body;
    bool accepted;
    uint32_t revision;  // starting from 4 after the handshake
  };
  // Repeats the port set by the handshake, so it adds no revision: "name" ends at 5 and "all
  // three" at 7.
  const std::string client_tail = U16(241) + U16(39391);  // closing UDP port entry
  // Str("Alic") after the unknown type is eight bytes, read as four more types that are skipped,
  // so nothing is left over. In "odd byte" a complete name comes before the stray byte, yet the
  // revision stays 4: a body that is refused applies none of its entries.
  const std::vector<Case> cases = {
      {"empty", "", true, 4},
      {"name", U16(163) + Str("Alice") + client_tail, true, 5},
      {"all three", U16(163) + Str("Alice") + U16(164) + Str("pw") + U16(165) + Str("m.pmd") +
                        client_tail,
       true, 7},
      {"unchanged name", U16(163) + Str("???"), true, 4},
      {"too long name", U16(163) + Str(std::string(33, 'x')), true, 4},
      // 200 is skipped alone; the str's length bytes 00 00 are read as type 0,
      // the next 00 05 as type 5, then "Alice" as types 0x416C, 0x6963 and an
      // odd 'e' that cannot be a type.
      {"unknown type then str", U16(200) + Str("Alice"), false, 4},
      {"unknown type then str, even", U16(200) + Str("Alic"), true, 4},
      {"truncated str", U16(163) + U32(10) + "abc", false, 4},
      {"odd byte", U16(163) + Str("Bob") + "x", false, 4},
  };
  for (const Case& c : cases) {
    AccountDatabase db;
    const int32_t id = Handshake(db, "key");
    EXPECT_EQ(db.ApplyAccountUpdate(id, c.body), c.accepted) << c.what;
    EXPECT_EQ(db.GetRevision(id), c.revision) << c.what;
  }
}

TEST(AccountDatabase, IncrementalDataAfterUpdates) {
  AccountDatabase db;
  const int32_t id = Handshake(db, "key");
  // Two changed fields make two revisions, from 4 to 6, though they came in one body.
  ASSERT_TRUE(db.ApplyAccountUpdate(id, U16(163) + Str("Alice") + U16(165) + Str("m.pmd")));
  EXPECT_EQ(db.GetRevision(id), 6u);
  EXPECT_EQ(db.GetUserData(id, 4),
            U32(id) + U32(6) + U16(163) + Str("Alice") + U16(165) + Str("m.pmd"));
  db.SetName(id, "Bob");
  // The model was stamped 6 and is not newer than the revision asked from, so the name with its
  // stamp of 7 goes alone.
  EXPECT_EQ(db.GetUserData(id, 6), U32(id) + U32(7) + U16(163) + Str("Bob"));
  // From scratch: every notified field, ascending by type.
  EXPECT_EQ(db.GetUserData(id, 0), U32(id) + U32(7) + U16(2) + std::string(1, '\1') + U16(163) +
                                       Str("Bob") + U16(165) + Str("m.pmd") + U16(240) +
                                       Str("127.0.0.1") + U16(241) + U16(39391));
}

}  // namespace

namespace {

TEST(AccountDatabase, AtTheCapFreshKeysGiveWayToEachOtherNotToReturningUsers) {
  // The issue this guards against: four fresh keys at a cap of five pushed
  // out two users who had been here before.
  AccountDatabase db(5);
  // Ends logged out, which makes the account one that may be replaced. An id of 0 means no account
  // was made, so there is nobody to log out.
  const auto visit = [&](const std::string& key) {
    const int32_t id = Handshake(db, key);
    if (id != 0) db.LogOut(id);
    return id;
  };
  const int32_t alice = visit("alice");
  const int32_t bob = visit("bob");
  ASSERT_EQ(visit("alice"), alice);  // returning: two logins each
  ASSERT_EQ(visit("bob"), bob);
  const int32_t carol = visit("carol");  // once, the oldest of the once-only
  std::vector<int32_t> fresh;
  // k1 and k2 fill the places up to five. Then k3 replaces k2 and k4 replaces k3, each being the
  // newest account with a single login, which leaves k1 and k4.
  for (const char* key : {"k1", "k2", "k3", "k4"}) fresh.push_back(visit(key));
  EXPECT_EQ(db.size(), 5u);
  // Each fresh key past the cap took the place of the newest once-only one.
  EXPECT_EQ(db.GetUserIds(), (std::vector<int32_t>{alice, bob, carol, fresh[0], fresh[3]}));
  EXPECT_EQ(db.GetLogins(alice), 2u);
  EXPECT_EQ(db.GetLogins(carol), 1u);
  // Looks the keys up by hash to show that the accounts are still tied to their owners. Carol has
  // one login like the fresh keys, but is older than they are.
  for (const char* key : {"alice", "bob", "carol"}) {
    EXPECT_NE(db.GetUserIdByFingerprint(Encrypter::GetHash(key)), 0) << key;
  }

  // A logged-in user is never replaced; with only returning users and
  // logged-in ones left, no account is made.
  AccountDatabase small(2);
  // The second handshake makes this a returning user, who is kept although logged out.
  const int32_t first = Handshake(small, "first");
  small.LogOut(first);
  ASSERT_EQ(Handshake(small, "first"), first);
  small.LogOut(first);
  const int32_t here = Handshake(small, "here");  // stays logged in
  // Both places are taken by accounts that may not be replaced, so registration returns 0 and the
  // list of users stays as it was.
  EXPECT_EQ(small.RegisterPublicKey("newcomer"), 0);
  EXPECT_EQ(small.GetUserIds(), (std::vector<int32_t>{first, here}));
}

}  // namespace
