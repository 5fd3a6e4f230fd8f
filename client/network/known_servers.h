// known_servers.txt: the key each server had when this client first met it,
// one line per server ("host:port SHA256:..."). A server whose key differs
// from its line is refused; a line is only ever added, never replaced, so
// accepting a new key is the user's own act (deleting the old line).
// Other lines (blank, "#" comments, anything unreadable) are left alone.
#pragma once

#include <mutex>
#include <string>

namespace network {

class KnownServers {
 public:
  explicit KnownServers(std::string path);

  enum class Verdict {
    kKnown,         // the remembered key
    kFirstContact,  // no line yet: one was added (see `error`)
    kChanged,       // a line names another key (`remembered`)
    kUnreadable,    // the file exists but cannot be read (`error`)
  };
  struct Result {
    Verdict verdict;
    std::string remembered;  // the fingerprint of the line, for kChanged
    std::string error;       // why the file could not be read or added to
  };

  // Reads the file afresh each time, so an edit counts at once; adds the
  // line of a first contact. Any thread.
  Result Check(const std::string& server, const std::string& fingerprint);
  // The fingerprint the file names for `server`, empty when none (or when
  // it cannot be read).
  std::string Remembered(const std::string& server);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::mutex mutex_;  // one check at a time, so a first contact is added once
};

}  // namespace network
