/*
 * Lets the fronts that share a world key recognise values written with it. Load reads the key file
 * and refuses one that is too open, too short or too long. Seal appends an HMAC-SHA256 tag over
 * context and payload; Open computes it again and returns the payload only if both agree. The
 * payload is not encrypted and stays readable in the sealed value.
 */
#include "server/cluster/world_seal.h"

#include <sys/stat.h>

#include <cryptopp/hmac.h>
#include <cryptopp/misc.h>
#include <cryptopp/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "network/command.h"

namespace {

constexpr std::size_t kMaxKeyBytes = 4096;

std::string MakeOne(const std::string& path) {
  return " (make one on one front with: head -c 32 /dev/urandom > " + path + " && chmod 600 " +
         path + ", and copy it to every front of the world)";
}

}  // namespace

WorldSeal WorldSeal::Load(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    throw std::runtime_error("Cannot read the world key " + path + ": " + std::strerror(errno) +
                             MakeOne(path));
  }
  // Checked before opening, since reading from a pipe, for one, could block.
  if (!S_ISREG(info.st_mode)) {
    throw std::runtime_error("Cannot read the world key " + path + ": not a regular file");
  }
  // Any bit for group or others is enough: 0640 leaves 040 and is refused, 0600 leaves 0.
  if ((info.st_mode & 077) != 0) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(info.st_mode & 0777));
    throw std::runtime_error(std::string("Permissions ") + octal + " for the world key " + path +
                             " are too open: it must not be accessible by group or others. "
                             "The key is not used; make it private with: chmod 600 " + path);
  }
  std::ifstream in(path, std::ios::binary);
  // One byte over the limit, so that a longer file is seen as too long instead of being cut to a
  // valid size.
  std::string key(kMaxKeyBytes + 1, '\0');
  in.read(key.data(), static_cast<std::streamsize>(key.size()));
  // A file shorter than the buffer sets eof and fail, which is normal here. A failed open is not
  // caught by this test but yields 0 bytes, refused below.
  if (in.bad()) throw std::runtime_error("Cannot read the world key " + path);
  key.resize(static_cast<std::size_t>(in.gcount()));
  if (key.size() < kMinKeyBytes || key.size() > kMaxKeyBytes) {
    throw std::runtime_error("The world key " + path + " holds " + std::to_string(key.size()) +
                             " bytes, not 32 to 4096" + MakeOne(path));
  }
  return WorldSeal(std::move(key));
}

std::string WorldSeal::Tag(std::string_view context, std::string_view payload) const {
  // The context's length first, so no split of context and payload
  // yields another pair with the same tag.
  std::string length;
  // Without it, "ab" with "c" and "a" with "bc" would both be tagged as "abc"; the lengths 2 and 1
  // tell them apart.
  network::AppendU32(length, static_cast<uint32_t>(context.size()));
  CryptoPP::HMAC<CryptoPP::SHA256> mac(reinterpret_cast<const CryptoPP::byte*>(key_.data()),
                                       key_.size());
  const auto update = [&mac](std::string_view bytes) {
    mac.Update(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
  };
  update(length);
  update(context);
  update(payload);
  std::string tag(kTagSize, '\0');
  mac.Final(reinterpret_cast<CryptoPP::byte*>(tag.data()));
  return tag;
}

std::string WorldSeal::Seal(std::string_view context, std::string_view payload) const {
  std::string sealed(payload);
  sealed += Tag(context, payload);
  return sealed;
}

std::optional<std::string> WorldSeal::Open(std::string_view context,
                                           std::string_view sealed) const {
  // A shorter value would make the subtraction below wrap; one of exactly this size is an empty
  // payload with its tag.
  if (sealed.size() < kTagSize) return std::nullopt;
  const std::string_view payload = sealed.substr(0, sealed.size() - kTagSize);
  const std::string tag = Tag(context, payload);
  // Compares in a time that does not depend on where the tags differ.
  if (!CryptoPP::VerifyBufsEqual(reinterpret_cast<const CryptoPP::byte*>(tag.data()),
                                 reinterpret_cast<const CryptoPP::byte*>(sealed.data()) +
                                     payload.size(),
                                 kTagSize)) {
    return std::nullopt;
  }
  return std::string(payload);
}
