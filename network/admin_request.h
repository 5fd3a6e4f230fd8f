// What qln-admin and the server say over the server's admin socket, a Unix
// stream socket named kAdminSocketName in the server's folder (mode 0600).
// One request per connection: the command line's words joined by tabs and
// ended by a line feed (tabs and line ends inside a word become spaces). The
// answer, after which the server closes: the exit status for qln-admin as
// one digit and a line feed, then the text to print.
#pragma once

#include <string>
#include <vector>

namespace network {

constexpr const char* kAdminSocketName = "qln_admin.sock";
constexpr std::size_t kMaxAdminRequestBytes = 64 << 10;

extern const char kAdminUsage[];

// The exit statuses of qln-admin.
enum AdminStatus { kAdminOk = 0, kAdminFailed = 1, kAdminBadCommandLine = 2 };

// Whether the words name a command with a fitting number of arguments:
// list; kick ID; ban ID|FINGERPRINT [MINUTES]; unban FINGERPRINT;
// mute ID [MINUTES]; unmute ID; allow FINGERPRINT [NAME...]; deny FINGERPRINT; say TEXT...;
// remove-model HASH.
// The arguments themselves are checked by the server.
bool IsAdminCommand(const std::vector<std::string>& words);

std::string EncodeAdminRequest(const std::vector<std::string>& words);
// The words of one request line (without its line feed).
std::vector<std::string> DecodeAdminRequest(const std::string& line);

}  // namespace network
