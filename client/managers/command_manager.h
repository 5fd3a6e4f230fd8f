// Takes the received commands off the client session and turns each into a
// change of the client's state. Owns the session: replacing or destroying it
// closes the connection. When the session cannot connect or is lost, a new
// one is made after a back-off of 1, 2, 4 ... 30 seconds, unless the server
// kicked or banned the user; the roster is held for the new connection,
// which confirms or logs out each player.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/managers/manager_accessor.h"
#include "client/managers/model_sharing.h"
#include "client/managers/server_link.h"
#include "client/network/client.h"
#include "network/command.h"

namespace network {
class Client;
class KnownServers;
struct Received;
}

// What a new client session is made from.
struct ServerAddress {
  std::string public_key;   // DER
  std::string private_key;  // DER
  std::string host;
  std::uint16_t port = 0;
  std::uint16_t udp_port = 0;
  // Becomes the account's host once a session is encrypted, so an address
  // that never worked does not replace the last good one; empty: untouched.
  std::string remembered;
};

// The host and port of what the user typed ("host", "host:port", ...): a
// port typed there wins over `config_port`, and the text as typed is what
// the account keeps. Text that does not parse (an old account's host) is
// tried as a host name as it stands, and not kept.
ServerAddress ServerAddressFrom(const std::string& typed, std::uint16_t config_port);

class CommandManager : public ServerLink {
 public:
  using Clock = std::chrono::steady_clock;

  // Commands queued when a frame begins are handled in that frame, in
  // arrival order, until this much time is spent; the rest wait.
  static constexpr std::chrono::microseconds kDefaultBudget{4000};

  // From connecting to the encrypted session; a server that accepts but
  // never finishes the key exchange counts as a failed connection after it.
  static constexpr std::chrono::seconds kHandshakeTimeout{15};

  // A name fits the login's account entry up to 16 bytes, the server's
  // account field up to 32.
  static constexpr std::size_t kMaxLoginNameBytes = 16;
  static constexpr std::size_t kMaxNameBytes = 32;

  explicit CommandManager(const ManagerAccessorPtr& manager_accessor,
                          std::chrono::microseconds budget = kDefaultBudget);
  ~CommandManager();

  // Connects now and reconnects whenever the session fails.
  void Connect(const ServerAddress& address);
  // Takes ownership of a session made elsewhere; it is not replaced when it
  // fails.
  void SetClient(std::unique_ptr<network::Client> client);
  network::Client* client() const { return client_.get(); }
  // For the sessions made from now on.
  void set_handshake_timeout(Clock::duration timeout) { handshake_timeout_ = timeout; }
  void set_hold_after_reconnect(Clock::duration hold) { hold_after_reconnect_ = hold; }

  // Main thread, once per frame.
  void Update();
  // One received command, as the frame's drain hands it over. A body too
  // short for its fields is logged and the command dropped.
  void Handle(const network::Command& command);
  // The same with what the network thread has already read of it.
  void Handle(const network::Received& received);

  // Sends when the session has started encryption; false otherwise.
  bool Send(const network::Command& command) override;
  ModelSharing* model_sharing() override { return models_.get(); }
  // A world without a server (qln-script): Send hands every command here
  // and reports success, and `user_id` is the own user's. Empty: the
  // session as above.
  void set_outbox(std::function<void(const network::Command&)> outbox,
                  std::uint32_t user_id = 0) {
    outbox_ = std::move(outbox);
    outbox_user_id_ = user_id;
  }
  // Command 20 with the text; nothing for an empty text.
  void SendJSON(const std::string& json);

  // The session's user id, 0 without a session (the outbox's user id
  // with an outbox).
  std::uint32_t local_user_id() const override;
  // The session has finished its handshake (command 3 handled).
  bool connected() const { return connected_; }
  // One line for the screen while not connected, empty when connected:
  // "Not connected to HOST:PORT (connection refused), retrying in 4 s";
  // also why a server failed the key check, and for a while after a first
  // contact that it happened.
  std::wstring StatusLine() const;
  // A cause of this machine (no UDP socket, say): nothing is retried.
  bool given_up() const { return given_up_; }
  // The server kicked or banned this user: nothing is retried until
  // TryAgain, which connects at once.
  bool sent_away() const { return sent_away_; }
  void TryAgain();

  // After a lost connection the roster is held (PlayerManager::Hold) this
  // long for the next one, and after that one is up, this long for its
  // account data.
  static constexpr std::chrono::seconds kHoldAfterDrop{60};
  static constexpr std::chrono::seconds kHoldAfterReconnect{10};

  // 1, 2, 4, 8, 16, 30, 30 ... seconds for attempt 0, 1, 2 ...
  static std::chrono::seconds RetryDelay(int attempt);

  // A server that failed the key check is not tried again until its line in
  // known_servers.txt changes (the user deleted it to accept a new key);
  // the file is looked at this often.
  static constexpr std::chrono::seconds kKnownServersCheck{2};
  // How long the first contact with a server is said on the status line.
  static constexpr std::chrono::seconds kFirstContactNotice{10};
  // Why the server is not tried again, empty while it is.
  std::string key_refusal() const {
    return network::Fill(key_refusal_.format, key_refusal_.values);
  }

 private:
  struct Entry;
  static const Entry* Find(int header);
  void OnConnectionLost(const network::Received& received);
  void OnStartEncryption(const network::Received& received);
  void OnPlayerPosition(const network::Received& received);
  void OnOutOfReach(const network::Received& received);
  void OnAccountData(const network::Received& received);
  void OnAccountRevision(const network::Received& received);
  void OnJSON(const network::Received& received);

  // The session failed: drop it, clear the roster and wait before the next,
  // unless the cause is local. `fallback` is the cause when the session
  // knows none.
  void ScheduleRetry(const std::string& fallback);
  void Reconnect();
  bool ClientFailed() const;
  bool HandshakeOverdue(Clock::time_point now) const;
  // The session ended because the server failed the key check: no retry.
  bool TakeKeyRefusal();
  void WaitForTheUser(Clock::time_point now);

  ManagerAccessorPtr manager_accessor_;
  std::chrono::microseconds budget_;
  // Before the client: its network thread may call into it until it is gone.
  std::shared_ptr<ModelSharing> models_ = std::make_shared<ModelSharing>();
  std::unique_ptr<network::Client> client_;
  std::function<void(const network::Command&)> outbox_;
  std::uint32_t outbox_user_id_ = 0;
  bool reconnecting_ = false;  // Connect was used: failures are retried
  ServerAddress address_;
  bool connected_ = false;
  int attempt_ = 0;
  bool waiting_ = false;
  bool given_up_ = false;
  bool sent_away_ = false;
  bool had_connection_ = false;  // a session of this manager was encrypted once
  std::string cause_;  // of the last failure
  Clock::time_point retry_at_;
  Clock::duration handshake_timeout_ = kHandshakeTimeout;
  Clock::duration hold_after_reconnect_ = kHoldAfterReconnect;
  Clock::time_point handshake_deadline_;
  std::shared_ptr<network::KnownServers> known_servers_;
  network::ShownText key_refusal_;
  std::string refused_server_;  // as known_servers.txt names it
  std::string refused_line_;    // its fingerprint there at the refusal
  Clock::time_point next_key_check_;
  network::ShownText key_notice_;  // the first contact, said for a while
  Clock::time_point key_notice_until_;
};
