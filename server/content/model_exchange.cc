/*
 * Moves model bundles between sessions and a ModelStore, one piece at a time in both directions.
 * On the way in, Worn opens an entry in uploads_ and asks for offset 0; Piece appends what arrives
 * and asks for the next offset until the bytes are whole and Put takes them. On the way out,
 * Request queues a piece on the session and Pump empties that queue, with Later's timer to resume
 * it after a pause. An upload that fails ends in Abandon, which keeps three things in step: the
 * entry, what its sender is expected to send, and the requests of those waiting.
 */
#include "server/content/model_exchange.h"

#include <algorithm>
#include <utility>

#include "network/logger.h"
#include "network/text.h"

namespace {

const char* RefusalText(network::ModelRefusal why) {
  switch (why) {
    case network::kModelRemoved: return "This model was removed by the world's operator.";
    case network::kModelTooLarge: return "This model is larger than this world takes.";
    case network::kModelMismatch: return "This model did not arrive as it was named.";
    case network::kModelUploadLimit:
      return "You have offered as many models as this world takes in an hour.";
    case network::kModelBadPiece: return "This model arrived out of order.";
    // Leaves the switch for the text below, as a value outside the enum would.
    case network::kModelUnknown: break;
  }
  return "Nobody offers this model now.";
}

}  // namespace

ModelExchange::ModelExchange(network::Server& server, ModelStore& store, ModelLimits limits)
    : server_(server), store_(store), limits_(limits) {}

void ModelExchange::Sharing(ServerSession& session, std::uint8_t version) {
  // The lower version holds. Version 0 means no sharing: Refuse, Worn and Request do nothing for
  // such a session.
  session.content().set_version(std::min(version, network::kModelSharingVersion));
}

void ModelExchange::Refuse(ServerSession& session, const std::string& hash,
                           network::ModelRefusal why) {
  if (session.content().version() == 0) return;
  session.Send(network::BuildServerModelRefused(hash, why, RefusalText(why)));
}

// Records a start as well as checking for room, so call it only when an upload follows. The hour
// slides: with a limit of 10 and starts at minutes 0 to 9, an eleventh is refused at minute 59 and
// allowed at minute 60, when the first drops out. A refused try is not recorded.
bool ModelExchange::MayUpload(const std::string& fingerprint) {
  const auto now = std::chrono::steady_clock::now();
  auto& times = started_[fingerprint];
  while (!times.empty() && now - times.front() >= std::chrono::hours(1)) times.pop_front();
  if (static_cast<int>(times.size()) >= limits_.max_uploads_per_hour) return false;
  times.push_back(now);
  return true;
}

void ModelExchange::Worn(const ServerSessionPtr& session, const std::string& hash) {
  if (session->content().version() == 0 || hash.size() != network::kModelHashBytes) return;
  // Has to come before the size test: the store lacks a removed model too, so it would be asked
  // for again.
  if (store_.Refused(hash)) return Refuse(*session, hash, network::kModelRemoved);
  if (store_.Size(hash) || uploads_.count(hash)) return;
  // Tested after the store and the running uploads, so wearing a model that is already here or on
  // its way costs no start. The count goes by key, so a new connection does not reset it.
  if (!MayUpload(session->handshake().fingerprint())) {
    Logger::Info("Refused model %s of user %d: over max_model_uploads_per_hour", HexEncode(hash),
                 session->id());
    return Refuse(*session, hash, network::kModelUploadLimit);
  }
  // A session uploads one model at a time: a new one ends the old.
  for (auto it = uploads_.begin(); it != uploads_.end(); ++it) {
    if (it->second.from.lock() == session) {
      // Erases the entry `it` points at, hence the break. It also stops this session expecting a
      // piece, so it has to run before the Expect below.
      Abandon(it->first, network::kModelUnknown);
      break;
    }
  }
  uploads_[hash].from = session;
  session->content().Expect(hash, 0);
  session->Send(network::BuildServerModelWant(hash, 0));
}

void ModelExchange::Piece(const ServerSessionPtr& session, network::ModelPiece piece) {
  const auto found = uploads_.find(piece.hash);
  // The offset must be the one last asked for, which is why the bytes can simply be appended
  // further down.
  if (found == uploads_.end() || found->second.from.lock() != session ||
      !session->content().Expects(piece.hash, piece.offset)) {
    return;  // unasked: it was charged to the read budget
  }
  Upload& upload = found->second;
  const std::string hash = piece.hash;
  // The total is the sender's own claim, so a model that admits to being too large ends at its
  // first piece. Refuse tells the sender and Abandon those waiting; after Abandon `upload` refers
  // to nothing.
  if (piece.total > limits_.max_model_bytes) {
    Logger::Info("Refused model %s of user %d: %d bytes, over max_model_bytes", HexEncode(hash),
                 session->id(), piece.total);
    session->content().StopExpecting();
    Refuse(*session, hash, network::kModelTooLarge);
    return Abandon(hash, network::kModelTooLarge);
  }
  // The first piece fixes the total, and later ones have to repeat it.
  if (piece.offset == 0) upload.total = piece.total;
  // Summed in 64 bits, as offset plus size could wrap in 32.
  const std::uint64_t end = static_cast<std::uint64_t>(piece.offset) + piece.bytes.size();
  const bool last = end == upload.total;
  // Only the last piece may be short. With pieces of P bytes and a total of 2P + 10, the offsets
  // are 0, P and 2P, and the third piece must hold exactly 10 bytes: 9 would be neither last nor
  // full, 11 would pass the total.
  if (piece.total != upload.total || end > upload.total ||
      (!last && piece.bytes.size() != network::kModelPieceBytes)) {
    session->content().StopExpecting();
    Refuse(*session, hash, network::kModelBadPiece);
    return Abandon(hash, network::kModelBadPiece);
  }
  upload.bytes += piece.bytes;
  // Pump charges the same budget, so the last piece counts as well, though nothing here waits for
  // it.
  const double wait = session->content().Charge(piece.bytes.size(), limits_.bytes_per_second);
  if (!last) {
    session->content().Expect(hash, static_cast<std::uint32_t>(end));
    auto want = network::BuildServerModelWant(hash, static_cast<std::uint32_t>(end));
    if (wait <= 0) {
      session->Send(want);
    } else {
      // Paced: the next piece is asked for once the budget has it.
      auto timer = std::make_shared<boost::asio::steady_timer>(
          server_.io_context(), std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(wait)));
      // The handler owns the timer, which would otherwise be destroyed and cancelled at the end of
      // this block. It holds the session weakly, so a pending wait does not keep it alive.
      timer->async_wait([timer, weak = std::weak_ptr<ServerSession>(session), want](
                            const boost::system::error_code& error) {
        auto alive = weak.lock();
        if (!error && alive && !alive->closed()) alive->Send(want);
      });
    }
    return;
  }
  session->content().StopExpecting();
  // Put also fails when the disk does, so those waiting hear kModelUnknown rather than that the
  // model was wrong.
  if (!store_.Put(hash, upload.bytes)) {
    Logger::Info("Refused model %s of user %d: it does not hash to its name or cannot be kept",
                 HexEncode(hash), session->id());
    Refuse(*session, hash, network::kModelMismatch);
    return Abandon(hash, network::kModelUnknown);
  }
  // Taken out first, since the erase destroys what `upload` refers to.
  std::vector<std::weak_ptr<ServerSession>> waiting = std::move(upload.waiting);
  const std::uint32_t total = upload.total;
  uploads_.erase(found);
  Logger::Info("Shared model %s of user %d: %d bytes", HexEncode(hash), session->id(), total);
  for (auto& weak : waiting) {
    if (auto other = weak.lock()) Pump(other);
  }
}

void ModelExchange::Request(const ServerSessionPtr& session, const std::string& hash,
                            std::uint32_t offset) {
  if (session->content().version() == 0) return;
  if (store_.Refused(hash)) return Refuse(*session, hash, network::kModelRemoved);
  auto& requests = session->content().requests();
  if (requests.size() >= kMaxRequests) return;
  // Queued before the lookup, so a Pump at the end of the upload finds it; when nobody offers the
  // model, pop_back takes this same request off again.
  requests.push_back({hash, offset});
  if (!store_.Size(hash)) {
    const auto upload = uploads_.find(hash);
    if (upload == uploads_.end()) {
      requests.pop_back();
      return Refuse(*session, hash, network::kModelUnknown);
    }
    // Served when the upload is whole.
    auto& waiting = upload->second.waiting;
    // A session is listed once however many offsets it asked for, because one Pump works through
    // its whole queue.
    const bool known = std::any_of(waiting.begin(), waiting.end(),
                                   [&](const auto& weak) { return weak.lock() == session; });
    if (!known) waiting.push_back(session);
    return;
  }
  Pump(session);
}

void ModelExchange::Pump(const ServerSessionPtr& session) {
  auto& content = session->content();
  if (content.timer()) return;  // a pass is already on its way
  auto& requests = content.requests();
  // Served strictly in order: a request for a model still uploading holds back those behind it.
  while (!requests.empty()) {
    const auto request = requests.front();
    // Looked up afresh for each request, as the model may have been evicted or removed between
    // passes.
    const auto size = store_.Size(request.hash);
    if (!size) {
      // Still uploading: it comes back here when whole.
      if (uploads_.count(request.hash)) return;
      requests.pop_front();
      Refuse(*session, request.hash,
             store_.Refused(request.hash) ? network::kModelRemoved : network::kModelUnknown);
      continue;
    }
    // Checked before the request is taken off, so it is still first when the pass resumes 5 ms
    // later.
    if (session->queued_bytes() > kMaxBacklogBytes) return Later(session, 0.005);
    requests.pop_front();
    auto bytes = store_.Read(request.hash, request.offset, network::kModelPieceBytes);
    if (!bytes) {
      Refuse(*session, request.hash, network::kModelUnknown);
      continue;
    }
    // The piece goes out even when it overdraws the budget, and the wait falls on the next one.
    // The timer is set even if the queue is now empty, so a request that arrives meanwhile has to
    // wait as well.
    const double wait = content.Charge(bytes->size(), limits_.bytes_per_second);
    session->Send(network::BuildServerModelPiece(
        {request.hash, *size, request.offset, std::move(*bytes)}));
    if (wait > 0) return Later(session, wait);
  }
}

void ModelExchange::Later(const ServerSessionPtr& session, double seconds) {
  auto& timer = session->content().timer();
  timer = std::make_unique<boost::asio::steady_timer>(
      server_.io_context(), std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(seconds)));
  // `this` is captured bare, so the exchange must exist for as long as the loop runs handlers.
  timer->async_wait([this, weak = std::weak_ptr<ServerSession>(session)](
                        const boost::system::error_code& error) {
    auto alive = weak.lock();
    if (error || !alive || alive->closed()) return;
    // A timer that is set tells Pump a pass is pending; left in place, it would make the call
    // below return at once.
    alive->content().timer().reset();
    Pump(alive);
  });
}

// By value: callers pass the key of the entry it erases.
void ModelExchange::Abandon(std::string hash, network::ModelRefusal why) {
  const auto found = uploads_.find(hash);
  if (found == uploads_.end()) return;
  auto waiting = std::move(found->second.waiting);
  if (auto from = found->second.from.lock()) from->content().StopExpecting();
  uploads_.erase(found);
  for (auto& weak : waiting) {
    auto other = weak.lock();
    if (!other) continue;
    auto& requests = other->content().requests();
    // Drops every offset queued for this model, then answers them all with one refusal.
    requests.erase(std::remove_if(requests.begin(), requests.end(),
                                  [&](const auto& request) { return request.hash == hash; }),
                   requests.end());
    Refuse(*other, hash, why);
  }
}

// Looks only for the sender. A waiting session that has gone needs no work here, as its weak
// pointer no longer locks. Abandon invalidates `it`, so the loop ends there.
void ModelExchange::Left(const ServerSession& session) {
  for (auto it = uploads_.begin(); it != uploads_.end(); ++it) {
    auto from = it->second.from.lock();
    if (!from || from.get() == &session) {
      Abandon(it->first, network::kModelUnknown);
      return;
    }
  }
}

bool ModelExchange::Remove(const std::string& hash) {
  Abandon(hash, network::kModelRemoved);
  if (!store_.Remove(hash)) return false;
  // Abandon reaches only those waiting for a running upload. Requests for a stored model sit in
  // the sessions' own queues, so these are searched too.
  for (const auto& session : server_.Sessions()) {
    if (!session->proven()) continue;
    auto& requests = session->content().requests();
    requests.erase(std::remove_if(requests.begin(), requests.end(),
                                  [&](const auto& request) { return request.hash == hash; }),
                   requests.end());
    Refuse(*session, hash, network::kModelRemoved);
  }
  return true;
}
