/*
 * Drives the client's connection to a server from the frame loop and hands received commands to
 * the roster and the cards. Update first settles whether a key refusal, a wait or a failed session
 * stands in the way, then drains the session's queue through a table from header to handler.
 * Connect starts the retrying mode: failures lead to ScheduleRetry, which drops the session and
 * sets the time for Reconnect. Commands can be sent only after OnStartEncryption has set the
 * connected flag, unless an outbox takes them. Handlers may destroy the session while the queue is
 * being drained, so code that follows them has to test it again.
 */
#include "client/managers/command_manager.h"

#include <algorithm>
#include <stdexcept>

#include <boost/format.hpp>

#include "client/base/language.h"
#include "client/managers/account_manager.h"
#include "client/managers/card_events.h"
#include "client/managers/motion_message.h"
#include "client/managers/player_manager.h"
#include "client/network/client.h"
#include "client/network/known_servers.h"
#include "network/header.h"
#include "network/host_port.h"
#include "network/logger.h"
#include "network/text.h"

// The known servers object is made once and shared with the sessions that Reconnect makes, so the
// refusal check here asks the same object as the session does.
CommandManager::CommandManager(const ManagerAccessorPtr& manager_accessor,
                               std::chrono::microseconds budget)
    : manager_accessor_(manager_accessor),
      budget_(budget),
      known_servers_(std::make_shared<network::KnownServers>(network::Client::kKnownServersFile)) {}

CommandManager::~CommandManager() = default;

std::chrono::seconds CommandManager::RetryDelay(int attempt) {
  constexpr int kMaxSeconds = 30;
  // Returning early keeps the shift below small: attempt 3 gives 1 << 3 = 8 seconds, attempt 4
  // gives 16, and from 5 on it is 30. A negative attempt counts as 0 and gives 1 second.
  if (attempt >= 5) return std::chrono::seconds(kMaxSeconds);
  return std::chrono::seconds(std::min(kMaxSeconds, 1 << std::max(0, attempt)));
}

void CommandManager::Connect(const ServerAddress& address) {
  address_ = address;
  reconnecting_ = true;
  given_up_ = false;
  key_refusal_ = {};  // the user asked for a server again
  // The back-off starts over, so a first failure at the new address waits 1 second whatever
  // happened at the old one.
  attempt_ = 0;
  Reconnect();
}

void CommandManager::SetClient(std::unique_ptr<network::Client> client) {
  client_ = std::move(client);
  // Both ways into ScheduleRetry test this flag, so a session handed in here is not replaced from
  // address_ when it fails.
  reconnecting_ = false;
  connected_ = false;
  waiting_ = false;
}

void CommandManager::Reconnect() {
  waiting_ = false;
  connected_ = false;
  // The old session goes first: it holds the UDP port the new one binds.
  client_.reset();
  client_ = std::make_unique<network::Client>(address_.public_key, address_.private_key,
                                              address_.host, address_.port, address_.udp_port,
                                              std::string(), known_servers_);
  // Counted from the making of the session, so the time spent on connecting is part of the limit.
  handshake_deadline_ = Clock::now() + handshake_timeout_;
}

// A missing client or session counts as failed too, so the caller need not tell these cases apart.
bool CommandManager::ClientFailed() const {
  if (!client_) return true;
  const auto session = client_->GetSession();
  return !session || session->connect_failed();
}

bool CommandManager::HandshakeOverdue(Clock::time_point now) const {
  if (connected_ || now < handshake_deadline_ || !client_) return false;
  // Encrypted already: the commands that say so are only waiting in the queue.
  const auto session = client_->GetSession();
  // connected_ changes only when the main thread handles the command, which may be later than the
  // session's own switch to encryption. Going by connected_ alone would drop a good session after
  // a slow frame.
  return session && !session->IsEncrypted();
}

void CommandManager::ScheduleRetry(const std::string& fallback) {
  if (connected_) attempt_ = 0;
  // The delay is taken before the count goes up: after a drop from a working session the waits are
  // 1, 2, 4 seconds and so on.
  const auto delay = RetryDelay(attempt_);
  ++attempt_;
  // The cause and the two flags below come from the client, so they must be read before it is
  // reset.
  cause_ = client_ ? client_->FailureCause() : "";
  if (cause_.empty()) cause_ = fallback;
  given_up_ = client_ && client_->failed_locally();
  sent_away_ = client_ && client_->sent_away();
  client_.reset();
  const bool was_connected = connected_;
  connected_ = false;
  // With neither a local cause nor a dismissal by the server, Update calls Reconnect once
  // retry_at_ is reached. Otherwise no client is left and no retry is due.
  waiting_ = !given_up_ && !sent_away_;
  retry_at_ = Clock::now() + delay;
  const std::string where = network::FormatHostPort(address_.host, address_.port);
  if (given_up_) {
    Logger::Error("Not connected to %s (%s), not retrying", where, cause_);
  } else if (sent_away_) {
    Logger::Info("Not connecting to %s again until the user asks to", where);
  } else {
    Logger::Info("Not connected to %s (%s), retrying in %d s", where, cause_, delay.count());
  }
  const auto player_manager = manager_accessor_->player_manager();
  if (!player_manager) return;
  // Only the drop of a working session starts the hold. Retries that fail afterwards leave it
  // alone, so the 60 seconds run from the drop and are not extended by each attempt.
  if (waiting_ && was_connected) {
    player_manager->Hold(Clock::now() + kHoldAfterDrop);
  } else if (!waiting_) {
    player_manager->Clear();
  }
}

void CommandManager::TryAgain() {
  if (!sent_away_) return;
  sent_away_ = false;
  attempt_ = 0;
  Reconnect();
}

// Returns false and changes nothing when the session ended for another reason, which leaves the
// failure to ScheduleRetry. Otherwise the refusal text, server name and remembered line are copied
// before the client goes, as WaitForTheUser needs them later.
bool CommandManager::TakeKeyRefusal() {
  if (!client_ || client_->server_key_refusal().empty()) return false;
  key_refusal_ = client_->server_key_refusal_text();
  refused_server_ = client_->server_name();
  refused_line_ = known_servers_->Remembered(refused_server_);
  next_key_check_ = Clock::now() + kKnownServersCheck;
  client_.reset();
  connected_ = false;
  waiting_ = false;
  Logger::Info("Not connecting to %s again until its line in %s changes", refused_server_,
               known_servers_->path());
  if (const auto player_manager = manager_accessor_->player_manager()) player_manager->Clear();
  return true;
}

void CommandManager::WaitForTheUser(Clock::time_point now) {
  if (now < next_key_check_) return;
  next_key_check_ = now + kKnownServersCheck;
  // Compared with the line as it was at the refusal, so a deleted line and a replaced one both
  // count as a change.
  if (known_servers_->Remembered(refused_server_) == refused_line_) return;
  Logger::Info("The line of %s in %s has changed, connecting again", refused_server_,
               known_servers_->path());
  key_refusal_ = {};
  attempt_ = 0;
  Reconnect();
}

void CommandManager::Update() {
  const auto start = Clock::now();
  if (!key_refusal_.empty()) {
    WaitForTheUser(start);
    // WaitForTheUser may just have cleared the refusal and reconnected; then this same frame goes
    // on with the new session.
    if (!key_refusal_.empty()) return;
  }
  if (sent_away_) return;
  if (waiting_) {
    if (start < retry_at_) return;
    Reconnect();
  }
  // Also the resting state after giving up, when the client is gone and waiting_ is false.
  if (!client_) return;
  if (reconnecting_ && HandshakeOverdue(start)) {
    Logger::Info("Handshake with %s:%d did not finish in time", address_.host, address_.port);
    ScheduleRetry("timed out");
    return;
  }
  // This covers failures before the handshake. Once connected_ is set, a loss is noticed through
  // the ConnectionLost command in the queue.
  if (reconnecting_ && !connected_ && ClientFailed()) {
    // Whatever arrived before the failure is still handled below.
    if (client_->CommandQueueEmpty()) {
      ScheduleRetry("no connection");
      return;
    }
  }
  // At least one command per frame, then as many as the budget allows.
  const auto deadline = start + budget_;
  do {
    // Tested on every round, because the command just handled may have been a lost connection that
    // reset client_.
    if (!client_ || client_->CommandQueueEmpty()) break;
    Handle(client_->Pop());
  } while (Clock::now() < deadline);
}

// One entry per command the client acts on; every other header is ignored.
struct CommandManager::Entry {
  int header;
  void (CommandManager::*handle)(const network::Received&);
};

// Returns null for a header without an entry. The table is static, so the returned pointer stays
// valid after the call.
const CommandManager::Entry* CommandManager::Find(int header) {
  using C = CommandManager;
  static const Entry kTable[] = {
      {network::ConnectionLost, &C::OnConnectionLost},
      {network::ServerStartEncryption, &C::OnStartEncryption},
      {network::ServerPlayerPosition, &C::OnPlayerPosition},
      {network::ServerOutOfReach, &C::OnOutOfReach},
      {network::ServerAccountData, &C::OnAccountData},
      {network::ServerAccountRevision, &C::OnAccountRevision},
      {network::ServerJSON, &C::OnJSON},
  };
  for (const Entry& entry : kTable) {
    if (entry.header == header) return &entry;
  }
  return nullptr;
}

void CommandManager::Handle(const network::Command& command) { Handle(network::Receive(command)); }

void CommandManager::Handle(const network::Received& received) {
  const Entry* entry = Find(received.command.header);
  if (!entry) return;
  // Only a malformed body is caught here; other exceptions pass on to the caller of Update or
  // Handle.
  try {
    (this->*entry->handle)(received);
  } catch (const network::MalformedBody& e) {
    // One bad command from the server costs that command only.
    Logger::Error("Malformed command %d: %s", received.command.header, e.what());
  }
}

void CommandManager::OnConnectionLost(const network::Received&) {
  // The refusal is tested first, since ScheduleRetry would drop the client that knows of it and
  // plan another attempt.
  if (reconnecting_ && TakeKeyRefusal()) return;
  if (reconnecting_) {
    ScheduleRetry("connection lost");
  } else {
    connected_ = false;
  }
}

void CommandManager::OnStartEncryption(const network::Received&) {
  // Set before anything else, because Send refuses commands while it is false and the account
  // update below would be lost.
  connected_ = true;
  attempt_ = 0;
  const std::string where = network::FormatHostPort(address_.host, address_.port);
  if (const auto player_manager = manager_accessor_->player_manager()) {
    player_manager->Hold(Clock::now() + hold_after_reconnect_);
  }
  // Said once, in place of everyone logging out and in again.
  if (had_connection_) {
    Logger::Info("Connected again to %s", where);
    key_notice_ = {N_("Connected again to %s"), {where}};
    key_notice_until_ = Clock::now() + kFirstContactNotice;
  }
  // Set after the test above, so the first session of this manager is not announced as a
  // reconnection.
  had_connection_ = true;
  const auto account_manager = manager_accessor_->account_manager();
  if (account_manager && !address_.remembered.empty()) {
    account_manager->SetHost(address_.remembered);
  }
  // Placed after the reconnection notice so that it replaces it: the status line has room for one,
  // and news about the server's key matters more.
  if (client_ && !client_->server_key_notice().empty()) {
    key_notice_ = client_->server_key_notice_text();
    key_notice_until_ = Clock::now() + kFirstContactNotice;
  }
  if (!account_manager) return;
  const std::string entries = account_manager->Serialize();
  if (!entries.empty()) Send(network::BuildClientAccountUpdate(entries));
  // client_ may be null here, as Handle can be called without a session while an outbox takes the
  // commands.
  if (client_) models_->Attach(*client_, account_manager->GetModelName());
  // A name too long for the login's entry goes as /name sends it.
  const std::string name = account_manager->GetName();
  // A name of 20 bytes is sent here on its own; one of 16 already went with the login entry, and
  // one of 40 is not sent.
  if (name.size() > kMaxLoginNameBytes && name.size() <= kMaxNameBytes) {
    Send(network::BuildClientAccountField(network::FieldName, name));
  }
}

void CommandManager::OnPlayerPosition(const network::Received& received) {
  // Read once on arrival; a body that did not read is read here for its error.
  const network::PositionUpdate update =
      received.position ? *received.position : *network::ReadPositionUpdate(received.command);
  // The server's echo of our own position would pull the local player back.
  if (client_ && client_->IsOwnPosition(update)) return;
  PlayerPosition position;
  position.x = update.x;
  position.y = update.y;
  position.z = update.z;
  position.theta = update.theta;
  if (const auto player_manager = manager_accessor_->player_manager()) {
    player_manager->UpdatePosition(update.id, position, update.vy);
  }
}

void CommandManager::OnOutOfReach(const network::Received& received) {
  std::uint32_t id = 0;
  network::ParseServerOutOfReach(received.command.body, id);
  if (const auto player_manager = manager_accessor_->player_manager()) {
    player_manager->HideCharacter(id);
  }
}

void CommandManager::OnAccountData(const network::Received& received) {
  Logger::Info("Receive account database update data");
  if (const auto player_manager = manager_accessor_->player_manager()) {
    player_manager->ApplyUpdate(received.command.body);
  }
}

void CommandManager::OnAccountRevision(const network::Received& received) {
  std::uint32_t id = 0, revision = 0;
  network::ParseServerAccountRevision(received.command.body, id, revision);
  const auto player_manager = manager_accessor_->player_manager();
  const std::uint32_t known = player_manager ? player_manager->GetRevision(id) : 0;
  Logger::Info("Receive account database update notify　%d %d [%d]", id, revision, known);
  // With revision 3 known and 5 announced, data is requested from 3 on; with 5 known nothing is
  // sent. Without a player manager known is 0, so any higher revision is requested.
  if (known < revision) Send(network::BuildClientRequestAccountData(id, known));
}

void CommandManager::OnJSON(const network::Received& received) {
  std::string info_json, json;
  network::ParseServerJSON(received.command.body, info_json, json);
  Logger::Info("Receive JSON: %s %s", LogText(info_json), LogText(json));
  if (const auto motion = ReadMotionMessage(info_json, json)) {
    if (const auto player_manager = manager_accessor_->player_manager()) {
      player_manager->ShowMotion(motion->id, motion->name);
    }
  }
  // The cards get the message even when it was a motion and has been shown already.
  if (const auto card_events = manager_accessor_->card_events()) {
    card_events->OnReceiveJSON(info_json, json);
  }
}

// True means the command was handed to the outbox or the session, not that the server received it.
bool CommandManager::Send(const network::Command& command) {
  if (outbox_) {
    outbox_(command);
    return true;
  }
  if (!client_ || !connected_) return false;
  const auto session = client_->GetSession();
  if (!session) return false;
  session->Send(command);
  return true;
}

void CommandManager::SendJSON(const std::string& json) {
  if (json.empty()) return;
  Send(network::BuildClientJSON(json));
}

std::uint32_t CommandManager::local_user_id() const {
  if (outbox_) return outbox_user_id_;
  if (!client_) return 0;
  const auto session = client_->GetSession();
  return session ? static_cast<std::uint32_t>(session->id()) : 0;
}

std::wstring CommandManager::StatusLine() const {
  // Each text in the user's language, its values (names, keys, paths) as they are.
  const auto shown = [](const network::ShownText& text) {
    return Utf8ToWide(network::Fill(TrUtf8(text.format.c_str()), text.values));
  };
  // The order of these tests decides which text wins. The refusal must come before the test of
  // reconnecting_ and the causes, since it leaves no client and no retry time to report.
  if (connected_ && Clock::now() < key_notice_until_) return shown(key_notice_);
  if (!key_refusal_.empty()) return shown(key_refusal_);
  if (connected_ || !reconnecting_) return L"";
  const std::wstring where = Utf8ToWide(network::FormatHostPort(address_.host, address_.port));
  // The fixed causes have translations; a server's own words stay as sent.
  const std::wstring cause = Utf8ToWide(TrUtf8(cause_.c_str()));
  if (sent_away_) return Tr("Not connected to %s", where) + L": " + cause;
  const std::wstring not_connected = Tr("Not connected to %s", where) + L" (" + cause + L")";
  if (given_up_) return not_connected;
  if (!waiting_) return Tr("Connecting to %s ...", where);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(retry_at_ - Clock::now());
  // Rounded up and at least 1: with 3200 ms left, (3200 + 999) / 1000 gives 4, and a retry already
  // due still shows 1.
  const long long seconds = std::max<long long>(1, (left.count() + 999) / 1000);
  return not_connected + Tr(", retrying in %s s", std::to_wstring(seconds));
}

// The keys and the UDP port stay unset for the caller to fill in. With config_port 3000,
// "host:5000" gives port 5000 and "host" gives 3000.
ServerAddress ServerAddressFrom(const std::string& typed, std::uint16_t config_port) {
  ServerAddress address;
  try {
    const network::HostPort parsed = network::ParseHostPort(typed);
    address.host = parsed.host;
    address.port = parsed.port.value_or(config_port);
    // Formatted from the parsed port, not the one chosen above, so a port taken from the
    // configuration does not end up in the account.
    address.remembered = network::FormatHostPort(parsed.host, parsed.port);
  } catch (const std::invalid_argument&) {
    // remembered stays empty on this path, which makes OnStartEncryption leave the account's host
    // as it is.
    address.host = typed;
    address.port = config_port;
  }
  return address;
}
