/*
 * Creates, stores, loads and uses an Ed25519 key pair through Crypto++. LoadOrCreate either saves
 * a new key with WriteKeyFile or parses and validates the stored one; FromSeed derives the pair
 * from given bytes. Each way ends in an Impl that holds the private key and a raw copy of the
 * public key, which Sign, GetPublicKey and Fingerprint read without changing. The two free
 * functions need just the public key, so they work without a ServerSigner. A signer that was moved
 * from has no Impl and may only be assigned to or destroyed.
 */
#include "network/server_signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <cryptopp/xed25519.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "network/text.h"

namespace {

// A real key file is 85 bytes; anything much longer is not one.
constexpr std::size_t kMaxKeyFileBytes = 4096;

const CryptoPP::byte* Bytes(const std::string& s) {
  return reinterpret_cast<const CryptoPP::byte*>(s.data());
}

std::string ErrnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

std::string Der(const CryptoPP::ed25519PrivateKey& key) {
  std::string der;
  CryptoPP::StringSink sink(der);
  key.Save(sink, false);  // version 2: with the public key, so damage shows
  return der;
}

// The key is written in full to the temporary name and synced before the rename, so a crash midway
// leaves no partial key under `path`. Both names are in one folder, which keeps the rename on one
// file system and therefore atomic.
void WriteKeyFile(const std::string& path, const std::string& der) {
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw ServerKeyError("Cannot write the server key " + temporary + ": " + ErrnoText(errno));
  }
  // A leftover temporary file may have had a looser mode.
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, der.data(), der.size()) == static_cast<ssize_t>(der.size()) &&
            ::fsync(fd) == 0;
  const int error = errno;
  // close() is the left operand so that it runs even when a write has failed; the other way round,
  // a false `ok` would skip it and leak the descriptor.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int failure = ok ? errno : error;
    ::unlink(temporary.c_str());
    throw ServerKeyError("Cannot write the server key " + path + ": " + ErrnoText(failure));
  }
  // The rename itself must survive a crash, or the next start makes a key again.
  std::string folder = std::filesystem::path(path).parent_path().string();
  // A bare file name has an empty parent path, which open() would refuse.
  if (folder.empty()) folder = ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // By now the key is in place under its final name, so a folder that cannot be opened for syncing
  // is not an error.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

// Defined here so that the header needs no Crypto++ types.
struct ServerSigner::Impl {
  CryptoPP::ed25519PrivateKey key;
  std::string public_key;
};

// Expects an Impl whose key is already set, since the public copy is taken from it.
ServerSigner::ServerSigner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->public_key.assign(reinterpret_cast<const char*>(impl_->key.GetPublicKeyBytePtr()),
                           kPublicKeySize);
}

ServerSigner::ServerSigner() : impl_(std::make_unique<Impl>()) {
  CryptoPP::AutoSeededRandomPool rng;
  // The signer generates the pair; GetPrivateKey returns it by a general base type, so the cast
  // restores the concrete one that can be copied into the Impl.
  impl_->key = static_cast<const CryptoPP::ed25519PrivateKey&>(
      CryptoPP::ed25519Signer(rng).GetPrivateKey());
  impl_->public_key.assign(reinterpret_cast<const char*>(impl_->key.GetPublicKeyBytePtr()),
                           kPublicKeySize);
}

ServerSigner ServerSigner::FromSeed(const std::string& seed) {
  // The length must be checked here because the signer below receives a bare pointer and reads 32
  // bytes from it.
  if (seed.size() != CryptoPP::ed25519PrivateKey::SECRET_KEYLENGTH) {
    throw ServerKeyError("An Ed25519 seed has 32 bytes, not " + std::to_string(seed.size()));
  }
  auto impl = std::make_unique<Impl>();
  impl->key = static_cast<const CryptoPP::ed25519PrivateKey&>(
      CryptoPP::ed25519Signer(Bytes(seed)).GetPrivateKey());
  return ServerSigner(std::move(impl));
}

ServerSigner ServerSigner::LoadOrCreate(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  // Tested before `error`, because a missing file can set an error code too. No other outcome
  // creates a key: a path that merely cannot be examined throws below.
  if (status.type() == std::filesystem::file_type::not_found) {
    ServerSigner made;
    WriteKeyFile(path, Der(made.impl_->key));
    return made;
  }
  if (error) throw ServerKeyError("Cannot read the server key " + path + ": " + error.message());
  // Opening a FIFO, for example, could block the start until something wrote to it.
  if (status.type() != std::filesystem::file_type::regular) {
    throw ServerKeyError("Cannot read the server key " + path + ": not a regular file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ServerKeyError("Cannot read the server key " + path + ": " + ErrnoText(errno));
  std::string der;
  // One byte above the limit tells a file of exactly 4096 bytes from a longer one: a 5000-byte
  // file reads as 4097 and is rejected below.
  der.resize(kMaxKeyFileBytes + 1);
  in.read(der.data(), static_cast<std::streamsize>(der.size()));
  // Reaching the end early sets the eof and fail bits, as it does for a normal key file, so only
  // the bad bit counts as a read error.
  if (in.bad()) {
    throw ServerKeyError("Cannot read the server key " + path + ": " + ErrnoText(errno));
  }
  der.resize(static_cast<std::size_t>(in.gcount()));

  const std::string damaged =
      "The server key " + path +
      " is damaged; restore it from a backup, or delete it to make a new key (clients that "
      "know the old one will then refuse this server until their users accept the new key)";
  if (der.size() > kMaxKeyFileBytes) throw ServerKeyError(damaged);
  auto impl = std::make_unique<Impl>();
  try {
    CryptoPP::StringSource source(der, true);
    impl->key.Load(source);
    CryptoPP::AutoSeededRandomPool rng;
    // Level 3 compares the stored public key with the one the seed makes.
    if (source.MaxRetrievable() != 0 || !impl->key.Validate(rng, 3)) {
      // Bytes left in the source after the key was parsed also count as damage. This exception is
      // not a Crypto++ one, so the handler below does not catch it.
      throw ServerKeyError(damaged);
    }
  } catch (const CryptoPP::Exception&) {
    throw ServerKeyError(damaged);
  }
  return ServerSigner(std::move(impl));
}

// Defaulted here rather than in the header, since unique_ptr can destroy an Impl only where its
// type is complete.
ServerSigner::~ServerSigner() = default;
ServerSigner::ServerSigner(ServerSigner&&) noexcept = default;
ServerSigner& ServerSigner::operator=(ServerSigner&&) noexcept = default;

std::string ServerSigner::Sign(const std::string& message) const {
  // A signer per call: Ed25519 signing needs no state of its own, and the
  // pool signs on several threads at once.
  const CryptoPP::ed25519Signer signer(impl_->key.GetPublicKeyBytePtr(),
                                       impl_->key.GetPrivateKeyBytePtr());
  std::string signature(kSignatureSize, '\0');
  // Ed25519 signatures are deterministic, so no random source is needed, and the same key and
  // message give the same 64 bytes.
  signer.SignMessage(CryptoPP::NullRNG(), Bytes(message), message.size(),
                     reinterpret_cast<CryptoPP::byte*>(signature.data()));
  return signature;
}

std::string ServerSigner::GetPublicKey() const { return impl_->public_key; }

std::string ServerSigner::Fingerprint() const { return ServerKeyFingerprint(impl_->public_key); }

bool ServerSignatureHolds(const std::string& public_key, const std::string& message,
                          const std::string& signature) {
  // The verifier's constructor takes a pointer without a length, so a shorter key would be read
  // past its end.
  if (public_key.size() != ServerSigner::kPublicKeySize ||
      signature.size() != ServerSigner::kSignatureSize) {
    return false;
  }
  try {
    const CryptoPP::ed25519Verifier verifier(Bytes(public_key));
    return verifier.VerifyMessage(Bytes(message), message.size(), Bytes(signature),
                                  signature.size());
  } catch (const CryptoPP::Exception&) {
    return false;
  }
}

// The 32 digest bytes make 44 base64 characters, the last one '='; without it the result is 7 + 43
// = 50 characters.
std::string ServerKeyFingerprint(const std::string& public_key) {
  std::string digest(CryptoPP::SHA256::DIGESTSIZE, '\0');
  CryptoPP::SHA256().CalculateDigest(reinterpret_cast<CryptoPP::byte*>(digest.data()),
                                     Bytes(public_key), public_key.size());
  std::string text = Base64Encode(digest);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}
