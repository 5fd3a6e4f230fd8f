// Shared models between a world's users and its store: the server asks the
// wearer of a model the store lacks for its bundle piece by piece (30, 31),
// checks its size and hash, keeps it, and serves it to whoever asks (32, 33),
// or says why not (34). Those who ask while the upload runs are served when
// it is whole.
//
// Bulk never crowds out chat and positions: its pieces are charged to a
// budget of their own (SessionContent), never to the read budget, and a
// piece is sent only while the session's output holds less than
// kMaxBacklogBytes, so what a user says waits behind at most that much.
//
// Event-loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "network/header.h"
#include "server/content/model_store.h"
#include "server/net/server.h"

struct ModelLimits {
  std::uint64_t max_model_bytes = 64ull << 20;
  int max_uploads_per_hour = 10;   // per user
  int bytes_per_second = 8 << 20;  // per session, both ways
};

class ModelExchange {
 public:
  using ServerSession = network::Server::ServerSession;
  using ServerSessionPtr = network::Server::ServerSessionPtr;

  // Output a session may hold before its next piece goes.
  static constexpr std::size_t kMaxBacklogBytes = 2 * network::kModelPieceBytes;
  // Requests a session may have waiting; more are refused.
  static constexpr std::size_t kMaxRequests = 16;

  ModelExchange(network::Server& server, ModelStore& store, ModelLimits limits);

  // Command 27.
  void Sharing(ServerSession& session, std::uint8_t version);
  // The session's user now wears `hash` (field 166).
  void Worn(const ServerSessionPtr& session, const std::string& hash);
  // Commands 29 and 30.
  void Piece(const ServerSessionPtr& session, network::ModelPiece piece);
  void Request(const ServerSessionPtr& session, const std::string& hash, std::uint32_t offset);
  // The session has gone: its upload ends, and those waiting for it hear so.
  void Left(const ServerSession& session);
  // The operator's removal: refused to everyone from now on, and every
  // sharing session is told. False when it was removed already.
  bool Remove(const std::string& hash);

  const ModelLimits& limits() const { return limits_; }
  ModelStore& store() { return store_; }

 private:
  struct Upload {
    std::weak_ptr<ServerSession> from;
    std::uint32_t total = 0;
    std::string bytes;
    std::vector<std::weak_ptr<ServerSession>> waiting;
  };
  void Refuse(ServerSession& session, const std::string& hash, network::ModelRefusal why);
  // Ends the upload of `hash`, telling those waiting `why`.
  void Abandon(std::string hash, network::ModelRefusal why);
  // Sends the session's waiting pieces while budget and backlog allow.
  void Pump(const ServerSessionPtr& session);
  void Later(const ServerSessionPtr& session, double seconds);
  bool MayUpload(const std::string& fingerprint);

  network::Server& server_;
  ModelStore& store_;
  ModelLimits limits_;
  std::map<std::string, Upload> uploads_;  // by hash
  // Upload starts per user key in the last hour.
  std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> started_;
};
