// The transcript and proof messages of the key exchange, checked against the
// vectors the protocol document publishes, and what a signed offer stands for.
#include "network/key_exchange.h"

#include <cryptopp/sha.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "network/header.h"
#include "network/server_signer.h"
#include "network/text.h"
#include "tests/support/test_support.h"

namespace {

// The digest comes back as hex text so that it compares directly with the form the protocol
// document prints. CalculateDigest writes into the string's own buffer, so the string must already
// have its full length.
std::string Sha256(const std::string& text) {
  std::string digest(CryptoPP::SHA256::DIGESTSIZE, '\0');
  CryptoPP::SHA256().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(digest.data()),
                                     reinterpret_cast<const CryptoPP::byte*>(text.data()),
                                     text.size());
  return HexEncode(digest);
}

// The "name: value" lines of the indented block below the protocol document's heading.
std::map<std::string, std::string> DocVectors() {
  // A document that cannot be opened raises nothing here: the first getline fails and the map
  // comes back empty, which the count check in the test then catches.
  std::ifstream readme(qln::test::SourceDir() / "docs" / "protocol.md");
  std::map<std::string, std::string> vectors;
  std::string line;
  bool in_section = false;
  while (std::getline(readme, line)) {
    // Each "## " heading sets the flag anew, so the section ends at the next heading of that
    // level. A "### " heading does not match and leaves the flag alone.
    if (line.rfind("## ", 0) == 0) in_section = line == "## Test vectors (version 3)";
    if (!in_section || line.rfind("    ", 0) != 0) continue;
    const auto colon = line.find(": ");
    // The name starts after the four spaces of indent and ends at the first ": ". In "    P: 00ff"
    // the colon is at 5, so the name is substr(4, 1), "P", and the value starts at 7. A name that
    // comes twice keeps its last value.
    if (colon != std::string::npos) vectors[line.substr(4, colon - 4)] = line.substr(colon + 2);
  }
  return vectors;
}

// One session with fixed inputs, so that everything derived from it can be compared with printed
// values. A change to the seed, the key, the id, the nonce or the fingerprint calls for new
// vectors in the document.
struct VectorSession {
  VectorSession() {
    std::string seed;
    for (int i = 0; i < 32; ++i) seed += static_cast<char>(i);
    signer = std::make_unique<ServerSigner>(ServerSigner::FromSeed(seed));
    offer.crypted_key = std::string(384, '\xbb');
    offer.server_key = signer->GetPublicKey();
    offer.id = 7;
    offer.nonce = std::string(32, '\xcc');
    // Signing comes last because the transcript takes in the crypted key, id and nonce set above.
    // The fingerprint can be used although it is declared further down: its initialiser runs
    // before the constructor's body.
    offer.server_signature = signer->Sign(
        network::ServerKeyTranscript(fingerprint, offer.crypted_key, offer.id, offer.nonce));
  }
  std::unique_ptr<ServerSigner> signer;
  std::string fingerprint = std::string(64, '\xaa');
  network::CommonKeyOffer offer;
};

TEST(KeyExchange, PublishedVectorsHold) {
  const auto vectors = DocVectors();
  // One entry for each name looked up below. The assertion ends the test early, since at() would
  // throw on a missing name, and it also fails when the document gains a vector that nothing here
  // checks.
  ASSERT_EQ(vectors.size(), 9u);
  const VectorSession s;
  const std::string transcript =
      network::ServerKeyTranscript(s.fingerprint, s.offer.crypted_key, s.offer.id, s.offer.nonce);
  const std::string body = network::BuildCommonKeyOffer(network::kProtocolVersion, s.offer).body;
  const std::string proof = network::KeyProofMessage(network::kProtocolVersion, s.fingerprint,
                                                     s.offer);
  EXPECT_EQ(vectors.at("P"), HexEncode(s.offer.server_key));
  EXPECT_EQ(vectors.at("fingerprint"), s.signer->Fingerprint());
  EXPECT_EQ(vectors.at("T length"), std::to_string(transcript.size()));
  EXPECT_EQ(vectors.at("T SHA-256"), Sha256(transcript));
  EXPECT_EQ(vectors.at("G"), HexEncode(s.offer.server_signature));
  EXPECT_EQ(vectors.at("command 5 body length"), std::to_string(body.size()));
  EXPECT_EQ(vectors.at("command 5 body SHA-256"), Sha256(body));
  EXPECT_EQ(vectors.at("M length"), std::to_string(proof.size()));
  EXPECT_EQ(vectors.at("M SHA-256"), Sha256(proof));
  // The two messages open with different labels, so the bytes of a transcript can never equal
  // those of a proof.
  EXPECT_EQ(transcript.substr(0, 15), "QLN3 server key");
  EXPECT_EQ(proof.substr(0, 14), "QLN3 key proof");
}

// Every field of the transcript counts, and so does the nonce's size.
TEST(KeyExchange, TheSignatureStandsForThisUserKeyAndSessionOnly) {
  const VectorSession s;
  // The untouched offer has to hold first, otherwise the refusals below would prove nothing.
  EXPECT_TRUE(network::OfferSignatureHolds(s.fingerprint, s.offer));
  // The fingerprint is an argument and not a field of the offer, so it is tried here and not in
  // the table. 0xab differs from 0xaa in a single bit.
  EXPECT_FALSE(network::OfferSignatureHolds(std::string(64, '\xab'), s.offer));
  const struct {
    const char* what;
    void (*change)(network::CommonKeyOffer&);
  } cases[] = {
      {"crypted key", [](network::CommonKeyOffer& o) { o.crypted_key[0] ^= 1; }},
      {"id", [](network::CommonKeyOffer& o) { o.id = 8; }},
      {"nonce", [](network::CommonKeyOffer& o) { o.nonce[31] ^= 1; }},
      {"short nonce", [](network::CommonKeyOffer& o) { o.nonce.clear(); }},
      {"server key", [](network::CommonKeyOffer& o) { o.server_key = ServerSigner().GetPublicKey(); }},
      {"signature", [](network::CommonKeyOffer& o) { o.server_signature[5] ^= 1; }},
      {"no signature", [](network::CommonKeyOffer& o) { o.server_signature.clear(); }},
  };
  for (const auto& c : cases) {
    // Each case starts from a new copy, so only the one field differs and a refusal is due to that
    // field alone.
    network::CommonKeyOffer changed = s.offer;
    c.change(changed);
    EXPECT_FALSE(network::OfferSignatureHolds(s.fingerprint, changed)) << c.what;
  }
}

// A body in another version's layout, or with bytes after it, is no offer.
TEST(KeyExchange, AnOfferIsReadInItsVersionsLayoutOnly) {
  const VectorSession s;
  const std::string v3 = network::BuildCommonKeyOffer(network::kProtocolVersion, s.offer).body;
  const std::string v2 = network::BuildCommonKeyOffer(network::kProtocolVersion2, s.offer).body;
  // With these values the version 2 body is 36 bytes shorter, yet it still carries the nonce, as
  // the parse further down shows.
  EXPECT_EQ(v2.size(), v3.size() - 4 - 32);
  const network::CommonKeyOffer read =
      network::ParseCommonKeyOffer(network::kProtocolVersion, v3);
  EXPECT_EQ(read.server_key, s.offer.server_key);
  EXPECT_EQ(read.server_signature, s.offer.server_signature);
  EXPECT_EQ(read.id, 7u);
  EXPECT_EQ(network::ParseCommonKeyOffer(network::kProtocolVersion2, v2).nonce, s.offer.nonce);
  // The wrong layout, one byte too many, one too few, and nothing at all. All four lengths differ,
  // so the size printed on a failure tells which body was taken.
  for (const std::string& bad : {v2, v3 + "x", v3.substr(0, v3.size() - 1), std::string()}) {
    EXPECT_THROW(network::ParseCommonKeyOffer(network::kProtocolVersion, bad),
                 network::MalformedBody)
        << bad.size();
  }
}

}  // namespace
