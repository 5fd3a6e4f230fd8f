// Everything the server does with a received command: the server's half of
// the key exchange, logging users in and out, account queries and updates,
// and the relay of positions and JSON messages, which World sends on.
//
// Dispatch is one table of (command, required phase, body check, handler).
//
// A user id is trusted only once the session has proven that it holds the
// user's private key. In protocol versions 3 and 2 the proof is command 2: a
// signature over command 5's nonce and session (see key_exchange.h), checked
// against the user's key before command 3; a bad one closes the session.
// Command 5 is signed with the server's lasting key in every version.
// Version 1 (accepted only when configured) has no such signature: command 5
// sends the common key encrypted for the key,
// and the proof is the client's first encrypted command 17, which must decode
// under that common key to a well-formed body ending in the UDP port entry
// (the real client always ends it so). Until then the session
// carries the id that command 5 named, but the account is not touched (login,
// address and port are recorded at the proof), nothing is relayed under the
// id and its loss logs nobody out. Other commands of a logged-in client that
// arrive encrypted before the proof are held (within bounds) and handled
// right after it; anything else closes the session. After the switch to encryption only encrypted frames count.
// Relays (JSON, positions, account revisions) likewise reach only sessions
// that have proven their key.
//
// Runs on the server's event-loop thread only; the signing of command 5 alone
// runs on a small pool of its own.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "network/command.h"
#include "network/encrypter.h"
#include "network/server_signer.h"
#include "server/accounts/account_database.h"
#include "server/accounts/account_store.h"
#include "server/content/model_exchange.h"
#include "server/net/server.h"
#include "server/world/world.h"

class ServerCommandHandler {
 public:
  using ServerSession = network::Server::ServerSession;
  using ServerSessionPtr = network::Server::ServerSessionPtr;

  // JSON messages over `max_json_bytes` are dropped with a log line.
  ServerCommandHandler(network::Server& server, AccountStore& accounts, World& world,
                       ServerSigner& signer, size_t max_json_bytes = kDefaultMaxJsonBytes);
  static constexpr size_t kDefaultMaxJsonBytes = 16384;
  // 64 kbit/s of Opus and what a datagram adds to each 20 ms frame.
  static constexpr int kDefaultVoiceBytesPerSecond = 12000;
  // One signing thread per hardware thread, at least 2 and at most 8.
  static int SigningThreads();

  // `origin` is the session that delivered the command (see Server::Handler).
  // Never throws: a bad command is logged and dropped.
  void Handle(network::Command command, const ServerSessionPtr& origin);

  // Version-1 logins can be impersonated, and version-2 clients cannot tell
  // this server from an impostor; both off unless configured.
  void AcceptProtocolV1(bool accept) { accept_protocol_v1_ = accept; }
  void AcceptProtocolV2(bool accept) { accept_protocol_v2_ = accept; }

  // Voice frames a speaker may send, in bytes a second (datagram or command
  // 25 alike); beyond it they are dropped.
  void SetVoiceBudget(int bytes_per_second) { voice_bytes_per_second_ = bytes_per_second; }
  // A voice datagram that reached the UDP port (see voice.h). Never throws.
  void HandleDatagram(std::string_view datagram, const boost::asio::ip::udp::endpoint& from);
  network::Server::DatagramHandler AsDatagramHandler() {
    return [this](std::string_view datagram, const boost::asio::ip::udp::endpoint& from) {
      HandleDatagram(datagram, from);
    };
  }

  // Shared models (27-32 and field 166); without an exchange a client is
  // never told of them, as an older server would do.
  void SetModelExchange(ModelExchange* models) { models_ = models; }

  network::Server::Handler AsHandler() {
    return [this](network::Command command, const ServerSessionPtr& origin) {
      Handle(std::move(command), origin);
    };
  }

 private:
  struct Entry;
  static const Entry* Find(int header);
  static std::string ReceiveLine(const network::Command& command);
  static bool IsKeyProof(const network::Command& command);
  // The table's checks and the handler, for a command past the frame rules.
  void Dispatch(network::Command command, const ServerSessionPtr& origin);

  // What a session may have waiting between the switch and its proof.
  static constexpr size_t kMaxHeldCommands = 32;
  static constexpr size_t kMaxHeldBytes = 256 << 10;

  // Each returns false when it refused the command (no receive line then).
  bool OnConnectionLost(const network::Command& command, const ServerSessionPtr& session);
  bool OnKeyReceived(const network::Command& command, const ServerSessionPtr& session);
  bool OnPublicKey(const network::Command& command, const ServerSessionPtr& session);
  bool OnPlayerPosition(const network::Command& command, const ServerSessionPtr& session);
  bool OnFingerprint(const network::Command& command, const ServerSessionPtr& session);
  bool OnRequestAccountData(const network::Command& command, const ServerSessionPtr& session);
  bool OnAccountUpdate(const network::Command& command, const ServerSessionPtr& session);
  bool OnAccountField(const network::Command& command, const ServerSessionPtr& session);
  bool OnJSON(const network::Command& command, const ServerSessionPtr& session);
  bool OnPositionBatches(const network::Command& command, const ServerSessionPtr& session);
  bool OnVoiceMode(const network::Command& command, const ServerSessionPtr& session);
  bool OnVoice(const network::Command& command, const ServerSessionPtr& session);
  bool OnModelSharing(const network::Command& command, const ServerSessionPtr& session);
  bool OnModelPiece(const network::Command& command, const ServerSessionPtr& session);
  bool OnModelRequest(const network::Command& command, const ServerSessionPtr& session);
  void Speak(ServerSession& session, const std::string& plain);
  void TakeDatagram(std::string_view datagram, const boost::asio::ip::udp::endpoint& from);

  // Records the key the session claims; closes it when the key is banished.
  bool RefuseBanishedKey(const ServerSessionPtr& session, const std::string& fingerprint);
  // Command 5: the common key under the user's public key, signed on the
  // pool and sent from the event loop once the signature is made; from
  // version 2 on with the nonce, and the session's frame keys derived.
  void SendCommonKey(const ServerSessionPtr& session, int32_t id, const std::string& crypted_key,
                     const std::string& fingerprint);
  // Version 2: whether command 2's body signs the session's proof message
  // under the user's key.
  static bool ProofHolds(ServerSession& session, const std::string& body);
  // False when the session was closed instead.
  bool CompleteProof(const ServerSessionPtr& session);
  // Runs `job` on the signing pool now or once a turn is free.
  void Sign(std::function<void()> job);
  void SignatureDone();

  network::Server& server_;
  AccountStore& accounts_;
  World& world_;
  ServerSigner& signer_;
  size_t max_json_bytes_;
  bool accept_protocol_v1_ = false;
  bool accept_protocol_v2_ = false;
  int voice_bytes_per_second_ = kDefaultVoiceBytesPerSecond;
  ModelExchange* models_ = nullptr;
  // Signatures on the pool at once; more wait their turn (event loop thread
  // only), so a crowd arriving together is served in order within the
  // handshake deadline instead of closed, and the pool's queue stays short.
  static constexpr int kMaxPendingSignatures = 64;
  int signing_ = 0;
  std::deque<std::function<void()>> waiting_signatures_;
  // Last member: joined before anything its work uses goes away.
  boost::asio::thread_pool signing_pool_{static_cast<std::size_t>(SigningThreads())};
};
