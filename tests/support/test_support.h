// Small helpers shared by the test executables.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qln::test {

// A fresh, unique directory, removed with its contents on destruction. With
// `enter` it is also the working directory until then.
class TempDir {
 public:
  explicit TempDir(bool enter = false);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
  bool entered_;
};

// A port number that is free right now, for TCP and UDP alike on 127.0.0.1.
// It lies below the kernel's ephemeral range, so no outgoing connection is
// given it meanwhile, and it is claimed for the life of this process (a lock
// file in the temporary directory), so no parallel test picks it too.
std::uint16_t FreeTcpPort();
std::uint16_t FreeUdpPort();
std::uint16_t FreeTcpAndUdpPort();

// The whole file, binary; empty if it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// A log's text without the time at the start of each line
// ("2027-01-03T11:45:02.123Z "), for comparing lines as logged.
std::string WithoutLogTimes(const std::string& log);
// How often `part` occurs in `text`, overlaps counted.
int CountOf(const std::string& text, const std::string& part);

// Where the test process started, taken before any test changes folder.
inline const std::filesystem::path kStartDir = std::filesystem::current_path();

// The source tree, found from where this header sits. A compiler cache may
// make __FILE__ relative to the build folder, where CTest starts the tests.
inline std::filesystem::path SourceDir() {
  return kStartDir / std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

// The rows of the table that follows `heading` in the source tree's
// document `doc` (e.g. "docs/playing.md") whose first cell is `code`: that
// cell without backticks and the second cell as written.
std::vector<std::pair<std::string, std::string>> DocTableRows(const std::string& doc,
                                                              const std::string& heading);
// Their first cells only.
std::vector<std::string> DocTableKeys(const std::string& doc, const std::string& heading);
// The top-level keys of a JSON object file, in file order.
std::vector<std::string> JsonFileKeys(const std::filesystem::path& path);

// Polls `predicate` until it holds or `timeout` passes; returns the last
// result. The timeout only guards against hangs.
bool WaitFor(const std::function<bool()>& predicate,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Starts `program` in `dir` with standard output discarded and sets `pid`;
// -1 when fork fails. The child dies with this process, so a test killed on
// timeout leaves no server behind.
int SpawnInDir(const char* program, const char* dir, char* const argv[], char* const env[],
               pid_t& pid);

// Whether process `pid` itself holds a TCP socket listening on `port` (IPv4
// or IPv6), not some other program that took the port.
bool ListeningBy(pid_t pid, std::uint16_t port);
// Whether process `pid` holds a TCP connection to `port` on this machine.
bool ConnectedTo(pid_t pid, std::uint16_t port);
// Whether any process listens on TCP `port` (IPv4 or IPv6).
bool PortListening(std::uint16_t port);

// Printable text that LZ4 cannot shrink, so its size is what goes on the wire.
std::string Incompressible(std::size_t size, unsigned seed = 1);

}  // namespace qln::test
