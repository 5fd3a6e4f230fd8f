/*
 * Keeps the cipher state of one connection: a common key for bulk data and an RSA pair for handing
 * that key over and for signatures. The key and IV start random or arrive through SetCryptedKey,
 * and both routes end in Rekey, which restarts the two CFB streams. DeriveFrameKeys turns the same
 * 32 bytes into GCM keys, so it has to run after the common key is final. Seal and Open each count
 * their own frames, so the peer must open frames in the order they were sealed.
 */
#include "network/encrypter.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/gcm.h>
#include <cryptopp/hkdf.h>
#include <cryptopp/modes.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "network/logger.h"

namespace {

// Size of the pairs made here; a peer's key may have any size within the two limits that follow.
constexpr unsigned kRsaBits = 3072;
constexpr unsigned kMinRsaBits = 2048;
constexpr unsigned kMaxRsaBits = 4096;
constexpr long kRsaExponent = 65537;
// GetKeyAndIv, SetCryptedKey and the HKDF secret all lay out key and IV back to back in these
// sizes, 32 bytes together.
constexpr std::size_t kKeySize = 16;
constexpr std::size_t kIvSize = 16;

// GCM uses a 12-byte nonce directly, without hashing it first. Nonce() also needs at least 8 bytes
// here to hold the counter.
constexpr std::size_t kGcmNonceSize = 12;
constexpr std::size_t kGcmTagSize = 16;
// Both ends need identical label text, since one changed byte gives other keys and no frame opens.
const char kClientToServerLabel[] = "QLN2 client to server";
const char kServerToClientLabel[] = "QLN2 server to client";

const CryptoPP::byte* Bytes(const std::string& s) {
  return reinterpret_cast<const CryptoPP::byte*>(s.data());
}

template <class Key>
std::string Encode(const Key& key) {
  std::string der;
  CryptoPP::StringSink sink(der);
  key.DEREncode(sink);
  return der;
}

// The result holds the primes as well as modulus and exponent, so EnsureKey can build either key
// type from it. The prime search is slow, which is why callers put it off until a key is needed.
CryptoPP::InvertibleRSAFunction GeneratePair() {
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::InvertibleRSAFunction pair;
  pair.Initialize(rng, kRsaBits, CryptoPP::Integer(kRsaExponent));
  return pair;
}

// Malformed input throws a CryptoPP::Exception: PublicKeyRefusal turns it into a text, while the
// Set calls let it through.
template <class Key>
Key Decode(const std::string& der) {
  Key key;
  CryptoPP::StringSource source(der, true);
  key.BERDecode(source);
  return key;
}

// One direction of a version-2 session: its GCM key, nonce base and count.
struct FrameKey {
  CryptoPP::SecByteBlock key{kKeySize};
  CryptoPP::SecByteBlock nonce_base{kGcmNonceSize};
  // Number of the next frame. It moves only after a frame was sealed or opened, so a failed Open
  // still waits for the same number.
  std::uint64_t sequence = 0;

  // One HKDF call yields 28 bytes: 0 to 15 become the key, 16 to 27 the nonce base. The count
  // restarts because the key is new.
  void Derive(const CryptoPP::SecByteBlock& secret, const std::string& salt, const char* label) {
    CryptoPP::SecByteBlock out(kKeySize + kGcmNonceSize);
    CryptoPP::HKDF<CryptoPP::SHA256>().DeriveKey(
        out, out.size(), secret, secret.size(), Bytes(salt), salt.size(),
        reinterpret_cast<const CryptoPP::byte*>(label), std::char_traits<char>::length(label));
    std::copy_n(out.begin(), kKeySize, key.begin());
    std::copy_n(out.begin() + kKeySize, kGcmNonceSize, nonce_base.begin());
    sequence = 0;
  }

  // The nonce base with the sequence number XORed into its last 8 bytes.
  std::array<CryptoPP::byte, kGcmNonceSize> Nonce() const {
    std::array<CryptoPP::byte, kGcmNonceSize> nonce;
    std::copy_n(nonce_base.begin(), kGcmNonceSize, nonce.begin());
    // The count goes in big-endian: i = 0 changes the last byte, i = 7 byte 4, and bytes 0 to 3
    // stay as derived. Sequence 258 (0x0102) XORs 0x02 into byte 11 and 0x01 into byte 10.
    for (int i = 0; i < 8; ++i) {
      nonce[kGcmNonceSize - 1 - i] ^= static_cast<CryptoPP::byte>(sequence >> (8 * i));
    }
    return nonce;
  }
};

}  // namespace

struct Encrypter::Impl {
  CryptoPP::SecByteBlock key{kKeySize};
  CryptoPP::SecByteBlock iv{kIvSize};
  CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption encryption;
  CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption decryption;
  std::optional<CryptoPP::RSA::PrivateKey> private_key;
  std::optional<CryptoPP::RSA::PublicKey> public_key;

  // Can be true while `sending` is still empty; in that stage Seal throws and Open returns
  // nothing.
  bool authenticated = false;
  bool expects_sealed = false;
  // DeriveFrameKeys fills both directions together, so has_frame_keys looks at this one alone.
  std::optional<FrameKey> sending;
  std::optional<FrameKey> receiving;
  CryptoPP::GCM<CryptoPP::AES>::Encryption sealer;
  CryptoPP::GCM<CryptoPP::AES>::Decryption opener;

  // The cipher objects hold their own expanded key and running state, so new bytes in `key` or
  // `iv` have no effect until this runs.
  void Rekey() {
    encryption.SetKeyWithIV(key, key.size(), iv, iv.size());
    decryption.SetKeyWithIV(key, key.size(), iv, iv.size());
  }

  // Makes a pair only when the key about to be used is missing, and fills
  // every missing key from it: the same keys an eagerly generated pair, later
  // overwritten by the Set calls, would have left.
  void EnsureKey(bool need_private) {
    // A key that was set is kept, and the missing one comes from a fresh pair, not from its
    // counterpart. After setting only one half, the two therefore do not belong together and
    // CheckKeyPair returns false.
    if (need_private ? private_key.has_value() : public_key.has_value()) return;
    const CryptoPP::InvertibleRSAFunction pair = GeneratePair();
    if (!private_key) private_key.emplace(pair);
    if (!public_key) public_key.emplace(pair);
  }
};

Encrypter::Encrypter() : impl_(std::make_unique<Impl>()) {
  CryptoPP::AutoSeededRandomPool rng;
  rng.GenerateBlock(impl_->key, impl_->key.size());
  rng.GenerateBlock(impl_->iv, impl_->iv.size());
  impl_->Rekey();
}

// Defaulted here rather than in the header because destroying the unique_ptr needs the complete
// Impl. A moved-from Encrypter has no Impl and may only be assigned to or destroyed.
Encrypter::~Encrypter() = default;
Encrypter::Encrypter(Encrypter&&) noexcept = default;
Encrypter& Encrypter::operator=(Encrypter&&) noexcept = default;

// The stream runs on between calls: 5 bytes and then 3 encrypt to the same output as 8 at once.
std::string Encrypter::Encrypt(const std::string& bytes) {
  std::string out(bytes.size(), '\0');
  if (!bytes.empty()) {
    impl_->encryption.ProcessData(reinterpret_cast<CryptoPP::byte*>(out.data()), Bytes(bytes),
                                  bytes.size());
  }
  return out;
}

// CFB carries no check value, so wrong or altered input still yields output of the same length
// instead of an error.
std::string Encrypter::Decrypt(const std::string& bytes) {
  std::string out(bytes.size(), '\0');
  if (!bytes.empty()) {
    impl_->decryption.ProcessData(reinterpret_cast<CryptoPP::byte*>(out.data()), Bytes(bytes),
                                  bytes.size());
  }
  return out;
}

std::string Encrypter::GetPublicKey() {
  impl_->EnsureKey(false);
  return Encode(*impl_->public_key);
}

void Encrypter::SetPublicKey(const std::string& der) {
  if (der.empty()) return;
  // Decoding finishes before the assignment, so a throw leaves the former key in place.
  impl_->public_key = Decode<CryptoPP::RSA::PublicKey>(der);
}

std::string Encrypter::GetPrivateKey() {
  impl_->EnsureKey(true);
  return Encode(*impl_->private_key);
}

void Encrypter::SetPrivateKey(const std::string& der) {
  if (der.empty()) return;
  impl_->private_key = Decode<CryptoPP::RSA::PrivateKey>(der);
}

std::string Encrypter::PublicKeyEncrypt(const std::string& text) {
  impl_->EnsureKey(false);
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor(*impl_->public_key);
  // CiphertextLength gives 0 for a text that does not fit. A 3072-bit key leaves 384 - 2 * 20 - 2
  // = 342 bytes, ample for the 32 of key and IV.
  std::string out(encryptor.CiphertextLength(text.size()), '\0');
  if (out.empty()) throw CryptoPP::InvalidArgument("PublicKeyEncrypt: text too long");
  encryptor.Encrypt(rng, Bytes(text), text.size(), reinterpret_cast<CryptoPP::byte*>(out.data()));
  return out;
}

std::string Encrypter::PrivateKeyDecrypt(const std::string& ciphertext) {
  impl_->EnsureKey(true);
  try {
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSAES_OAEP_SHA_Decryptor decryptor(*impl_->private_key);
    // RSA input is exactly one modulus long, 384 bytes for a 3072-bit key. Wrong length, bad
    // padding and exceptions all end in the same empty string, which callers cannot tell from an
    // empty text.
    if (ciphertext.size() != decryptor.FixedCiphertextLength()) return std::string();
    std::string out(decryptor.FixedMaxPlaintextLength(), '\0');
    const CryptoPP::DecodingResult result =
        decryptor.Decrypt(rng, Bytes(ciphertext), ciphertext.size(),
                          reinterpret_cast<CryptoPP::byte*>(out.data()));
    if (!result.isValidCoding) return std::string();
    out.resize(result.messageLength);
    return out;
  } catch (const CryptoPP::Exception&) {
    return std::string();
  }
}

std::string Encrypter::GetKeyAndIv() const {
  std::string out(reinterpret_cast<const char*>(impl_->key.data()), impl_->key.size());
  out.append(reinterpret_cast<const char*>(impl_->iv.data()), impl_->iv.size());
  return out;
}

std::string Encrypter::GetCryptedKey() { return PublicKeyEncrypt(GetKeyAndIv()); }

void Encrypter::SetCryptedKey(const std::string& crypted) {
  const std::string plain = PrivateKeyDecrypt(crypted);
  // The empty string of a failed decryption lands in the else branch, as does any text under 32
  // bytes; bytes past 32 are ignored.
  if (plain.size() >= kKeySize + kIvSize) {
    std::copy_n(Bytes(plain), kKeySize, impl_->key.data());
    std::copy_n(Bytes(plain) + kKeySize, kIvSize, impl_->iv.data());
  } else {
    Logger::Error("Cannot decrypt the common key");
    CryptoPP::AutoSeededRandomPool rng;
    rng.GenerateBlock(impl_->key, impl_->key.size());
    rng.GenerateBlock(impl_->iv, impl_->iv.size());
  }
  impl_->Rekey();
}

bool Encrypter::CheckKeyPair() {
  try {
    const std::string plain = PrivateKeyDecrypt(PublicKeyEncrypt("test"));
    // compare() on a shorter string is nonzero rather than an error, so a failed decryption simply
    // gives false.
    return plain.compare(0, 4, "test") == 0 && plain.size() >= 4;
  } catch (const CryptoPP::Exception&) {
    return false;
  }
}

void Encrypter::UseAuthenticatedFrames() { impl_->authenticated = true; }

// Both ends derive both keys and `side` only swaps their roles: what the client sends with `up`,
// the server receives with `up`. Counts restart at 0, so a repeated call needs a new salt or
// common key; otherwise nonces would repeat under the same key, which breaks GCM.
void Encrypter::DeriveFrameKeys(Side side, const std::string& salt) {
  CryptoPP::SecByteBlock secret(kKeySize + kIvSize);
  std::copy_n(impl_->key.begin(), kKeySize, secret.begin());
  std::copy_n(impl_->iv.begin(), kIvSize, secret.begin() + kKeySize);
  FrameKey up, down;
  up.Derive(secret, salt, kClientToServerLabel);
  down.Derive(secret, salt, kServerToClientLabel);
  impl_->sending = side == Side::kClient ? up : down;
  impl_->receiving = side == Side::kClient ? down : up;
  // Only the key lasts from this call; Seal and Open pass a nonce of their own for each frame.
  impl_->sealer.SetKeyWithIV(impl_->sending->key, kKeySize, impl_->sending->nonce_base,
                             kGcmNonceSize);
  impl_->opener.SetKeyWithIV(impl_->receiving->key, kKeySize, impl_->receiving->nonce_base,
                             kGcmNonceSize);
  impl_->authenticated = true;
}

bool Encrypter::authenticated() const { return impl_->authenticated; }
bool Encrypter::has_frame_keys() const { return impl_->sending.has_value(); }
bool Encrypter::expects_sealed_input() const { return impl_->expects_sealed; }
void Encrypter::ExpectSealedInput() { impl_->expects_sealed = true; }

std::string Encrypter::Seal(const std::string& plain, const std::string& aad) {
  if (!impl_->sending) throw std::logic_error("Seal: no frame keys");
  const auto nonce = impl_->sending->Nonce();
  std::string out(plain.size() + kGcmTagSize, '\0');
  auto* data = reinterpret_cast<CryptoPP::byte*>(out.data());
  // The tag goes right behind the ciphertext, so 10 bytes of text become 26.
  impl_->sealer.EncryptAndAuthenticate(data, data + plain.size(), kGcmTagSize, nonce.data(),
                                       kGcmNonceSize, Bytes(aad), aad.size(), Bytes(plain),
                                       plain.size());
  ++impl_->sending->sequence;
  return out;
}

std::optional<std::string> Encrypter::Open(const std::string& sealed, const std::string& aad) {
  // The size test also keeps the subtraction below from wrapping around. Exactly 16 bytes is a
  // sealed empty text.
  if (!impl_->receiving || sealed.size() < kGcmTagSize) return std::nullopt;
  const auto nonce = impl_->receiving->Nonce();
  const std::size_t size = sealed.size() - kGcmTagSize;
  std::string out(size, '\0');
  const bool valid = impl_->opener.DecryptAndVerify(
      reinterpret_cast<CryptoPP::byte*>(out.data()), Bytes(sealed) + size, kGcmTagSize,
      nonce.data(), kGcmNonceSize, Bytes(aad), aad.size(), Bytes(sealed), size);
  // `out` may already hold unverified text here; it is dropped and the count stays.
  if (!valid) return std::nullopt;
  ++impl_->receiving->sequence;
  impl_->expects_sealed = true;
  return out;
}

std::string Encrypter::SignProof(const std::string& message) {
  impl_->EnsureKey(true);
  CryptoPP::AutoSeededRandomPool rng;
  CryptoPP::RSASS<CryptoPP::PSS, CryptoPP::SHA256>::Signer signer(*impl_->private_key);
  std::string signature(signer.MaxSignatureLength(), '\0');
  const std::size_t length = signer.SignMessage(
      rng, Bytes(message), message.size(), reinterpret_cast<CryptoPP::byte*>(signature.data()));
  signature.resize(length);
  return signature;
}

bool Encrypter::VerifyProof(const std::string& message, const std::string& signature) {
  // No pair is made here, unlike in the other RSA calls: a signature could not match a key that
  // was just generated.
  if (!impl_->public_key) return false;
  try {
    CryptoPP::RSASS<CryptoPP::PSS, CryptoPP::SHA256>::Verifier verifier(*impl_->public_key);
    if (signature.size() != verifier.SignatureLength()) return false;
    return verifier.VerifyMessage(Bytes(message), message.size(), Bytes(signature),
                                  signature.size());
  } catch (const CryptoPP::Exception&) {
    return false;
  }
}

// SetPublicKey does not test size or exponent itself, so a peer's key has to pass here first. The
// limits are spelled out again in the message text and must change together with the constants.
std::string Encrypter::PublicKeyRefusal(const std::string& der) {
  CryptoPP::RSA::PublicKey key;
  try {
    key = Decode<CryptoPP::RSA::PublicKey>(der);
  } catch (const CryptoPP::Exception&) {
    return "not an RSA public key";
  }
  const unsigned bits = key.GetModulus().BitCount();
  if (bits < kMinRsaBits || bits > kMaxRsaBits) {
    return "modulus of " + std::to_string(bits) + " bits, not 2048 to 4096";
  }
  if (key.GetPublicExponent() != CryptoPP::Integer(kRsaExponent)) {
    return "public exponent other than 65537";
  }
  return std::string();
}

std::string Encrypter::GetHash(const std::string& bytes) {
  std::string digest(CryptoPP::SHA512::DIGESTSIZE, '\0');
  CryptoPP::SHA512().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(digest.data()),
                                     Bytes(bytes), bytes.size());
  return digest;
}
