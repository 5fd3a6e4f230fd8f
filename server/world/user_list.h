// A list of users kept in a text file the operator may edit by hand
// (allowed_users.txt, banned_users.txt): one user a line, the key's
// fingerprint as 128 hex digits, then optional text after white space; blank
// lines and lines starting with '#' are comments.
//
// The file is the truth: Refresh reads it again when it changed on disk, and
// every change made here rewrites it through a temporary file and a rename,
// keeping comments and lines it could not read where they were. A line that
// cannot be read is logged and skipped, never taken for anyone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class UserList {
 public:
  struct Entry {
    std::string fingerprint;  // 64 raw bytes
    std::string text;         // what follows it, trimmed
  };

  explicit UserList(std::filesystem::path path);

  // Reads the file when it is new, gone or changed since the last read (by
  // modification and change time, size and inode, and by its text while
  // those are too recent to tell); true when the entries changed. A missing
  // file is an empty list; one that cannot be read, or is not a regular file
  // (a FIFO, a device, a socket), keeps the entries it had, with an error line.
  bool Refresh();

  const Entry* Find(const std::string& fingerprint) const;
  std::vector<Entry> entries() const;

  // Adds the user, or replaces the text of its line. Throws
  // std::runtime_error when the file cannot be written (nothing changes then).
  void Set(const std::string& fingerprint, const std::string& text);
  // Removes every line of the user; false when there was none.
  bool Remove(const std::string& fingerprint);
  // Many of both in one write: a text sets the user's line, none removes
  // his lines. Throws as Set does.
  using Edit = std::pair<std::string, std::optional<std::string>>;
  void Update(const std::vector<Edit>& edits);

  const std::filesystem::path& path() const { return path_; }
  // When the file was last changed as it was last read, in microseconds
  // UTC; 0 when there was none.
  uint64_t modified() const;

 private:
  struct Line {
    std::string raw;
    std::optional<Entry> entry;  // empty for comments and unreadable lines
  };
  struct Stamp {
    bool exists = false;
    bool regular = false;
    timespec modified{};
    timespec changed{};
    off_t size = 0;
    ino_t inode = 0;
    bool operator==(const Stamp& other) const;
  };

  Stamp Look() const;
  // Whether the file may have changed since the read without its stamp showing it.
  bool Racy() const;
  // The whole file, when it is a regular one that can be read; else logged.
  std::optional<std::string> ReadText(const std::string& name) const;
  void Write(const std::vector<Line>& lines);

  std::filesystem::path path_;
  std::vector<Line> lines_;
  std::optional<Stamp> read_;  // what the file looked like when last read
  timespec read_at_{};         // when that was (CLOCK_REALTIME, as file times)
  std::string text_;           // what it held then
};
