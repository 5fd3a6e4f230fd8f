// The protocol document's test vectors for the frame keys, the frame nonces, a sealed
// frame and the key-proof message, checked against the code that speaks the
// protocol, so a third party who checks a peer against them checks it
// against us. A new protocol version adds its block beside the old one.
#include <gtest/gtest.h>

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>
#include <cryptopp/hkdf.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "network/command.h"
#include "network/encrypter.h"
#include "network/framing.h"
#include "network/header.h"
#include "network/key_exchange.h"
#include "network/text.h"
#include "server/operator/admin_commands.h"
#include "tests/support/test_support.h"

namespace {

using Vectors = std::map<std::string, std::string>;

// "name: hex" lines of the code block under `heading` in docs/protocol.md; a
// value may go on over the following lines, indented.
Vectors DocVectors(const std::string& heading) {
  std::ifstream in(qln::test::SourceDir() / "docs" / "protocol.md");
  Vectors vectors;
  bool in_section = false, in_block = false;
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (!in_section) {
      in_section = line == heading;
      continue;
    }
    if (!in_block) {
      if (line.rfind("    ", 0) == 0) in_block = true;
      else if (line.rfind("#", 0) == 0) break;
      else continue;
    }
    if (line.rfind("    ", 0) != 0) break;  // the block has ended
    const std::string text = line.substr(4);
    const auto colon = text.find(": ");
    if (colon != std::string::npos && text[0] != ' ') {
      last = text.substr(0, colon);
      vectors[last] = text.substr(colon + 2);
    } else if (!last.empty()) {
      vectors[last] += text.substr(text.find_first_not_of(' '));
    }
  }
  for (auto& [name, hex] : vectors) {
    std::string compact;
    for (char c : hex) {
      if (c != ' ') compact += c;
    }
    hex = compact;
  }
  return vectors;
}

std::string Bytes(const std::string& hex) {
  const auto bytes = HexDecode(hex);
  EXPECT_TRUE(bytes) << hex;
  return bytes.value_or("");
}

std::string Hkdf(const std::string& secret, const std::string& salt, const std::string& info) {
  std::string out(28, '\0');
  CryptoPP::HKDF<CryptoPP::SHA256>().DeriveKey(
      reinterpret_cast<CryptoPP::byte*>(out.data()), out.size(),
      reinterpret_cast<const CryptoPP::byte*>(secret.data()), secret.size(),
      reinterpret_cast<const CryptoPP::byte*>(salt.data()), salt.size(),
      reinterpret_cast<const CryptoPP::byte*>(info.data()), info.size());
  return out;
}

std::string Sha256(const std::string& bytes) {
  std::string digest(CryptoPP::SHA256::DIGESTSIZE, '\0');
  CryptoPP::SHA256().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(digest.data()),
                                     reinterpret_cast<const CryptoPP::byte*>(bytes.data()),
                                     bytes.size());
  return digest;
}

// A whole frame opened with AES-128-GCM under a key and nonce from the
// published vectors, not through the code under test: the plain message, or empty.
std::string OpenFrame(const std::string& frame, const std::string& key, const std::string& nonce) {
  const std::string packet = network::Unstuff(frame.substr(0, frame.size() - 1));
  if (packet.size() < 17 || static_cast<unsigned char>(packet[0]) != 0xF1) return {};
  const std::string sealed = packet.substr(1);
  std::string plain(sealed.size() - 16, '\0');
  CryptoPP::GCM<CryptoPP::AES>::Decryption gcm;
  const auto* k = reinterpret_cast<const CryptoPP::byte*>(key.data());
  const auto* n = reinterpret_cast<const CryptoPP::byte*>(nonce.data());
  gcm.SetKeyWithIV(k, key.size(), n, nonce.size());
  const auto* in = reinterpret_cast<const CryptoPP::byte*>(sealed.data());
  const CryptoPP::byte aad = 0xF1;
  const bool ok = gcm.DecryptAndVerify(reinterpret_cast<CryptoPP::byte*>(plain.data()),
                                       in + plain.size(), 16, n, nonce.size(), &aad, 1, in,
                                       plain.size());
  return ok ? plain : std::string();
}

std::string WithCount(std::string base, std::uint64_t n) {
  for (int i = 0; i < 8; ++i) base[11 - i] ^= static_cast<char>(n >> (8 * i));
  return base;
}

// An encrypter whose common key is `secret`, sealing as `side`.
void Load(Encrypter& encrypter, const std::string& secret, Encrypter::Side side,
          const std::string& salt) {
  encrypter.SetCryptedKey(encrypter.PublicKeyEncrypt(secret));
  ASSERT_EQ(encrypter.GetKeyAndIv(), secret);
  encrypter.UseAuthenticatedFrames();
  encrypter.DeriveFrameKeys(side, salt);
}

TEST(TestVectors, ThePublishedVersion2VectorsAreWhatTheCodeComputes) {
  const Vectors v = DocVectors("## Test vectors (version 2)");
  for (const char* name :
       {"S", "salt", "client key", "client nonce base", "server key", "server nonce base",
        "client frame 258 nonce", "client frame 0", "client frame 1", "server frame 0",
        "fingerprint", "crypted key", "server signature", "user id", "nonce", "M",
        "SHA-256 of M"}) {
    EXPECT_EQ(v.count(name), 1u) << "no vector named " << name;
  }
  const std::string secret = Bytes(v.at("S"));
  const std::string salt = Bytes(v.at("salt"));
  ASSERT_EQ(secret.size(), 32u);
  ASSERT_EQ(salt.size(), network::kNonceSize);

  // Frame keys: HKDF-SHA-256 with one label per direction.
  const std::string client = Hkdf(secret, salt, "QLN2 client to server");
  const std::string server = Hkdf(secret, salt, "QLN2 server to client");
  EXPECT_EQ(HexEncode(client.substr(0, 16)), v.at("client key"));
  EXPECT_EQ(HexEncode(client.substr(16)), v.at("client nonce base"));
  EXPECT_EQ(HexEncode(server.substr(0, 16)), v.at("server key"));
  EXPECT_EQ(HexEncode(server.substr(16)), v.at("server nonce base"));
  EXPECT_EQ(HexEncode(WithCount(client.substr(16), 258)), v.at("client frame 258 nonce"));
  // The frames open under those keys and nonces by themselves.
  const std::string message20 = std::string(1, network::ClientJSON) + "{}";
  const std::string client_key = Bytes(v.at("client key"));
  const std::string client_base = Bytes(v.at("client nonce base"));
  EXPECT_EQ(OpenFrame(Bytes(v.at("client frame 0")), client_key, WithCount(client_base, 0)),
            message20);
  EXPECT_EQ(OpenFrame(Bytes(v.at("client frame 1")), client_key, WithCount(client_base, 1)),
            message20);
  EXPECT_EQ(OpenFrame(Bytes(v.at("server frame 0")), Bytes(v.at("server key")),
                      Bytes(v.at("server nonce base"))),
            message20);

  // The code's own frames: command 20 with the body {} twice from the
  // client, once from the server, each a whole frame on the stream.
  Encrypter client_side, server_side;
  Load(client_side, secret, Encrypter::Side::kClient, salt);
  Load(server_side, secret, Encrypter::Side::kServer, salt);
  const network::Command json = network::BuildClientJSON("{}");
  EXPECT_EQ(HexEncode(network::SerializeFrame(json, &client_side)), v.at("client frame 0"));
  EXPECT_EQ(HexEncode(network::SerializeFrame(json, &client_side)), v.at("client frame 1"));
  EXPECT_EQ(HexEncode(network::SerializeFrame(json, &server_side)), v.at("server frame 0"));

  // The key-proof message the client signs and the server checks.
  const std::string id = Bytes(v.at("user id"));
  ASSERT_EQ(id.size(), 4u);
  network::CommonKeyOffer offer;
  offer.crypted_key = Bytes(v.at("crypted key"));
  offer.server_signature = Bytes(v.at("server signature"));
  offer.id = static_cast<std::uint32_t>(static_cast<unsigned char>(id[0])) << 24 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(id[1])) << 16 |
             static_cast<std::uint32_t>(static_cast<unsigned char>(id[2])) << 8 |
             static_cast<unsigned char>(id[3]);
  offer.nonce = Bytes(v.at("nonce"));
  const std::string message =
      network::KeyProofMessage(network::kProtocolVersion2, Bytes(v.at("fingerprint")), offer);
  EXPECT_EQ(HexEncode(message), v.at("M"));
  EXPECT_EQ(HexEncode(Sha256(message)), v.at("SHA-256 of M"));
}

// The protocol page's command 22 example, read from its prose: the bytes it shows
// and the text it names must be the frame the operator's kick sends.
TEST(TestVectors, TheReadmesKickExampleIsTheKicksMessage) {
  std::string readme = qln::test::ReadFile(qln::test::SourceDir() / "docs" / "protocol.md");
  for (char& c : readme) {
    if (c == '\n') c = ' ';
  }
  static const std::regex example(
      "a kick is `([0-9a-f ]+)` followed by the ([0-9]+) bytes of +\"([^\"]+)\"");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(readme, m, example));
  const std::string text = m[3];
  EXPECT_EQ(text, AdminCommands::kKickText);
  EXPECT_EQ(std::stoul(m[2]), text.size());
  const network::Command kick =
      network::BuildServerReason(network::kReasonKicked, AdminCommands::kKickText);
  std::string hex = m[1];
  hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
  EXPECT_EQ(Bytes(hex) + text, std::string(1, static_cast<char>(kick.header)) + kick.body);
}

}  // namespace
