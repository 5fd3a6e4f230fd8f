#include "client/network/known_servers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

namespace network {
namespace {

std::string ErrnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

struct Contents {
  bool readable = true;
  std::string error;
  std::string text;
};

// Opens without waiting (a FIFO would block the open until a writer comes)
// and keeps the descriptor only for a regular file: a FIFO, a device or a
// socket in the file's place would stall or never end the read. -1 with
// `error` set otherwise, and `missing` when there is no such file.
int OpenRegular(const std::string& path, int flags, std::string* error, bool* missing = nullptr) {
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (missing) *missing = errno == ENOENT;
    *error = ErrnoText(errno);
    return -1;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    *error = "not a regular file";
    ::close(fd);
    return -1;
  }
  return fd;
}

Contents Read(const std::string& path) {
  Contents contents;
  bool missing = false;
  const int fd = OpenRegular(path, O_RDONLY, &contents.error, &missing);
  if (fd < 0) {
    if (missing) {
      contents.error.clear();  // no servers known yet
    } else {
      contents.readable = false;
    }
    return contents;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      contents.text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      contents.readable = false;
      contents.error = ErrnoText(errno);
      break;
    }
  }
  ::close(fd);
  return contents;
}

// Every fingerprint the text names for `server`, in file order.
std::vector<std::string> Fingerprints(const std::string& text, const std::string& server) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name, fingerprint;
    // Skips blank lines, comments and lines with a single field; anything after the second field
    // is ignored.
    if (!(fields >> name >> fingerprint) || name[0] == '#') continue;
    if (name == server) found.push_back(fingerprint);
  }
  return found;
}

}  // namespace

KnownServers::KnownServers(std::string path) : path_(std::move(path)) {}

KnownServers::Result KnownServers::Check(const std::string& server,
                                         const std::string& fingerprint) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Contents contents = Read(path_);
  if (!contents.readable) return {Verdict::kUnreadable, "", contents.error};
  const std::vector<std::string> known = Fingerprints(contents.text, server);
  for (const std::string& remembered : known) {
    if (remembered == fingerprint) return {Verdict::kKnown, remembered, ""};
  }
  if (!known.empty()) return {Verdict::kChanged, known.front(), ""};

  const bool unfinished = !contents.text.empty() && contents.text.back() != '\n';
  const std::string line = std::string(unfinished ? "\n" : "") + server + " " + fingerprint + "\n";
  // One append of the whole line: the lines already there are never rewritten.
  std::string error;
  const int fd = OpenRegular(path_, O_WRONLY | O_APPEND | O_CREAT, &error);
  if (fd >= 0) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fsync(fd) != 0) {
      error = ErrnoText(errno);
    }
    ::close(fd);
  }
  return {Verdict::kFirstContact, "", error};
}

std::string KnownServers::Remembered(const std::string& server) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Contents contents = Read(path_);
  const std::vector<std::string> known = Fingerprints(contents.text, server);
  return known.empty() ? std::string() : known.front();
}

}  // namespace network
