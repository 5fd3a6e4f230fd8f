/*
 * Checks a server's key fingerprint against a text file of name and fingerprint pairs, accepting
 * and appending the pair when the name has no line yet. The file is read afresh on every call, so
 * an edit by hand takes effect at the next check. One mutex spans the read and the append, so two
 * threads sharing the object cannot both find the same server new.
 */
#include "client/network/known_servers.h"

#include <fcntl.h>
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

Contents Read(const std::string& path) {
  Contents contents;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file counts as an empty list; any other failure must not, or a changed key would
    // pass for a first contact.
    if (errno != ENOENT) {
      contents.readable = false;
      contents.error = ErrnoText(errno);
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
  // One match among several lines for the server is enough.
  for (const std::string& remembered : known) {
    if (remembered == fingerprint) return {Verdict::kKnown, remembered, ""};
  }
  if (!known.empty()) return {Verdict::kChanged, known.front(), ""};

  // Without this, appending to "a:1 K" with no final newline would give "a:1 Kb:2 L", spoiling
  // both entries.
  const bool unfinished = !contents.text.empty() && contents.text.back() != '\n';
  const std::string line = std::string(unfinished ? "\n" : "") + server + " " + fingerprint + "\n";
  // One append of the whole line: the lines already there are never rewritten.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  std::string error;
  if (fd < 0) {
    error = ErrnoText(errno);
  } else {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fsync(fd) != 0) {
      error = ErrnoText(errno);
    }
    ::close(fd);
  }
  // A failed append is still a first contact; the error only tells the caller that the key may not
  // be remembered.
  return {Verdict::kFirstContact, "", error};
}

std::string KnownServers::Remembered(const std::string& server) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Contents contents = Read(path_);
  const std::vector<std::string> known = Fingerprints(contents.text, server);
  return known.empty() ? std::string() : known.front();
}

}  // namespace network
