#include "server/world/user_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <ctime>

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
  // "FINGERPRINT, name" as a spreadsheet writes it reads as well.
  const size_t end = line.find_first_of(" \t\r,");
  const std::string word = line.substr(0, end);
  std::optional<std::string> fingerprint;
  if (word.size() == kFingerprintDigits) fingerprint = HexDecode(word);
  if (!fingerprint) throw std::invalid_argument("not a fingerprint of 128 hex digits");
  std::string text = end == std::string::npos ? "" : line.substr(end);
  if (!text.empty() && text[0] == ',') text.erase(0, 1);
  return UserList::Entry{*fingerprint, Trim(text)};
}

std::string LineFor(const UserList::Entry& entry) {
  std::string line = HexEncode(entry.fingerprint);
  if (!entry.text.empty()) line += " " + entry.text;
  return line;
}

}  // namespace

bool UserList::Stamp::operator==(const Stamp& other) const {
  return exists == other.exists && regular == other.regular &&
         modified.tv_sec == other.modified.tv_sec &&
         modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec &&
         changed.tv_nsec == other.changed.tv_nsec && size == other.size && inode == other.inode;
}

UserList::UserList(std::filesystem::path path) : path_(std::move(path)) {}

UserList::Stamp UserList::Look() const {
  Stamp stamp;
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) return stamp;
  stamp.exists = true;
  stamp.regular = S_ISREG(info.st_mode);
  stamp.modified = info.st_mtim;
  stamp.changed = info.st_ctim;
  stamp.size = info.st_size;
  stamp.inode = info.st_ino;
  return stamp;
}

bool UserList::Racy() const {
  // A rewrite in place within the file system's clock tick of our read, of
  // the same size, leaves the same stamp: such a file is read again until
  // its stamp is older than the read (as git treats a "racily clean" file).
  if (!read_ || !read_->exists) return false;
  const auto at = [](const timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; };
  return at(read_at_) - at(read_->modified) < 1000000000LL ||
         at(read_at_) - at(read_->changed) < 1000000000LL;
}

std::optional<std::string> UserList::ReadText(const std::string& name) const {
  // Never blocks on a FIFO nor reads a device: only a regular file is read.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    Logger::Error("Cannot read %s: %s, keeping the %d users read before", name,
                  std::strerror(errno), entries().size());
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    Logger::Error("%s is not a regular file, keeping the %d users read before", name,
                  entries().size());
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string reason = std::strerror(errno);
      ::close(fd);
      Logger::Error("Cannot read %s: %s, keeping the %d users read before", name, reason,
                    entries().size());
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

bool UserList::Refresh() {
  const Stamp now = Look();
  if (read_ && *read_ == now && !Racy()) return false;
  const std::string name = path_.filename().string();
  if (!now.exists) {
    const bool had = !lines_.empty() || !read_ || read_->exists;
    read_ = now;
    lines_.clear();
    text_.clear();
    return had;
  }
  const bool retry = read_ && *read_ == now;  // the same stamp, read again to be sure
  timespec read_at{};
  ::clock_gettime(CLOCK_REALTIME, &read_at);
  // Keeping what was read last when the file cannot be read: an unreadable
  // ban list must not lift every ban, and an unreadable allow list must not
  // let anyone new in.
  const std::optional<std::string> text = now.regular ? ReadText(name) : std::nullopt;
  if (!now.regular && !(read_ && *read_ == now)) {
    Logger::Error("%s is not a regular file, keeping the %d users read before", name,
                  entries().size());
  }
  read_ = now;
  read_at_ = read_at;
  if (!text) return false;
  if (retry && *text == text_) return false;
  std::vector<Line> lines;
  std::istringstream in(*text);
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    ++number;
    // A byte-order mark some editors put first is not part of the line.
    if (number == 1 && raw.rfind("\xEF\xBB\xBF", 0) == 0) raw.erase(0, 3);
    Line line{raw, std::nullopt};
    try {
      line.entry = ReadLine(raw);
    } catch (const std::invalid_argument& e) {
      Logger::Error("%s line %d skipped: %s: %s", name, number, e.what(), LogText(Trim(raw)));
    }
    lines.push_back(std::move(line));
  }
  lines_ = std::move(lines);
  text_ = *text;
  return true;
}

uint64_t UserList::modified() const {
  if (!read_ || !read_->exists) return 0;
  return static_cast<uint64_t>(read_->modified.tv_sec) * 1000000 +
         static_cast<uint64_t>(read_->modified.tv_nsec) / 1000;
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
  Update({{fingerprint, text}});
}

bool UserList::Remove(const std::string& fingerprint) {
  Refresh();  // an edit by hand just before is kept
  if (!Find(fingerprint)) return false;
  Update({{fingerprint, std::nullopt}});
  return true;
}

void UserList::Update(const std::vector<Edit>& edits) {
  Refresh();  // an edit by hand just before is kept
  std::vector<Line> lines = lines_;
  std::map<std::string, std::optional<std::string>> wanted;  // the last edit of each wins
  for (const auto& [fingerprint, text] : edits) {
    wanted[fingerprint] = text ? std::optional<std::string>(Trim(*text)) : std::nullopt;
  }
  std::set<std::string> placed;
  std::vector<Line> kept;
  for (Line& line : lines) {
    const auto edit = line.entry ? wanted.find(line.entry->fingerprint) : wanted.end();
    if (edit == wanted.end()) {
      kept.push_back(std::move(line));
      continue;
    }
    if (!edit->second) continue;  // removed
    // A user's first line takes the new text, in its place.
    if (!placed.insert(edit->first).second) {
      kept.push_back(std::move(line));
      continue;
    }
    const Entry entry{edit->first, *edit->second};
    kept.push_back(Line{LineFor(entry), entry});
  }
  for (const auto& [fingerprint, text] : wanted) {
    if (!text || placed.count(fingerprint)) continue;
    const Entry entry{fingerprint, *text};
    kept.push_back(Line{LineFor(entry), entry});
  }
  Write(kept);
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
  text_ = text;
  read_ = Look();
  ::clock_gettime(CLOCK_REALTIME, &read_at_);
}
