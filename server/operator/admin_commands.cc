/*
 * Carries out the operator's commands, given as a list of words, and answers with a status and a
 * text. Run picks the handler, which checks its arguments, finds the user by id or key
 * fingerprint, changes Moderation and then closes or notifies the sessions connected to this
 * server. Two other paths lead to the same sessions: Applied acts on changes made at other fronts,
 * and a timer has Moderation refresh itself and enforces what that brings. Bans, kicks and mutes
 * are held by fingerprint, while ids serve to look users up and to name them.
 */
#include "server/operator/admin_commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "network/admin_request.h"
#include "network/encrypter.h"
#include "network/header.h"
#include "network/logger.h"
#include "network/text.h"

namespace {

using Answer = AdminSocket::Answer;
// Ten years of 366 days, 5,270,400 minutes. The same span in seconds, 316,224,000, still fits an
// int.
constexpr int kMaxMinutes = 10 * 366 * 24 * 60;

Answer Ok(std::string text) { return {network::kAdminOk, std::move(text)}; }
Answer Failed(std::string text) { return {network::kAdminFailed, std::move(text)}; }
Answer BadUsage() { return {network::kAdminBadCommandLine, network::kAdminUsage}; }

// Ids start at 1, so 0 and negative numbers are refused, and so is a leading plus: "+7" is not
// another way to write 7.
std::optional<int> ParseId(const std::string& text) {
  const auto id = ParseNumber<int>(text);
  if (!id || *id < 1 || text[0] == '+') return std::nullopt;
  return id;
}

// Nothing for a text that is not a number of minutes; 0 for no text.
std::optional<int> ParseMinutes(const std::vector<std::string>& words, size_t at) {
  if (words.size() <= at) return 0;
  const auto minutes = ParseNumber<int>(words[at]);
  // A typed 0 is refused rather than taken as "no limit", because 0 is what a missing word yields.
  // Callers must therefore tell an empty optional, which is bad usage, from one holding 0.
  if (!minutes || *minutes < 1 || *minutes > kMaxMinutes) return std::nullopt;
  return minutes;
}

// A fingerprint is a SHA-512 digest: 64 bytes, typed as 128 hex digits. The result is the binary
// form, the one sessions and Moderation are asked with; it goes through HexEncode again before it
// is shown.
std::optional<std::string> ParseFingerprint(const std::string& text) {
  if (text.size() != 128) return std::nullopt;
  return HexDecode(text);
}

// Puts one space between the words from index `from` on: {"say", "hello", "all"} from 1 gives
// "hello all". Empty when there are no words from there, as for an allow without a name.
std::string Join(const std::vector<std::string>& words, size_t from) {
  std::string text;
  for (size_t i = from; i < words.size(); ++i) text += (i > from ? " " : "") + words[i];
  return text;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // The bytes are taken as unsigned so that those of multi-byte UTF-8 characters, 0x80 and up, do
  // not compare as negative and land in the control character branch. They are copied unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string ForMinutes(int minutes) {
  return minutes > 0 ? "for " + std::to_string(minutes) + " minutes" : "until the server restarts";
}

std::string MuteText(int minutes) {
  return "The operator has muted you " + ForMinutes(minutes) + ": your messages are not delivered.";
}

constexpr char kUnmuteText[] = "The operator has lifted your mute.";

}  // namespace

// The watch timer sits on the server's own io_context, so its callbacks run on the event loop
// thread along with the sessions. It is not armed until StartWatching.
AdminCommands::AdminCommands(network::Server& server, AccountStore& accounts, World& world,
                             Moderation& moderation, size_t max_json_bytes)
    : server_(server),
      accounts_(accounts),
      world_(world),
      moderation_(moderation),
      max_json_bytes_(max_json_bytes),
      watch_timer_(server.io_context()) {}

network::Command AdminCommands::ServerMessage(const std::string& text) {
  const std::string json = "{\"type\":\"chat\",\"text\":" + JsonString(text) + "}";
  // Id 0 is nobody's: cards know the server's own messages by it.
  return network::BuildServerJSON(network::MakeJsonInfo(0, std::chrono::system_clock::now()),
                                  json);
}

Answer AdminCommands::Run(const Words& words) {
  // This has to come first: the line below reads words[0], and the handlers read words[1] without
  // checking that it is there.
  if (!network::IsAdminCommand(words)) return BadUsage();
  const std::string& command = words[0];
  if (command == "list") return List();
  if (command == "kick") return Kick(words);
  if (command == "ban") return Ban(words);
  if (command == "unban") return Unban(words);
  if (command == "mute") return Mute(words);
  if (command == "unmute") return Unmute(words);
  if (command == "allow") return Allow(words);
  if (command == "deny") return Deny(words);
  if (command == "remove-model") return RemoveModel(words);
  // Whatever is left is taken as "say". A command newly accepted by IsAdminCommand needs its own
  // line above, or its arguments would be broadcast as chat.
  return Say(words);
}

// One user may have several sessions, so callers loop over the result. Sessions without a proven
// key do not count as the user's, and dismissed ones are left out because they have already been
// told why they are closing.
std::vector<AdminCommands::ServerSessionPtr> AdminCommands::SessionsOf(int id) const {
  std::vector<ServerSessionPtr> found;
  for (auto& session : server_.Sessions()) {
    if (session->id() == id && session->proven() && !session->dismissed()) {
      found.push_back(session);
    }
  }
  return found;
}

std::vector<AdminCommands::ServerSessionPtr> AdminCommands::SessionsWith(
    const std::string& fingerprint) const {
  std::vector<ServerSessionPtr> found;
  for (auto& session : server_.Sessions()) {
    if (session->handshake().fingerprint() == fingerprint && session->proven() &&
        !session->dismissed()) {
      found.push_back(session);
    }
  }
  return found;
}

std::optional<std::string> AdminCommands::OnlineKey(int id) const {
  // Returns the fingerprint, not the key itself. A session here supplies it directly; for a user
  // connected to another front it is hashed from the key in the account store, provided the world
  // reports him online.
  if (const auto here = SessionsOf(id); !here.empty()) return here.front()->handshake().fingerprint();
  const std::string key = accounts_.GetPublicKey(id);
  if (key.empty() || !world_.IsOnline(id)) return std::nullopt;
  return Encrypter::GetHash(key);
}

std::string AdminCommands::NameOf(int id) const {
  const std::string data = accounts_.GetUserData(id, 0);
  // Also called from the file watch, where a throw would stop the event loop.
  try {
    std::uint32_t user = 0, revision = 0;
    std::string entries;
    if (data.empty()) return {};
    network::ParseServerAccountData(data, user, revision, entries);
    std::string_view rest = entries;
    while (!rest.empty()) {
      std::uint16_t type = 0;
      std::string text;
      std::uint32_t number = 0;
      // The parser returns how many bytes the entry took, which moves the view on to the next one.
      // The view points into `entries`, so that string must stay alive and unchanged during the
      // loop.
      rest.remove_prefix(network::ParseAccountDataEntry(rest, type, text, number));
      if (type == network::FieldName) return text;
    }
  } catch (const network::MalformedBody&) {
  }
  return {};
}

std::string AdminCommands::Who(int id) const {
  return std::to_string(id) + " (" + LogText(NameOf(id), 64) + ")";
}

// One tab-separated row per session, so a user logged in twice appears twice, and users of other
// fronts do not appear. The fingerprint is printed in the hex form that ban, unban, allow and deny
// take.
Answer AdminCommands::List() {
  std::string text = "id\tname\taddress\tlogin\tfingerprint\n";
  for (const auto& session : server_.Sessions()) {
    if (!session->proven() || session->dismissed()) continue;
    text += std::to_string(session->id()) + "\t" + LogText(NameOf(session->id()), 64) + "\t" +
            session->global_ip_address() + "\t" + Moderation::TimeText(session->handshake().login_time()) +
            "\t" + HexEncode(session->handshake().fingerprint()) + "\n";
  }
  return Ok(text);
}

Answer AdminCommands::Kick(const Words& words) {
  const auto id = ParseId(words[1]);
  if (!id) return BadUsage();
  const auto fingerprint = OnlineKey(*id);
  if (!fingerprint) return Failed("no user " + words[1] + " is online");
  // Empty when the user is connected only to another front. Sessions returns a vector of shared
  // pointers, so dismissing sessions does not disturb the loop.
  for (const auto& session : SessionsOf(*id)) {
    server_.Dismiss(session, network::BuildServerReason(network::kReasonKicked, kKickText));
  }
  moderation_.Kick(*fingerprint);  // wherever he is in the world
  Logger::Info("Kick User: %s by the operator", Who(*id));
  return Ok("kicked " + Who(*id));
}

Answer AdminCommands::Ban(const Words& words) {
  const auto minutes = ParseMinutes(words, 2);
  if (!minutes) return BadUsage();
  std::string fingerprint;
  int id = 0;
  // The fingerprint form is tried first and also works for a key without an account here, in which
  // case no name is recorded. An id needs a stored key, but its user need not be online.
  if (const auto given = ParseFingerprint(words[1])) {
    fingerprint = *given;
    id = accounts_.GetUserIdByFingerprint(fingerprint);
  } else if (const auto given_id = ParseId(words[1])) {
    id = *given_id;
    const std::string key = accounts_.GetPublicKey(id);
    if (key.empty()) return Failed("no user " + words[1] + " is known to this server");
    fingerprint = Encrypter::GetHash(key);
  } else {
    return BadUsage();
  }
  const std::string name = id > 0 ? NameOf(id) : std::string();
  // The ban is recorded before any session is closed, so a client that reconnects at once already
  // meets it. The refusal below is asked for afterwards for the same reason: its text then covers
  // the new ban.
  const auto until = moderation_.Ban(fingerprint, *minutes, name);
  const auto refusal = moderation_.RefusalFor(fingerprint);
  const auto sessions = SessionsWith(fingerprint);
  for (const auto& session : sessions) {
    server_.Dismiss(session, network::BuildServerReason(
                                 network::kReasonBanned,
                                 refusal ? refusal->text : "You are banned from this world."));
  }
  const std::string who =
      HexEncode(fingerprint) + (id > 0 ? " (user " + Who(id) + ")" : std::string());
  Logger::Info("Ban %s %s by the operator, %d sessions closed", who,
               until == Moderation::Clock::time_point::max()
                   ? std::string("until lifted")
                   : "until " + Moderation::TimeText(until),
               sessions.size());
  return Ok("banned " + who + " " +
            (until == Moderation::Clock::time_point::max() ? std::string("until lifted")
                                                           : "until " + Moderation::TimeText(until)));
}

Answer AdminCommands::RemoveModel(const Words& words) {
  // Two hex digits for each byte of the hash; any other length is bad usage before decoding is
  // tried.
  const auto hash = words[1].size() == 2 * network::kModelHashBytes ? HexDecode(words[1])
                                                                    : std::nullopt;
  if (!hash) return BadUsage();
  if (!models_) return Failed("this server shares no models");
  if (!models_->Remove(*hash)) return Failed("model " + words[1] + " was removed already");
  Logger::Info("Remove model %s by the operator", words[1]);
  return Ok("removed model " + words[1]);
}

// Takes a fingerprint only, not an id as Ban does. The answer to a ban shows the fingerprint to
// use.
Answer AdminCommands::Unban(const Words& words) {
  const auto fingerprint = ParseFingerprint(words[1]);
  if (!fingerprint) return BadUsage();
  if (!moderation_.Unban(*fingerprint)) return Failed("that key is not banned");
  Logger::Info("Unban %s by the operator", words[1]);
  return Ok("unbanned " + words[1]);
}

Answer AdminCommands::Mute(const Words& words) {
  const auto id = ParseId(words[1]);
  const auto minutes = ParseMinutes(words, 2);
  if (!id || !minutes) return BadUsage();
  const auto fingerprint = OnlineKey(*id);
  if (!fingerprint) return Failed("no user " + words[1] + " is online");
  moderation_.Mute(*fingerprint, *minutes);
  // In the chat rather than command 22: that one closes, and every client
  // shows a message from the server.
  const network::Command notice = ServerMessage(MuteText(*minutes));
  // Muted sessions stay open. This loop reaches those on this server; on another front, Applied
  // sends the notice when the change arrives there.
  for (const auto& session : SessionsOf(*id)) session->Send(notice);
  Logger::Info("Mute User: %s %s by the operator", Who(*id), ForMinutes(*minutes));
  return Ok("muted " + Who(*id) + " " + ForMinutes(*minutes));
}

Answer AdminCommands::Unmute(const Words& words) {
  const auto id = ParseId(words[1]);
  if (!id) return BadUsage();
  const auto fingerprint = OnlineKey(*id);
  if (!fingerprint) return Failed("no user " + words[1] + " is online");
  // A user who was not muted gets no notice, since the handler returns before one is built.
  if (!moderation_.Unmute(*fingerprint)) return Failed("user " + Who(*id) + " is not muted");
  const network::Command notice = ServerMessage(kUnmuteText);
  for (const auto& session : SessionsOf(*id)) session->Send(notice);
  Logger::Info("Unmute User: %s by the operator", Who(*id));
  return Ok("unmuted " + Who(*id));
}

Answer AdminCommands::Allow(const Words& words) {
  const auto fingerprint = ParseFingerprint(words[1]);
  if (!fingerprint) return BadUsage();
  const std::string name = Join(words, 2);
  moderation_.Allow(*fingerprint, name);
  Logger::Info("Allow %s (%s) by the operator", words[1], LogText(name, 64));
  std::string text = "allowed " + words[1];
  // The key is recorded in an open world too, where the list keeps nobody out; the extra line
  // tells the operator which setting makes it count.
  if (moderation_.access() == Moderation::Access::kOpen) {
    text += "\n(this world is open to everyone: set \"access\": \"invite\" in config.json)";
  }
  return Ok(text);
}

Answer AdminCommands::Deny(const Words& words) {
  const auto fingerprint = ParseFingerprint(words[1]);
  if (!fingerprint) return BadUsage();
  if (!moderation_.Deny(*fingerprint)) return Failed("that key is not in allowed_users.txt");
  Logger::Info("Deny %s by the operator", words[1]);
  // Sessions are closed by what RefusalFor now says, not merely because the key was removed, so
  // one that the access mode still admits stays connected.
  Enforce();
  return Ok("denied " + words[1]);
}

Answer AdminCommands::Say(const Words& words) {
  const std::string text = Join(words, 1);
  const network::Command message = ServerMessage(text);
  // Measured on the joined text alone; the JSON around it and the escapes are not counted.
  if (text.size() > max_json_bytes_) return Failed("the text is longer than max_json_bytes");
  world_.Json(message);
  Logger::Info("Say: %s", LogText(text));
  return Ok("said it to everyone online");
}

// Asks Moderation again about the key of each proven session and closes those it now refuses.
// Dismissed sessions are skipped, so repeated runs do not send the reason twice.
void AdminCommands::Enforce() {
  for (const auto& session : server_.Sessions()) {
    if (!session->proven() || session->dismissed()) continue;
    const auto refusal = moderation_.RefusalFor(session->handshake().fingerprint());
    if (!refusal) continue;
    Logger::Info("Closing the session of user %s: %s", Who(session->id()),
                 refusal->code == network::kReasonBanned ? "banned" : "no longer invited");
    server_.Dismiss(session, network::BuildServerReason(refusal->code, refusal->text));
  }
}

void AdminCommands::Applied(const std::vector<Moderation::Change>& changes) {
  using Kind = Moderation::Change::Kind;
  bool enforce = false;
  for (const Moderation::Change& change : changes) {
    // Kicks and mutes concern one key and are handled right here. Other kinds only set the flag,
    // so a batch of twenty bans costs one pass over the sessions at the end.
    if (change.kind != Kind::kKick && change.kind != Kind::kMute) {
      enforce = true;
      continue;
    }
    const auto sessions = SessionsWith(change.fingerprint);
    if (sessions.empty()) continue;
    if (change.kind == Kind::kKick) {
      for (const auto& session : sessions) {
        // Moderation is not told of the kick, unlike in Kick: the change came from there, and only
        // the sessions on this front are left to close.
        server_.Dismiss(session, network::BuildServerReason(network::kReasonKicked, kKickText));
      }
      Logger::Info("Kick User: %s by the operator of another front", Who(sessions.front()->id()));
      continue;
    }
    // Stays 0 for a mute without an end, which MuteText words as lasting until the server
    // restarts.
    int minutes = 0;
    if (change.until != Moderation::Clock::time_point::max()) {
      const auto left = change.until - Moderation::Clock::now();
      // Rounds up to whole minutes: 90 seconds left plus 59 make 149, which divides to 2, while
      // exactly 60 give 1. The minimum of 1 keeps a mute that is just running out from becoming 0
      // and being announced as one without an end.
      minutes = std::max(1, static_cast<int>((left + std::chrono::seconds(59)) /
                                             std::chrono::minutes(1)));
    }
    const network::Command notice =
        ServerMessage(change.lifted ? std::string(kUnmuteText) : MuteText(minutes));
    for (const auto& session : sessions) session->Send(notice);
    Logger::Info("%s User: %s by the operator of another front",
                 change.lifted ? "Unmute" : "Mute", Who(sessions.front()->id()));
  }
  if (enforce) Enforce();
}

void AdminCommands::StartWatching() { Watch(); }

void AdminCommands::Watch() {
  // A single wait, armed again only after the work below is done, so two turns cannot overlap.
  watch_timer_.expires_after(std::chrono::seconds(2));
  watch_timer_.async_wait([this](const boost::system::error_code& error) {
    // Cancelling or destroying the timer ends the wait with an error. Returning before any member
    // is touched matters because this object may be gone by then, and it also ends the chain.
    if (error) return;
    // Refreshing comes first so that a change it picks up is enforced in the same turn, not two
    // seconds later.
    moderation_.Refresh();
    if (moderation_.TakeUnenforced()) Enforce();
    Watch();
  });
}
