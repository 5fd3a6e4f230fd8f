/*
 * Tests how a client account is created, loaded, repaired, saved and serialized. Most cases write
 * an account.xml by hand, load it through a new AccountManager, and then check both the getters
 * and the bytes, mode and neighbours of the file left on disk. The log file serves as evidence
 * where a failure is reported rather than thrown. The last groups need no file: they check the
 * serialized fields and how a default user name is picked.
 */
#include "client/managers/account_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "network/command.h"
#include "network/encrypter.h"
#include "network/text.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace {

using qln::test::ReadFile;

// The stream is a temporary, so it is flushed and closed before the function returns and a load
// right after sees the whole text.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
// comparing with 0600 also rules those out.
unsigned Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Each case runs in a fresh folder of its own: account.xml and qln_log.txt
// are written to the working directory.
class AccountManagerTest : public ::testing::Test {
 protected:
  // Each call makes a new manager, so a second call in the same test acts like a restart that
  // knows only what is on disk.
  std::shared_ptr<AccountManager> Loaded() {
    auto account = std::make_shared<AccountManager>(std::make_shared<ManagerAccessor>());
    account->Load("account.xml");
    return account;
  }

  qln::test::TempDir dir_{true};
};

// The exact text of a fresh account, with the two Base64 keys as groups 1 and 2. It is used with
// regex_match, so anything before or after it fails too.
const std::regex kDefaultFile(
    "<\\?xml version=\"1\\.0\" encoding=\"utf-8\"\\?>\n"
    "<name>\\?\\?\\?</name><trip/><model_name>char:Velloa</model_name>"
    "<udp_port>39391</udp_port><host>127\\.0\\.0\\.1</host>"
    "<public_key>([A-Za-z0-9+/]+=*)</public_key>"
    "<private_key>([A-Za-z0-9+/]+=*)</private_key>");

// Takes raw key bytes, not Base64. A failed ASSERT here leaves only this helper; the calling test
// goes on.
void ExpectWorkingPair(const std::string& public_key, const std::string& private_key) {
  ASSERT_FALSE(public_key.empty());
  ASSERT_FALSE(private_key.empty());
  Encrypter encrypter;
  encrypter.SetPublicKey(public_key);
  encrypter.SetPrivateKey(private_key);
  EXPECT_TRUE(encrypter.CheckKeyPair());
}

TEST_F(AccountManagerTest, MissingFileIsCreatedWithDefaultsAndAFreshPair) {
  auto account = Loaded();

  std::string text = ReadFile("account.xml");
  // The match holds iterators into `text`, which is why the file is read into a named string
  // first.
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match, kDefaultFile)) << text;
  // The file holds Base64 while the getters return the decoded bytes, hence the decoding before
  // the comparison.
  EXPECT_EQ(Base64Decode(match[1].str()), account->GetPublicKey());
  EXPECT_EQ(Base64Decode(match[2].str()), account->GetPrivateKey());
  ExpectWorkingPair(account->GetPublicKey(), account->GetPrivateKey());
  EXPECT_EQ(Mode("account.xml"), 0600u);
  // Only the file itself is left behind, no temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()),
            fs::exists("qln_log.txt") ? 2 : 1);
}

TEST_F(AccountManagerTest, StoredAccountSurvivesARoundTripAndBecomesOwnerOnly) {
  auto first = Loaded();
  // A name of blanks only is the hard case: the first space must be written as a character
  // reference, and the second load must give back both spaces.
  first->SetName("  ");
  first->SetTrip("x'\"&>");
  first->SetModelName("char:Other");
  first->SetHost("a<b");
  ASSERT_TRUE(first->Save("account.xml"));
  std::string text = ReadFile("account.xml");
  EXPECT_NE(text.find("<name>&#32; </name>"), std::string::npos) << text;
  EXPECT_NE(text.find("<trip>x&apos;&quot;&amp;&gt;</trip>"), std::string::npos) << text;
  EXPECT_NE(text.find("<host>a&lt;b</host>"), std::string::npos) << text;

  // Opens the file to others on purpose: the next load has to bring the mode back to 0600 while
  // leaving the text byte for byte the same.
  ASSERT_EQ(::chmod("account.xml", 0644), 0);
  auto second = Loaded();
  EXPECT_EQ(second->GetName(), "  ");
  EXPECT_EQ(second->GetTrip(), "x'\"&>");
  EXPECT_EQ(second->GetModelName(), "char:Other");
  EXPECT_EQ(second->GetHost(), "a<b");
  EXPECT_EQ(second->GetPublicKey(), first->GetPublicKey());
  EXPECT_EQ(second->GetPrivateKey(), first->GetPrivateKey());
  EXPECT_EQ(ReadFile("account.xml"), text);
  EXPECT_EQ(Mode("account.xml"), 0600u);
}

// Loading alone completes the file: there is no Save call, yet the defaults and a key pair are on
// disk afterwards, and the unknown element is gone.
TEST_F(AccountManagerTest, FileWithOnlyANameGainsDefaultsAndKeys) {
  WriteFile("account.xml", "<?xml version=\"1.0\"?>\n<name>Mia</name><other>x</other>");
  auto account = Loaded();
  EXPECT_EQ(account->GetName(), "Mia");
  EXPECT_EQ(account->GetTrip(), "");
  EXPECT_EQ(account->GetModelName(), "char:Velloa");
  EXPECT_EQ(account->GetHost(), "127.0.0.1");
  EXPECT_EQ(account->GetUdpPort(), 39391);
  ExpectWorkingPair(account->GetPublicKey(), account->GetPrivateKey());
  std::string text = ReadFile("account.xml");
  // rfind with position 0 can only match at the start, so this is a "starts with" check.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<name>Mia</name><trip/>", 0),
            0u)
      << text;
  EXPECT_EQ(text.find("other"), std::string::npos);
}

// Half a pair is of no use, so the stored public key must not survive. Checking the new pair
// together shows that both halves were replaced, not just the empty one filled in.
TEST_F(AccountManagerTest, PublicKeyWithoutPrivateKeyReplacesBoth) {
  Encrypter old_pair;
  std::string old_public = old_pair.GetPublicKey();
  // Line breaks and padding inside the key text are skipped on reading.
  std::string encoded = Base64Encode(old_public);
  encoded.insert(20, "\n  ");
  WriteFile("account.xml", "<public_key>" + encoded + "</public_key><private_key/>");
  auto account = Loaded();
  EXPECT_NE(account->GetPublicKey(), old_public);
  ExpectWorkingPair(account->GetPublicKey(), account->GetPrivateKey());
}

TEST_F(AccountManagerTest, KeyPairServersWouldRefuseIsReplaced) {
  // Older accounts hold pairs with the exponent 17.
  CryptoPP::AutoSeededRandomPool rng;
  // Built with Crypto++ directly because the test needs a valid pair that differs from an accepted
  // one in its exponent: 17 instead of 65537.
  CryptoPP::InvertibleRSAFunction pair;
  pair.Initialize(rng, 2048, CryptoPP::Integer(17));
  std::string public_key, private_key;
  CryptoPP::StringSink public_sink(public_key), private_sink(private_key);
  // DER bytes, put into Base64 below in the form the account file uses.
  CryptoPP::RSA::PublicKey(pair).DEREncode(public_sink);
  CryptoPP::RSA::PrivateKey(pair).DEREncode(private_sink);
  WriteFile("account.xml", "<name>Mia</name><public_key>" + Base64Encode(public_key) +
                               "</public_key><private_key>" + Base64Encode(private_key) +
                               "</private_key>");
  auto account = Loaded();
  // Only the pair is replaced; the rest of the account is kept.
  EXPECT_EQ(account->GetName(), "Mia");
  EXPECT_NE(account->GetPublicKey(), public_key);
  // An empty refusal text means the key is accepted.
  EXPECT_EQ(Encrypter::PublicKeyRefusal(account->GetPublicKey()), "");
  ExpectWorkingPair(account->GetPublicKey(), account->GetPrivateKey());
  EXPECT_NE(ReadFile("qln_log.txt")
                .find("INFO: Replacing the account's key pair: public exponent other than 65537"),
            std::string::npos);
}

TEST_F(AccountManagerTest, UdpPortThatDoesNotConvertTakesTheDefault) {
  // The edges of a 16-bit port: 0 and 65535 are kept, 65536 and -1 fall back to 39391. Blanks
  // around the number are allowed, but a sign or trailing letters are not, so "+5" and "12x" also
  // give the default.
  const struct {
    const char* text;
    int expected;
  } cases[] = {{"40000", 40000}, {" 50000 ", 50000}, {"0", 0},         {"65535", 65535},
               {"65536", 39391}, {"-1", 39391},      {"abc", 39391},   {"12x", 39391},
               {"", 39391},      {"+5", 39391}};
  // One key pair for all rows, so only the first load generates keys.
  std::string keys;
  {
    auto account = Loaded();
    keys = "<public_key>" + Base64Encode(account->GetPublicKey()) + "</public_key><private_key>" +
           Base64Encode(account->GetPrivateKey()) + "</private_key>";
  }
  for (const auto& c : cases) {
    WriteFile("account.xml", std::string("<udp_port>") + c.text + "</udp_port>" + keys);
    EXPECT_EQ(Loaded()->GetUdpPort(), c.expected) << c.text;
  }
}

TEST_F(AccountManagerTest, MalformedFileIsKeptAsideAndAFreshAccountStarts) {
  const struct {
    const char* what;
    const char* text;
  } cases[] = {
      {"xml error", "<name>Mia</name><trip>unclosed"},
      {"bad base64", "<name>Mia</name><public_key>ab*cd</public_key><private_key>AAAA</private_key>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left, except the log, which is checked for both errors after
    // the loop.
    for (const auto& entry : fs::directory_iterator(".")) {
      if (entry.path().filename() != "qln_log.txt") fs::remove(entry.path());
    }
    WriteFile("account.xml", c.text);
    // Occupies the first backup name, so the new copy has to go to account.xml.broken.1 and the
    // earlier one must stay untouched.
    WriteFile("account.xml.broken", "an earlier broken copy");
    auto account = Loaded();
    EXPECT_EQ(account->GetName(), "???");
    ExpectWorkingPair(account->GetPublicKey(), account->GetPrivateKey());
    EXPECT_EQ(ReadFile("account.xml.broken"), "an earlier broken copy");
    EXPECT_EQ(ReadFile("account.xml.broken.1"), c.text);
    EXPECT_TRUE(std::regex_match(ReadFile("account.xml"), kDefaultFile));
  }
  std::string log = ReadFile("qln_log.txt");
  EXPECT_NE(log.find("ERROR: Cannot read account.xml: "), std::string::npos) << log;
  EXPECT_NE(log.find("This contains characters not legal in a base64 encoded string."),
            std::string::npos)
      << log;
}

// Two ways for a save to fail: the folder does not exist, or the target name is taken by a folder.
// Both must return false and leave a log line; the two entries counted at the end are that folder
// and the log.
TEST_F(AccountManagerTest, WriteErrorIsLoggedNotThrown) {
  AccountManager account(std::make_shared<ManagerAccessor>());
  EXPECT_FALSE(account.Save("no_such_folder/account.xml"));
  fs::create_directory("account.xml");  // a folder cannot be replaced by the file
  EXPECT_FALSE(account.Save("account.xml"));
  EXPECT_TRUE(fs::is_directory("account.xml"));
  EXPECT_TRUE(fs::is_empty("account.xml"));
  std::string log = ReadFile("qln_log.txt");
  EXPECT_NE(log.find("ERROR: Cannot write no_such_folder/account.xml"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR: Cannot write account.xml"), std::string::npos) << log;
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 2);
}

TEST_F(AccountManagerTest, EachAcceptedChangeIsOnDiskAtOnce) {
  // Only a loaded account has a file to keep.
  AccountManager unloaded(std::make_shared<ManagerAccessor>());
  // Load was never called, so the setter changes memory only and no file appears.
  unloaded.SetName("Nobody");
  EXPECT_FALSE(fs::exists("account.xml"));

  auto account = Loaded();
  // Everything from the first key to the end of the file, compared after the changes to show that
  // saving other fields leaves the pair alone.
  const std::string keys = ReadFile("account.xml").substr(ReadFile("account.xml").find("<public_key>"));
  struct Case {
    std::function<void()> change;
    std::string element;
  };
  const Case cases[] = {
      {[&] { account->SetName("Zed"); }, "<name>Zed</name>"},
      {[&] { account->SetTrip("key"); }, "<trip>key</trip>"},
      {[&] { account->SetModelName("char:Other"); }, "<model_name>char:Other</model_name>"},
      {[&] { account->SetHost("example.org"); }, "<host>example.org</host>"},
  };
  // The file is read right after each setter with no Save call between, so the setter itself must
  // have written it.
  for (const Case& c : cases) {
    c.change();
    EXPECT_NE(ReadFile("account.xml").find(c.element), std::string::npos) << c.element;
  }
  const std::string file = ReadFile("account.xml");
  EXPECT_NE(file.find("<name>Zed</name><trip>key</trip><model_name>char:Other</model_name>"),
            std::string::npos)
      << file;
  EXPECT_EQ(file.substr(file.find("<public_key>")), keys);
  EXPECT_EQ(Mode("account.xml"), 0600u);

  // Setting what is already there writes nothing.
  fs::remove("account.xml");
  // The file was just deleted, so any write would bring it back; its absence proves that an equal
  // value is skipped.
  account->SetName("Zed");
  EXPECT_FALSE(fs::exists("account.xml"));
}

// One expected field: the 16-bit type, then the string as AppendString writes it.
std::string Entry(std::uint16_t type, const std::string& value) {
  std::string body;
  network::AppendU16(body, type);
  network::AppendString(body, value);
  return body;
}

TEST(AccountSerializeTest, FieldsThatDoNotFitAreLeftOutNotCut) {
  // The length is given because the first byte is zero; without it the string would end up empty.
  // High byte first: 0x00F1 is 241 and 0x99DF is 39391.
  const std::string port = std::string("\x00\xF1\x99\xDF", 4);  // 241, 39391
  // The longest values that fit are 16 bytes for name and trip and 64 for the model; the rows with
  // 17 and 65 lose those fields entirely. Empty fields are left out as well, while the port is
  // expected in every row.
  const struct {
    std::string name, trip, model;
    std::string expected;
  } cases[] = {
      {"???", "", "char:Velloa", Entry(163, "???") + Entry(165, "char:Velloa") + port},
      {std::string(16, 'n'), std::string(16, 't'), std::string(64, 'm'),
       Entry(163, std::string(16, 'n')) + Entry(164, std::string(16, 't')) +
           Entry(165, std::string(64, 'm')) + port},
      {std::string(17, 'n'), "trip", "m", Entry(164, "trip") + Entry(165, "m") + port},
      {std::string(17, 'n'), std::string(17, 't'), std::string(65, 'm'), port},
      {"", "", "", port},
  };
  for (const auto& c : cases) {
    // Never loaded, so the setters below write no account file; this test has no folder of its
    // own.
    AccountManager account(std::make_shared<ManagerAccessor>());
    account.SetName(c.name);
    account.SetTrip(c.trip);
    account.SetModelName(c.model);
    EXPECT_EQ(account.Serialize(), c.expected) << c.name << "/" << c.trip << "/" << c.model;
    EXPECT_EQ(account.GetName(), c.name);  // kept in full
  }
}

}  // namespace

namespace {

// A first start names the user as the system does.
TEST(SystemUserNameTest, FullNameFromThePasswordEntryElseTheLogin) {
  // The name is the part of `gecos` before the first comma, trimmed; when nothing is left of it,
  // the login is used.
  struct Case {
    std::string gecos, login, name;
  };
  // In the multi-byte row, 12 letters of 3 bytes make 36 bytes. Ten letters take 30 and an
  // eleventh would need 33, so the cut falls at 30, not at 32 as in the row of plain letters.
  const Case cases[] = {
      {"Mia Example,Room 4,555-1234,,", "mia", "Mia Example"},
      {"  Mia  ", "mia", "Mia"},
      {"", "mia", "mia"},
      {",,,", "mia", "mia"},
      {"   ,x", "mia", "mia"},
      {"", "", ""},
      // 32 bytes at most, never half a character: 10 three-byte letters.
      {"みなみみなみみなみみなみ", "mia", "みなみみなみみなみみ"},
      {std::string(40, 'a'), "mia", std::string(32, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(SystemUserName(c.gecos, c.login), c.name) << c.gecos;
  // This process's own entry gives something (the tests run as a known user).
  EXPECT_FALSE(SystemUserName().empty());
}

TEST(SystemUserNameTest, OnlyAChosenNameCounts) {
  AccountManager account(std::make_shared<ManagerAccessor>());
  account.SetName("???");
  EXPECT_FALSE(account.HasName());
  account.SetName("");
  EXPECT_FALSE(account.HasName());
  account.SetName("Mia");
  EXPECT_TRUE(account.HasName());
}

}  // namespace
