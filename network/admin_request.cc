/*
 * Checks admin command lines and converts them to and from the single text line sent over the
 * socket. IsAdminCommand looks only at the command word and the number of arguments.
 * EncodeAdminRequest and DecodeAdminRequest share the tab as separator, so a change to one must be
 * matched in the other.
 */
#include "network/admin_request.h"

namespace network {

const char kAdminUsage[] =
    "usage: qln-admin [--dir DIR] COMMAND\n"
    "  (DIR is the server's folder, by default the current one)\n"
    "  list                          users online: id, name, address, login time, fingerprint\n"
    "  kick ID                       close the user's sessions\n"
    "  ban ID|FINGERPRINT [MINUTES]  keep the key out (without minutes: until unbanned)\n"
    "  unban FINGERPRINT\n"
    "  mute ID [MINUTES]             drop the user's messages (without minutes: until restart)\n"
    "  unmute ID\n"
    "  allow FINGERPRINT [NAME]      add the key to allowed_users.txt\n"
    "  deny FINGERPRINT              remove it\n"
    "  say TEXT                      a message to everyone, shown as [server] TEXT\n"
    "  remove-model HASH             delete a shared model (SHA-256 in hex) and refuse it\n";

bool IsAdminCommand(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  const std::string& name = words[0];
  const std::size_t arguments = words.size() - 1;
  if (name == "list") return arguments == 0;
  if (name == "kick" || name == "unban" || name == "unmute" || name == "deny" ||
      name == "remove-model") {
    return arguments == 1;
  }
  if (name == "ban" || name == "mute") return arguments == 1 || arguments == 2;
  // Names and messages may contain spaces, so each further word counts as an argument: "say hello
  // all" has two.
  if (name == "allow" || name == "say") return arguments >= 1;
  return false;
}

std::string EncodeAdminRequest(const std::vector<std::string>& words) {
  std::string line;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) line += '\t';
    // A tab left inside a word would split it in two on decoding, and a line feed would end the
    // request early.
    for (char c : words[i]) line += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
  }
  return line + '\n';
}

std::vector<std::string> DecodeAdminRequest(const std::string& line) {
  std::vector<std::string> words;
  if (line.empty()) return words;
  std::string::size_type start = 0;
  while (true) {
    const auto tab = line.find('\t', start);
    // For the last word tab is npos, and substr stops at the end of the line. Adjacent tabs give
    // an empty word: "kick", two tabs and "7" decode to three words.
    words.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return words;
}

}  // namespace network
