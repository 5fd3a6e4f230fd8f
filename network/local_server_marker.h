// The marker that ties a local server to the client that started it.
//
// Linux has no named object that disappears with its last handle, so the
// marker is a file "QLN_SERVER_WITH_CLIENT" in the user's runtime directory
// ($XDG_RUNTIME_DIR) on which the client holds an exclusive flock. Without a
// runtime directory it goes to the shared temporary one ($TMPDIR, else /tmp)
// as "QLN_SERVER_WITH_CLIENT.<uid>", so one user's marker never blocks
// another's. A file there that is not the user's own is never used. The kernel drops the lock when the client's process ends,
// however it ends (SIGKILL included), so a marker "exists" exactly while some
// process holds that lock; a file left behind without a lock does not count.
//
// Header-only, so the client can include it without linking the network core.
//
// Client: keep a LocalServerMarker alive for the whole run; Create() throws
// std::system_error, with EWOULDBLOCK when the marker is held by another
// process already.
// The descriptor is close-on-exec: a server started by the client must not
// inherit the lock, or the marker would outlive the client. The client names
// the marker to its server in the environment variable
// kLocalServerMarkerVariable.
// Server: watches only the marker its environment names, so a server started
// by hand is never taken for some client's local server and never stopped by
// one. LocalServerMarkerExists() tests for a marker without ever holding it
// for longer than the test.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

inline constexpr char kLocalServerMarkerName[] = "QLN_SERVER_WITH_CLIENT";

inline std::string LocalServerMarkerPath() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return std::string(runtime) + "/" + kLocalServerMarkerName;
  const char* temporary = std::getenv("TMPDIR");
  const std::string dir = (temporary && *temporary) ? temporary : "/tmp";
  return dir + "/" + kLocalServerMarkerName + "." + std::to_string(::geteuid());
}

inline constexpr char kLocalServerMarkerVariable[] = "QLN_LOCAL_SERVER_MARKER";

// The marker a server was told to watch by the client that started it, or
// an empty text for a server started by hand.
inline std::string WatchedLocalServerMarker() {
  const char* path = std::getenv(kLocalServerMarkerVariable);
  return path ? path : "";
}

inline bool LocalServerMarkerExists(const std::string& path = LocalServerMarkerPath()) {
  if (path.empty()) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A shared lock is refused only while someone holds the exclusive one.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also releases our shared lock, if we got it
  return held;
}

class LocalServerMarker {
 public:
  static LocalServerMarker Create(const std::string& path = LocalServerMarkerPath()) {
    for (;;) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
      // In a shared folder someone else may have put a file under our name;
      // whoever holds its lock would decide when our server stops.
      struct stat own {};
      if (::fstat(fd, &own) != 0 || !S_ISREG(own.st_mode) || own.st_uid != ::geteuid()) {
        ::close(fd);
        throw std::system_error(EPERM, std::generic_category(),
                                "open " + path + ": owned by another user");
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "lock " + path);
      }
      // Another owner may have unlinked the file between our open and lock;
      // a lock on an unlinked file would be invisible, so start over.
      struct stat held {}, named {};
      if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        return LocalServerMarker(fd, path);
      }
      ::close(fd);
    }
  }

  LocalServerMarker(LocalServerMarker&& other) noexcept
      : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
  }
  LocalServerMarker& operator=(LocalServerMarker&&) = delete;
  LocalServerMarker(const LocalServerMarker&) = delete;
  LocalServerMarker& operator=(const LocalServerMarker&) = delete;

  const std::string& path() const { return path_; }

  ~LocalServerMarker() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());  // unlink while still locked, then let go
    ::close(fd_);
  }

 private:
  LocalServerMarker(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  std::string path_;
};
