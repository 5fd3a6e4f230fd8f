/*
 * Reads the account database from one file and writes the whole of it back whenever its change
 * counter differs from the count last written. Load runs before Start, so that saved_ matches the
 * disk; Start then arms a timer whose handler calls Save and arms it again. A failed Save leaves
 * saved_ as it was, so the next tick tries again.
 */
#include "server/accounts/account_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "network/logger.h"

namespace {

// write may take only part of the bytes: of 10 with 4 taken, the next call offers the other 6.
// Empty input succeeds without a call.
bool WriteAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

AccountFile::AccountFile(boost::asio::io_context& io_context, AccountDatabase& accounts,
                         std::string path)
    : accounts_(accounts), path_(std::move(path)), timer_(io_context) {}

void AccountFile::Load() {
  // O_NONBLOCK keeps open from hanging on a FIFO without a writer; the file type check below then
  // refuses it.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    // The present count is taken as written, so no file appears until something changes.
    saved_ = accounts_.changes();
    return;
  }
  const std::string damaged =
      "The account file " + path_ +
      " is damaged; restore it from a backup, or move it away to start with no accounts "
      "(ids are then given out again, so qln-admin's bans by id must be checked)";
  if (fd < 0) throw std::runtime_error("Cannot read " + path_ + ": " + std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw std::runtime_error("Cannot read " + path_ + ": not a regular file");
  }
  std::string bytes;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close, which may set errno itself.
      const std::string reason = std::strerror(errno);
      ::close(fd);
      throw std::runtime_error("Cannot read " + path_ + ": " + reason);
    }
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!accounts_.Decode(bytes)) throw std::runtime_error(damaged);
  saved_ = accounts_.changes();
  Logger::Info("Accounts: %d read from %s", accounts_.size(), path_);
}

void AccountFile::Start() { Arm(); }

void AccountFile::Arm() {
  timer_.expires_after(kWriteAfter);
  timer_.async_wait([this](const boost::system::error_code& error) {
    // A cancelled wait ends here, before `this` is touched, and is not armed again.
    if (error) return;
    Save();
    Arm();
  });
}

bool AccountFile::Save() {
  const uint64_t changes = accounts_.changes();
  if (changes == saved_) return true;
  const std::string bytes = accounts_.Encode();
  // Beside the target, as rename cannot cross file systems.
  std::string temp = path_ + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  bool ok = fd >= 0;
  int error = errno;
  if (ok) {
    // Synced before the rename, so the real name never refers to contents that are not yet on
    // disk.
    ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && WriteAll(fd, bytes) && ::fsync(fd) == 0;
    error = errno;
    if (::close(fd) != 0 && ok) {
      ok = false;
      error = errno;
    }
    if (ok && ::rename(name.data(), path_.c_str()) != 0) {
      ok = false;
      error = errno;
    }
    if (!ok) ::unlink(name.data());
  }
  if (!ok) {
    Logger::Error("Cannot write %s: %s (the accounts stay in memory; tried again later)", path_,
                  std::strerror(error));
    return false;
  }
  saved_ = changes;
  return true;
}
