#include "server/world/user_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "network/logger.h"
#include "network/text.h"

namespace {

constexpr size_t kFingerprintDigits = 128;
constexpr const char* kBlanks = " \t\r";

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Nothing for a comment or a blank line; throws std::invalid_argument for a
// line that holds no fingerprint.
std::optional<UserList::Entry> ReadLine(const std::string& raw) {
  const std::string line = Trim(raw);
  if (line.empty() || line[0] == '#') return std::nullopt;
  const size_t end = line.find_first_of(kBlanks);
  const std::string word = line.substr(0, end);
  std::optional<std::string> fingerprint;
  if (word.size() == kFingerprintDigits) fingerprint = HexDecode(word);
  if (!fingerprint) throw std::invalid_argument("not a fingerprint of 128 hex digits");
  return UserList::Entry{*fingerprint, end == std::string::npos ? "" : Trim(line.substr(end))};
}

std::string LineFor(const UserList::Entry& entry) {
  std::string line = HexEncode(entry.fingerprint);
  if (!entry.text.empty()) line += " " + entry.text;
  return line;
}

}  // namespace

bool UserList::Stamp::operator==(const Stamp& other) const {
  return exists == other.exists && modified.tv_sec == other.modified.tv_sec &&
         modified.tv_nsec == other.modified.tv_nsec && size == other.size &&
         inode == other.inode;
}

UserList::UserList(std::filesystem::path path) : path_(std::move(path)) {}

UserList::Stamp UserList::Look() const {
  Stamp stamp;
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) return stamp;
  stamp.exists = true;
  stamp.modified = info.st_mtim;
  stamp.size = info.st_size;
  stamp.inode = info.st_ino;
  return stamp;
}

bool UserList::Refresh() {
  const Stamp now = Look();
  if (read_ && *read_ == now) return false;
  const std::string name = path_.filename().string();
  if (!now.exists) {
    read_ = now;
    lines_.clear();
    return true;
  }
  std::ifstream in(path_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in || in.bad()) {
    // Keeping what was read last: an unreadable ban list must not lift every
    // ban, and an unreadable allow list must not let anyone new in.
    Logger::Error("Cannot read %s, keeping the %d users read before", name, entries().size());
    read_ = now;
    return false;
  }
  std::vector<Line> lines;
  std::string raw;
  int number = 0;
  while (std::getline(text, raw)) {
    ++number;
    Line line{raw, std::nullopt};
    try {
      line.entry = ReadLine(raw);
    } catch (const std::invalid_argument& e) {
      Logger::Error("%s line %d skipped: %s: %s", name, number, e.what(), LogText(Trim(raw)));
    }
    lines.push_back(std::move(line));
  }
  lines_ = std::move(lines);
  read_ = now;
  return true;
}

const UserList::Entry* UserList::Find(const std::string& fingerprint) const {
  for (const Line& line : lines_) {
    if (line.entry && line.entry->fingerprint == fingerprint) return &*line.entry;
  }
  return nullptr;
}

std::vector<UserList::Entry> UserList::entries() const {
  std::vector<Entry> out;
  for (const Line& line : lines_) {
    if (line.entry) out.push_back(*line.entry);
  }
  return out;
}

void UserList::Set(const std::string& fingerprint, const std::string& text) {
  Refresh();  // an edit by hand just before is kept
  std::vector<Line> lines = lines_;
  const Entry entry{fingerprint, Trim(text)};
  bool found = false;
  for (Line& line : lines) {
    if (!line.entry || line.entry->fingerprint != fingerprint) continue;
    if (found) continue;
    line = Line{LineFor(entry), entry};
    found = true;
  }
  if (!found) lines.push_back(Line{LineFor(entry), entry});
  Write(lines);
}

bool UserList::Remove(const std::string& fingerprint) {
  Refresh();
  std::vector<Line> lines;
  for (Line& line : lines_) {
    if (line.entry && line.entry->fingerprint == fingerprint) continue;
    lines.push_back(line);
  }
  if (lines.size() == lines_.size()) return false;
  Write(lines);
  return true;
}

void UserList::Write(const std::vector<Line>& lines) {
  std::string text;
  for (const Line& line : lines) text += line.raw + "\n";
  const std::filesystem::path temporary = path_.string() + ".tmp";
  struct stat info {};
  const mode_t mode = ::stat(path_.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0644;
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  auto fail = [&](const char* what) {
    const std::string reason = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw std::runtime_error(std::string(what) + " " + temporary.string() + ": " + reason);
  };
  if (fd < 0) fail("Cannot create");
  ::fchmod(fd, mode);
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("Cannot write");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail("Cannot write");
  if (::close(fd) != 0) {
    ::unlink(temporary.c_str());
    throw std::runtime_error("Cannot write " + temporary.string() + ": " + std::strerror(errno));
  }
  if (::rename(temporary.c_str(), path_.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(temporary.c_str());
    throw std::runtime_error("Cannot replace " + path_.string() + ": " + reason);
  }
  lines_ = lines;
  read_ = Look();
}
