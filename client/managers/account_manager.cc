#include "client/managers/account_manager.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "network/command.h"
#include "network/encrypter.h"
#include "network/header.h"
#include "network/logger.h"
#include "network/text.h"

namespace pt = boost::property_tree;

namespace {

const char kDefaultName[] = "???";
const char kDefaultModelName[] = "char:Velloa";
const char kDefaultHost[] = "127.0.0.1";
const std::uint16_t kDefaultUdpPort = 39391;

// Decimal text with optional surrounding white space, nothing else: "-1" or
// "70000" must fall back to the default rather than wrap around.
std::optional<std::uint16_t> ParsePort(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (begin != end && space(*begin)) ++begin;
  while (end != begin && space(end[-1])) --end;
  return ParseNumber<std::uint16_t>(std::string_view(begin, end - begin));
}

// The first free "<file>.broken", "<file>.broken.1", ... so an earlier
// broken copy is never overwritten.
std::string SetAsideName(const std::string& filename) {
  std::string candidate = filename + ".broken";
  for (int i = 1; std::filesystem::exists(candidate) || std::filesystem::is_symlink(candidate);
       ++i) {
    candidate = filename + ".broken." + std::to_string(i);
  }
  return candidate;
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

AccountManager::AccountManager(const ManagerAccessorPtr& manager_accessor)
    : manager_accessor_(manager_accessor) {
  Reset();
}

void AccountManager::Reset() {
  public_key_.clear();
  private_key_.clear();
  name_ = kDefaultName;
  trip_.clear();
  model_name_ = kDefaultModelName;
  host_ = kDefaultHost;
  udp_port_ = kDefaultUdpPort;
}

void AccountManager::Load(const std::string& filename) {
  Reset();
  try {
    pt::ptree tree;
    if (std::filesystem::exists(filename)) {
      pt::read_xml(filename, tree);
    }
    name_ = tree.get<std::string>("name", kDefaultName);
    trip_ = tree.get<std::string>("trip", "");
    model_name_ = tree.get<std::string>("model_name", kDefaultModelName);
    if (auto port = tree.get_optional<std::string>("udp_port")) {
      udp_port_ = ParsePort(*port).value_or(kDefaultUdpPort);
    }
    host_ = tree.get<std::string>("host", kDefaultHost);
    public_key_ = Base64Decode(tree.get<std::string>("public_key", ""));
    private_key_ = Base64Decode(tree.get<std::string>("private_key", ""));
  } catch (const std::exception& e) {
    // Keep the unreadable file: it may hold the only copy of the user's key.
    Logger::Error("Cannot read %s: %s", filename, e.what());
    std::error_code ec;
    std::string aside = SetAsideName(filename);
    std::filesystem::rename(filename, aside, ec);
    if (ec) {
      Logger::Error("Cannot keep %s as %s: %s", filename, aside, ec.message());
    } else {
      Logger::Info("Kept the unreadable account file as %s", aside);
    }
    Reset();
  }

  if (!public_key_.empty() && !private_key_.empty()) {
    // Servers refuse such a key (older accounts have the exponent 17), so
    // the account could never log in with it.
    const std::string refusal = Encrypter::PublicKeyRefusal(public_key_);
    if (!refusal.empty()) {
      Logger::Info("Replacing the account's key pair: %s", refusal);
      public_key_.clear();
    }
  }
  if (public_key_.empty() || private_key_.empty()) {
    // Both are replaced so a stored key is never paired with a new one.
    Encrypter encrypter;
    public_key_ = encrypter.GetPublicKey();
    private_key_ = encrypter.GetPrivateKey();
  }
  // What an operator needs to let this user into a private world.
  Logger::Info("Your key's fingerprint: %s", HexEncode(Encrypter::GetHash(public_key_)));

  filename_ = filename;
  Save(filename);
}

bool AccountManager::Save(const std::string& filename) const {
  pt::ptree tree;
  tree.put("name", name_);
  tree.put("trip", trip_);
  tree.put("model_name", model_name_);
  tree.put("udp_port", udp_port_);
  tree.put("host", host_);
  tree.put("public_key", Base64Encode(public_key_));
  tree.put("private_key", Base64Encode(private_key_));

  std::ostringstream out;
  try {
    pt::write_xml(out, tree, pt::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
  } catch (const std::exception& e) {
    Logger::Error("Cannot write %s: %s", filename, e.what());
    return false;
  }

  // A temporary file beside the target, created owner-only, then renamed over
  // it: a crash mid-write leaves the old file whole, and the private key is
  // never readable by others, not even for a moment.
  std::string temp = filename + ".XXXXXX";
  std::vector<char> temp_name(temp.begin(), temp.end());
  temp_name.push_back('\0');
  int fd = ::mkstemp(temp_name.data());
  if (fd < 0) {
    Logger::Error("Cannot write %s: cannot open file (%s)", filename, std::strerror(errno));
    return false;
  }
  bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && WriteAll(fd, out.str()) && ::fsync(fd) == 0;
  int saved_errno = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved_errno = errno;
  }
  if (ok && ::rename(temp_name.data(), filename.c_str()) != 0) {
    ok = false;
    saved_errno = errno;
  }
  if (!ok) {
    ::unlink(temp_name.data());
    Logger::Error("Cannot write %s: write error (%s)", filename, std::strerror(saved_errno));
  }
  return ok;
}

std::string AccountManager::Serialize() const {
  std::string body;
  if (!name_.empty() && name_.size() <= 16) {
    network::AppendU16(body, network::FieldName);
    network::AppendString(body, name_);
  }
  if (!trip_.empty() && trip_.size() <= 16) {
    network::AppendU16(body, network::FieldTrip);
    network::AppendString(body, trip_);
  }
  if (!model_name_.empty() && model_name_.size() <= 64) {
    network::AppendU16(body, network::FieldModelName);
    network::AppendString(body, model_name_);
  }
  network::AppendU16(body, network::FieldUdpPort);
  network::AppendU16(body, udp_port_);
  return body;
}

bool AccountManager::HasName() const { return !name_.empty() && name_ != kDefaultName; }

std::string SystemUserName(const std::string& gecos, const std::string& login) {
  constexpr std::size_t kMaxNameBytes = 32;
  std::string name = gecos.substr(0, gecos.find(','));
  const auto first = name.find_first_not_of(' ');
  name = first == std::string::npos
             ? ""
             : name.substr(first, name.find_last_not_of(' ') + 1 - first);
  if (name.empty()) name = login;
  if (name.size() > kMaxNameBytes) {
    std::size_t end = kMaxNameBytes;
    // Back to the start of a UTF-8 character.
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    name.resize(end);
  }
  return name;
}

std::string SystemUserName() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return "";
  }
  return SystemUserName(found->pw_gecos ? found->pw_gecos : "",
                        found->pw_name ? found->pw_name : "");
}
