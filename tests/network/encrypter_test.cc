#include "network/encrypter.h"

#include <cryptopp/filters.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>

#include "network/logger.h"
#include "tests/support/test_support.h"

namespace {

// The two ends of one handshake: the server's encrypter sends its common
// key under the client's public key.
struct KeyedPair {
  KeyedPair() {
    server.SetPublicKey(client.GetPublicKey());
    crypted = server.GetCryptedKey();
    client.SetCryptedKey(crypted);
  }
  Encrypter server;
  Encrypter client;
  std::string crypted;
};

TEST(Encrypter, CommonKeyReachesTheClientAndStreamsRunOn) {
  KeyedPair pair;
  EXPECT_EQ(pair.crypted.size(), 384u);
  EXPECT_EQ(pair.server.GetKeyAndIv().size(), 32u);
  EXPECT_EQ(pair.client.GetKeyAndIv(), pair.server.GetKeyAndIv());

  const std::string first = pair.server.Encrypt("first message");
  const std::string second = pair.server.Encrypt("second message");
  EXPECT_EQ(first.size(), 13u);
  EXPECT_EQ(pair.client.Decrypt(first), "first message");
  EXPECT_EQ(pair.client.Decrypt(second), "second message");

  // A twin holding the same key but skipping the first message is off stream.
  Encrypter twin;
  twin.SetPrivateKey(pair.client.GetPrivateKey());
  twin.SetCryptedKey(pair.crypted);
  EXPECT_NE(twin.Decrypt(second), "second message");

  // Both directions start from the same key and IV.
  EXPECT_EQ(pair.server.Decrypt(pair.client.Encrypt("up")), "up");
}

TEST(Encrypter, KeysTravelAsDerAndSurviveARoundTrip) {
  Encrypter original;
  const std::string public_key = original.GetPublicKey();
  const std::string private_key = original.GetPrivateKey();

  // X.509 SubjectPublicKeyInfo and PKCS#8 PrivateKeyInfo, as Crypto++ reads them.
  CryptoPP::RSA::PublicKey x509;
  CryptoPP::StringSource public_source(public_key, true);
  x509.BERDecode(public_source);
  EXPECT_EQ(x509.GetModulus().BitCount(), 3072u);
  EXPECT_EQ(x509.GetPublicExponent(), CryptoPP::Integer(65537));
  EXPECT_EQ(Encrypter::PublicKeyRefusal(public_key), "");
  CryptoPP::RSA::PrivateKey pkcs8;
  CryptoPP::StringSource private_source(private_key, true);
  pkcs8.BERDecode(private_source);
  EXPECT_EQ(pkcs8.GetModulus(), x509.GetModulus());

  Encrypter copy;
  copy.SetPublicKey(public_key);
  copy.SetPrivateKey(private_key);
  EXPECT_EQ(copy.GetPublicKey(), public_key);
  EXPECT_EQ(copy.GetPrivateKey(), private_key);
  EXPECT_TRUE(copy.CheckKeyPair());
  EXPECT_EQ(copy.PrivateKeyDecrypt(original.PublicKeyEncrypt("secret")), "secret");

  // Empty input keeps the keys; malformed DER is refused and keeps them too.
  copy.SetPublicKey("");
  copy.SetPrivateKey("");
  EXPECT_THROW(copy.SetPublicKey("not der"), CryptoPP::Exception);
  EXPECT_EQ(copy.GetPublicKey(), public_key);
  EXPECT_TRUE(copy.CheckKeyPair());
}

TEST(Encrypter, FreshObjectPassesItsSelfTest) {
  Encrypter fresh;
  EXPECT_TRUE(fresh.CheckKeyPair());
  fresh.SetPublicKey("");
  fresh.SetPrivateKey("");
  EXPECT_TRUE(fresh.CheckKeyPair());
}

TEST(Encrypter, MismatchedPairsAndForeignKeysFail) {
  KeyedPair pair;
  Encrypter stranger;
  // A private key that does not belong to the public key.
  Encrypter mixed;
  mixed.SetPublicKey(pair.client.GetPublicKey());
  mixed.SetPrivateKey(stranger.GetPrivateKey());
  EXPECT_FALSE(mixed.CheckKeyPair());

  // A common key crypted for someone else leaves an unrelated key, and the
  // server's next frame is garbage. The failure is logged.
  const std::string before = stranger.GetKeyAndIv();
  stranger.SetCryptedKey(pair.crypted);
  EXPECT_NE(stranger.GetKeyAndIv(), pair.server.GetKeyAndIv());
  EXPECT_NE(stranger.GetKeyAndIv(), before);
  EXPECT_NE(stranger.Decrypt(pair.server.Encrypt("hello world")), "hello world");
  EXPECT_NE(qln::test::ReadFile("qln_log.txt").find("ERROR: Cannot decrypt the common key"),
            std::string::npos);

  EXPECT_EQ(stranger.PrivateKeyDecrypt("short"), "");
  EXPECT_EQ(stranger.PrivateKeyDecrypt(std::string(384, '\xFF')), "");
  EXPECT_THROW(stranger.PublicKeyEncrypt(std::string(343, 'x')), CryptoPP::Exception);
  EXPECT_EQ(stranger.PublicKeyEncrypt(std::string(342, 'x')).size(), 384u);
}

TEST(Encrypter, HashIsSha512) {
  const std::string digest = Encrypter::GetHash("abc");
  ASSERT_EQ(digest.size(), 64u);
  // FIPS 180-2 test vector, first and last bytes.
  EXPECT_EQ(static_cast<unsigned char>(digest[0]), 0xDD);
  EXPECT_EQ(static_cast<unsigned char>(digest[1]), 0xAF);
  EXPECT_EQ(static_cast<unsigned char>(digest[63]), 0x9F);
}

}  // namespace

namespace {

// Both ends of a version-2 session, keys derived from one nonce.
struct SealedPair : KeyedPair {
  explicit SealedPair(const std::string& nonce = std::string(32, 'n')) {
    server.DeriveFrameKeys(Encrypter::Side::kServer, nonce);
    client.DeriveFrameKeys(Encrypter::Side::kClient, nonce);
  }
};

TEST(EncrypterV2, EachDirectionHasItsOwnKeyAndFramesOpenOnlyOnceInOrder) {
  SealedPair pair;
  // The same text at the same count seals differently in the two directions:
  // no keystream is shared.
  const std::string up = pair.client.Seal("same text", "\xF1");
  const std::string down = pair.server.Seal("same text", "\xF1");
  EXPECT_EQ(up.size(), 9u + 16u);
  EXPECT_NE(up, down);
  EXPECT_EQ(pair.server.Open(up, "\xF1"), "same text");
  EXPECT_EQ(pair.client.Open(down, "\xF1"), "same text");

  const std::string one = pair.client.Seal("one", "\xF1");
  const std::string two = pair.client.Seal("two", "\xF1");
  std::string flipped = one;
  flipped[1] ^= 0x01;
  const struct {
    const char* what;
    std::string frame;
    std::string aad;
  } refused[] = {
      {"out of order", two, "\xF1"},
      {"flipped bit", flipped, "\xF1"},
      {"cut tag", one.substr(0, one.size() - 1), "\xF1"},
      {"shorter than a tag", one.substr(0, 15), "\xF1"},
      {"other marker", one, "\xF0"},
      {"own direction", pair.server.Seal("x", "\xF1"), "\xF1"},
      {"already opened", up, "\xF1"},
  };
  for (const auto& c : refused) EXPECT_FALSE(pair.server.Open(c.frame, c.aad)) << c.what;
  // Failures consume nothing: the next frame in order still opens.
  EXPECT_EQ(pair.server.Open(one, "\xF1"), "one");
  EXPECT_EQ(pair.server.Open(two, "\xF1"), "two");

  // Another session's nonce gives other keys.
  SealedPair other(std::string(32, 'm'));
  EXPECT_FALSE(other.server.Open(pair.client.Seal("three", "\xF1"), "\xF1"));
  EXPECT_FALSE(Encrypter().Open(up, "\xF1"));
  EXPECT_THROW(Encrypter().Seal("x", "\xF1"), std::logic_error);
}

TEST(EncrypterV2, ProofVerifiesOnlyForItsMessageAndKey) {
  Encrypter signer;
  Encrypter verifier;
  verifier.SetPublicKey(signer.GetPublicKey());
  const std::string signature = signer.SignProof("message");
  EXPECT_EQ(signature.size(), 384u);
  EXPECT_TRUE(verifier.VerifyProof("message", signature));
  EXPECT_FALSE(verifier.VerifyProof("messagE", signature));
  std::string flipped = signature;
  flipped[100] ^= 0x10;
  EXPECT_FALSE(verifier.VerifyProof("message", flipped));
  EXPECT_FALSE(verifier.VerifyProof("message", signature.substr(1)));
  EXPECT_FALSE(verifier.VerifyProof("message", ""));
  Encrypter stranger;
  EXPECT_FALSE(verifier.VerifyProof("message", stranger.SignProof("message")));

  // Standard RSASSA-PSS with SHA-256, as another implementation checks it.
  CryptoPP::RSA::PublicKey key;
  CryptoPP::StringSource source(signer.GetPublicKey(), true);
  key.BERDecode(source);
  CryptoPP::RSASS<CryptoPP::PSS, CryptoPP::SHA256>::Verifier standard(key);
  EXPECT_TRUE(standard.VerifyMessage(reinterpret_cast<const CryptoPP::byte*>("message"), 7,
                                     reinterpret_cast<const CryptoPP::byte*>(signature.data()),
                                     signature.size()));
}

}  // namespace
