#include "network/server_signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/sha.h>
#include <cryptopp/xed25519.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "network/logger.h"
#include "network/text.h"

namespace {

// A real key file is 48 to 85 bytes; anything much longer is not one.
constexpr std::size_t kMaxKeyFileBytes = 4096;

const CryptoPP::byte* Bytes(const std::string& s) {
  return reinterpret_cast<const CryptoPP::byte*>(s.data());
}

std::string ErrnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

// The key file's layouts, all PKCS#8 for Ed25519 (RFC 5958, RFC 8410) with
// nothing optional but the public key; the 32-byte seed follows the prefix,
// and in the forms with the public key its 32 bytes end the file.
// What we write: version 1, the seed only, as `openssl genpkey` writes it
// (OpenSSL 3.0 reads no other form).
const std::string kSeedOnlyPrefix("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70"
                                  "\x04\x22\x04\x20", 16);
// Version 2 with the public key as [1] IMPLICIT BIT STRING, as RFC 8410
// shows it: read as it is.
const std::string kWithPublicPrefix("\x30\x51\x02\x01\x01\x30\x05\x06\x03\x2b\x65\x70"
                                    "\x04\x22\x04\x20", 16);
const std::string kWithPublicTag("\x81\x21\x00", 3);
// What earlier versions wrote: the public key under an explicit [1] tag,
// which OpenSSL refuses. Read, then rewritten in our form.
const std::string kOldPrefix("\x30\x53\x02\x01\x01\x30\x05\x06\x03\x2b\x65\x70"
                             "\x04\x22\x04\x20", 16);
const std::string kOldPublicTag("\xa1\x23\x03\x21\x00", 5);
constexpr std::size_t kSeedSize = 32;

std::string Der(const std::string& seed) { return kSeedOnlyPrefix + seed; }

struct KeyFile {
  std::string seed;
  std::string public_key;  // empty in the seed-only form
  bool standard = false;   // a form OpenSSL reads
};

std::optional<KeyFile> ParseKeyFile(const std::string& der) {
  const auto form = [&der](const std::string& prefix, const std::string& public_tag,
                           bool standard) -> std::optional<KeyFile> {
    const std::size_t size = prefix.size() + kSeedSize +
                             (public_tag.empty() ? 0 : public_tag.size() + kSeedSize);
    if (der.size() != size || der.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    KeyFile file{der.substr(prefix.size(), kSeedSize), {}, standard};
    if (public_tag.empty()) return file;
    if (der.compare(prefix.size() + kSeedSize, public_tag.size(), public_tag) != 0) {
      return std::nullopt;
    }
    file.public_key = der.substr(der.size() - kSeedSize);
    return file;
  };
  if (auto file = form(kSeedOnlyPrefix, "", true)) return file;
  if (auto file = form(kWithPublicPrefix, kWithPublicTag, true)) return file;
  return form(kOldPrefix, kOldPublicTag, false);
}

std::string PrivateSeed(const CryptoPP::ed25519PrivateKey& key) {
  return std::string(reinterpret_cast<const char*>(key.GetPrivateKeyBytePtr()), kSeedSize);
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
  if (status.type() == std::filesystem::file_type::not_found) {
    ServerSigner made;
    WriteKeyFile(path, Der(PrivateSeed(made.impl_->key)));
    return made;
  }
  if (error) throw ServerKeyError("Cannot read the server key " + path + ": " + error.message());
  if (status.type() != std::filesystem::file_type::regular) {
    throw ServerKeyError("Cannot read the server key " + path + ": not a regular file");
  }
  // As ssh does with its private keys: a key others may read may be known
  // to them, and they could pass for this server.
  const auto mode = static_cast<unsigned>(status.permissions()) & 0777u;
  if ((mode & 0077u) != 0) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    throw ServerKeyError(std::string("Permissions ") + octal + " for the server key " + path +
                         " are too open: it must not be accessible by group or others. "
                         "The key is not used; make it private with: chmod 600 " + path);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ServerKeyError("Cannot read the server key " + path + ": " + ErrnoText(errno));
  std::string der;
  der.resize(kMaxKeyFileBytes + 1);
  in.read(der.data(), static_cast<std::streamsize>(der.size()));
  if (in.bad()) {
    throw ServerKeyError("Cannot read the server key " + path + ": " + ErrnoText(errno));
  }
  der.resize(static_cast<std::size_t>(in.gcount()));

  const std::string damaged =
      "The server key " + path +
      " is damaged; restore it from a backup, or delete it to make a new key (clients that "
      "know the old one will then refuse this server until their users accept the new key)";
  const std::optional<KeyFile> file = ParseKeyFile(der);
  if (!file) throw ServerKeyError(damaged);
  ServerSigner loaded = FromSeed(file->seed);
  // The stored public key must be the one the seed makes.
  if (!file->public_key.empty() && file->public_key != loaded.impl_->public_key) {
    throw ServerKeyError(damaged);
  }
  if (!file->standard) {
    // The same key either way: a folder we cannot write to keeps the old form.
    try {
      WriteKeyFile(path, Der(file->seed));
      Logger::Info("Rewrote the server key %s in the standard PKCS#8 form", path);
    } catch (const ServerKeyError& e) {
      Logger::Error("%s", e.what());
    }
  }
  return loaded;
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
