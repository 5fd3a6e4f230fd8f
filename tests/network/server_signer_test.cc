/*
 * Checks Ed25519 signing, verifying, key fingerprints and the key file of the server's signer.
 * Keys, messages and signatures travel as raw byte strings; hex appears in the literals, which
 * Unhex turns into bytes before a call, and in HexEncode output used for comparing. A signer comes
 * from a fixed seed, from default construction or from a key file. Verifying takes just the public
 * key bytes, so a test can sign with one object and check against the key of another.
 */
#include "network/server_signer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "network/text.h"
#include "tests/support/test_support.h"

namespace {

// A literal that is not hex makes value() throw, so a typing mistake in a vector fails the test
// instead of signing wrong bytes.
std::string Unhex(const std::string& hex) { return HexDecode(hex).value(); }

// RFC 8032, section 7.1, tests 1 and 2: Ed25519 as everyone else has it.
TEST(ServerSigner, SignsAsTheStandardsVectorsSay) {
  const struct {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.public_key);
    const ServerSigner signer = ServerSigner::FromSeed(Unhex(c.seed));
    EXPECT_EQ(HexEncode(signer.GetPublicKey()), c.public_key);
    // The first vector signs an empty message, so Unhex("") has to yield an empty string and not a
    // failure.
    const std::string message = Unhex(c.message);
    EXPECT_EQ(HexEncode(signer.Sign(message)), c.signature);
    EXPECT_TRUE(ServerSignatureHolds(Unhex(c.public_key), message, Unhex(c.signature)));
  }
}

TEST(ServerSigner, ASignatureHoldsOnlyForItsKeyAndMessage) {
  const ServerSigner signer;
  const ServerSigner other;
  const std::string message = "QLN3 server key and the rest";
  const std::string signature = signer.Sign(message);
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(ServerSignatureHolds(signer.GetPublicKey(), message, signature));
  std::string flipped = signature;
  // One bit changes and the length stays 64, so this refusal has to come from the signature check
  // itself, unlike the cut and empty rows below.
  flipped[10] ^= 1;
  const struct {
    const char* what;
    std::string key, message, signature;
  } refused[] = {
      {"another key", other.GetPublicKey(), message, signature},
      {"another message", signer.GetPublicKey(), message + "!", signature},
      {"a changed signature", signer.GetPublicKey(), message, flipped},
      {"a cut signature", signer.GetPublicKey(), message, signature.substr(0, 63)},
      {"no signature", signer.GetPublicKey(), message, ""},
      {"a cut key", signer.GetPublicKey().substr(0, 31), message, signature},
      {"no key", "", message, signature},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(ServerSignatureHolds(c.key, c.message, c.signature)) << c.what;
  }
}

TEST(ServerSigner, FingerprintIsUnpaddedBase64OfTheKeysSha256) {
  // SHA-256 of the RFC 8032 test 1 key.
  const std::string key =
      Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string fingerprint = ServerKeyFingerprint(key);
  EXPECT_EQ(fingerprint.rfind("SHA256:", 0), 0u);
  // SHA-256 gives 32 bytes, or 256 bits. At six bits a character that takes 43 characters, and a
  // padded form would have 44.
  EXPECT_EQ(fingerprint.size(), 7u + 43);
  EXPECT_EQ(fingerprint.find('='), std::string::npos);
  EXPECT_EQ(ServerSigner::FromSeed(Unhex(
                "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"))
                .Fingerprint(),
            fingerprint);
  EXPECT_NE(ServerSigner().Fingerprint(), fingerprint);
}

TEST(ServerSigner, AKeyFileIsMadeOnceAndThenLoaded) {
  qln::test::TempDir dir;
  const std::string path = (dir.path() / "server_key").string();
  const ServerSigner made = ServerSigner::LoadOrCreate(path);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries. 0600 lets the owner alone read
  // and write the key.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const ServerSigner loaded = ServerSigner::LoadOrCreate(path);
  EXPECT_EQ(loaded.GetPublicKey(), made.GetPublicKey());
  // Equal public keys would not prove that the secret half came back from the file; a signature by
  // the loaded signer that holds under the first one's key does.
  EXPECT_TRUE(ServerSignatureHolds(made.GetPublicKey(), "m", loaded.Sign("m")));
  // A folder that cannot be written to is an error, not a key kept nowhere.
  EXPECT_THROW(ServerSigner::LoadOrCreate((dir.path() / "no" / "server_key").string()),
               ServerKeyError);
}

}  // namespace
