/*
 * Takes the commands of client sessions through the key exchange and on to the world, the accounts
 * and the model exchange. Handle applies the rules on encryption and proof, then Dispatch looks
 * the number up in a table, checks the session's phase and the body's form and calls the handler.
 * A session moves from fingerprint or public key to SendCommonKey, whose signature is made on a
 * thread pool, and CompleteProof logs it in once the client has shown that it holds its key.
 * Session state and the signing queue are touched on the event loop only. Voice datagrams enter
 * beside this path, through HandleDatagram.
 */
#include "server/protocol/server_command_handler.h"

#include <algorithm>
#include <boost/format.hpp>
#include <thread>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "network/header.h"
#include "network/key_exchange.h"
#include "network/logger.h"
#include "network/text.h"

namespace {

using Phase = network::Server::ServerSession::Phase;

// A real client's key is 3072 bits (about 420 bytes of DER); the cap keeps a
// giant modulus or exponent from tying up the event loop.
constexpr size_t kMaxPublicKeyBytes = 1024;

// For commands whose handler judges the body itself: OnKeyReceived checks the proof and OnJSON the
// size.
bool AnyBody(const std::string&) { return true; }
bool ConnectionLostBody(const std::string& body) { return body.empty() || body.size() == 4; }
bool PublicKeyBody(const std::string& body) {
  return !body.empty() && body.size() <= kMaxPublicKeyBytes;
}
bool PositionBody(const std::string& body) { return body.size() == 8; }
bool RequestAccountDataBody(const std::string& body) { return body.size() == 8; }
bool AccountUpdateBody(const std::string& body) {
  return AccountDatabase::IsWellFormedAccountUpdate(body);
}
bool FingerprintBody(const std::string& body) {
  std::string fingerprint;
  uint32_t version = 0;
  uint16_t port = 0;
  try {
    // The parser must use up the whole body, so bytes left over behind the port make it malformed.
    return network::ParseClientFingerprint(body, fingerprint, version, port) == body.size();
  } catch (const network::MalformedBody&) {
    return false;
  }
}
bool VoiceModeBody(const std::string& body) {
  // Without the cast a byte of 0x80 or more would be negative where char is signed, and would pass
  // as a small mode.
  return body.size() == 1 && static_cast<uint8_t>(body[0]) <= network::kVoiceTcp;
}
// The newest version of command 28 the client reads; it gets ours, 1.
bool PositionBatchesBody(const std::string& body) {
  return body.size() == 1 && static_cast<uint8_t>(body[0]) >= network::kPositionBatchVersion;
}
bool VoicePayloadBody(const std::string& body) {
  return network::voice::DecodePayload(body).has_value();
}
bool ModelSharingBody(const std::string& body) { return body.size() == 1; }
bool ModelOffsetBody(const std::string& body) {
  std::string hash;
  uint32_t offset = 0;
  try {
    return network::ParseModelOffset(body, hash, offset) == body.size() &&
           hash.size() == network::kModelHashBytes;
  } catch (const network::MalformedBody&) {
    return false;
  }
}
bool ModelPieceBody(const std::string& body) {
  network::ModelPiece piece;
  try {
    network::ParseModelPiece(body, piece);
  } catch (const network::MalformedBody&) {
    return false;
  }
  // The hash must have its exact length, while the bytes may be fewer than the cap, as in a last
  // piece.
  return piece.hash.size() == network::kModelHashBytes &&
         piece.bytes.size() <= network::kModelPieceBytes;
}
// Command 11 without the entries of `type`, for a client that cannot skip it.
std::string WithoutField(const std::string& data, uint16_t type) {
  uint32_t id = 0, revision = 0;
  std::string entries;
  network::ParseServerAccountData(data, id, revision, entries);
  // The entries are the tail of the data, so what stands before them is the id and revision
  // header, kept byte for byte. With 62 bytes of data and 54 of entries, the first 8 are kept.
  std::string kept = data.substr(0, data.size() - entries.size());
  std::string_view rest = entries;
  while (!rest.empty()) {
    uint16_t field = 0;
    std::string text;
    uint32_t number = 0;
    // The size of the entry in bytes, by which it is copied or skipped whole. Of entries of 10, 36
    // and 8 bytes with the middle one of `type`, 18 bytes are kept, in their old order.
    const size_t size = network::ParseAccountDataEntry(rest, field, text, number);
    if (field != type) kept.append(rest.substr(0, size));
    rest.remove_prefix(size);
  }
  return kept;
}
bool AccountFieldBody(const std::string& body) {
  uint32_t type = 0;
  std::string value;
  try {
    return network::ParseClientAccountField(body, type, value) == body.size();
  } catch (const network::MalformedBody&) {
    return false;
  }
}

}  // namespace

// What the session must have reached for a command to be honoured.
enum class Need { kAny, kHandshake, kKeySent, kProven };

// One row for a command: the phase it needs, the check its body must pass before the handler
// parses it, and the handler. A handler returns false when it did not carry the command out, which
// also keeps the receive line out of the log. logs_receive_line is off for frequent traffic such
// as positions and voice.
struct ServerCommandHandler::Entry {
  int header;
  Need need;
  bool (*well_formed)(const std::string& body);
  bool (ServerCommandHandler::*handle)(const network::Command&, const ServerSessionPtr&);
  bool logs_receive_line;
};

const ServerCommandHandler::Entry* ServerCommandHandler::Find(int header) {
  using H = ServerCommandHandler;
  // A command without a row here is ignored, so a new handler needs one. Any command that acts for
  // a user belongs under kProven, because before that phase the session's id is only a claim.
  static const Entry kTable[] = {
      {network::ConnectionLost, Need::kAny, ConnectionLostBody, &H::OnConnectionLost, true},
      {network::ClientKeyReceived, Need::kKeySent, AnyBody, &H::OnKeyReceived, true},
      {network::ClientPublicKey, Need::kHandshake, PublicKeyBody, &H::OnPublicKey, true},
      {network::ClientPlayerPosition, Need::kProven, PositionBody, &H::OnPlayerPosition, false},
      {network::ClientFingerprint, Need::kHandshake, FingerprintBody, &H::OnFingerprint, true},
      {network::ClientRequestAccountData, Need::kProven, RequestAccountDataBody,
       &H::OnRequestAccountData, true},
      {network::ClientAccountUpdate, Need::kProven, AccountUpdateBody, &H::OnAccountUpdate, true},
      {network::ClientAccountField, Need::kProven, AccountFieldBody, &H::OnAccountField, true},
      {network::ClientJSON, Need::kProven, AnyBody, &H::OnJSON, true},
      {network::ClientVoiceMode, Need::kProven, VoiceModeBody, &H::OnVoiceMode, true},
      {network::ClientVoice, Need::kProven, VoicePayloadBody, &H::OnVoice, false},
      {network::ClientPositionBatches, Need::kProven, PositionBatchesBody,
       &H::OnPositionBatches, false},
      {network::ClientModelSharing, Need::kProven, ModelSharingBody, &H::OnModelSharing, true},
      {network::ClientModelPiece, Need::kProven, ModelPieceBody, &H::OnModelPiece, false},
      {network::ClientModelRequest, Need::kProven, ModelOffsetBody, &H::OnModelRequest, false},
  };
  for (const Entry& entry : kTable) {
    if (entry.header == header) return &entry;
  }
  return nullptr;
}

int ServerCommandHandler::SigningThreads() {
  // hardware_concurrency may return 0 when it cannot tell, which gives 2 threads here; 6 cores
  // give 6 and 32 give 8.
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 8);
}

ServerCommandHandler::ServerCommandHandler(network::Server& server, AccountStore& accounts,
                                           World& world, ServerSigner& signer,
                                           size_t max_json_bytes)
    : server_(server),
      accounts_(accounts),
      world_(world),
      signer_(signer),
      max_json_bytes_(max_json_bytes) {}

// Claim comes first: later steps, up to the ban check in CompleteProof, read the fingerprint from
// the handshake. True means that the session has been refused and the caller must stop.
bool ServerCommandHandler::RefuseBanishedKey(const ServerSessionPtr& session,
                                             const std::string& fingerprint) {
  session->handshake().Claim(fingerprint);
  if (!server_.IsKeyBanished(fingerprint)) return false;
  const std::string address = session->global_ip_address();
  server_.LogRefusal(address, "banished key", "Refuse banished key from " + address);
  server_.Refuse(*session, network::kReasonBanned,
                 "Your key sent more than this world allows and is refused for a while.",
                 false);
  return true;
}

std::string ServerCommandHandler::ReceiveLine(const network::Command& command) {
  std::string line =
      (boost::format("Receive: 0x%08x %dbyte") % command.header % command.body.size()).str();
  // The command holds its session weakly; for a local notice, which has none, the line ends
  // without an address.
  if (auto sender = command.session.lock()) line += " from " + sender->global_ip_address();
  return line;
}

bool ServerCommandHandler::IsKeyProof(const network::Command& command) {
  // The real client's first command 17 always ends with its UDP port entry
  // (type 241 and a u16). Garbage from a session that could not decrypt the
  // common key matches header and type with odds of 2^-24. The port itself
  // is not compared: the client reports its account's port there, which may
  // differ from the socket's port announced in command 8.
  const std::string& body = command.body;
  // The last four bytes are the type, high byte first, and the port: 241 is 0x00F1, so a body
  // ending in 00 F1 1F 90 fits, whatever the last two are. The size is tested first, or
  // body.size() - 4 would wrap around on a short body.
  return command.header == network::ClientAccountUpdate && body.size() >= 4 &&
         static_cast<uint8_t>(body[body.size() - 4]) == (network::FieldUdpPort >> 8) &&
         static_cast<uint8_t>(body[body.size() - 3]) == (network::FieldUdpPort & 0xFF) &&
         AccountDatabase::IsWellFormedAccountUpdate(body);
}

// Decides by phase before anything is looked at in detail. During the handshake and once proven, a
// command goes straight to Dispatch. In kEncrypted, where a version 1 session waits for its proof,
// the first account update must serve as that proof, and other commands are held or end the
// session.
void ServerCommandHandler::Handle(network::Command command, const ServerSessionPtr& origin) {
  if (!origin) return;
  // The connection-lost notice is local, not a frame: no frame rules apply.
  if (command.header != network::ConnectionLost) {
    // Drops the frame but leaves the session open; once encryption is on, a plain frame could have
    // been slipped in by someone without the key.
    if (origin->handshake().phase() >= Phase::kEncrypted && !command.encrypted) {
      if (origin->MayLog()) {
        Logger::Error("Dropped %s: plain frame on an encrypted session", ReceiveLine(command));
      }
      return;
    }
    if (origin->handshake().phase() == Phase::kEncrypted) {
      // The client's other commands may overtake its first 17 (positions,
      // card scripts); they wait for it.
      const Entry* entry = Find(command.header);
      // Commands that need a proven session are worth keeping; unknown numbers and repeated
      // handshake commands are not, and fail the proof below.
      const bool may_wait = entry && entry->need == Need::kProven &&
                            command.header != network::ClientAccountUpdate;
      // When Hold returns false the command falls through to IsKeyProof, which it cannot pass, as
      // it is no account update. So a client that sends too much before its proof loses the
      // session.
      if (may_wait && origin->handshake().Hold(command, kMaxHeldCommands, kMaxHeldBytes)) {
        return;
      }
      if (!IsKeyProof(command)) {
        Logger::Error("Key proof failed, closing session: %d", origin->id());
        // Taken out and discarded, so nothing sent before the failed proof is ever carried out.
        origin->handshake().TakeHeld();
        origin->CloseQuietly();
        return;
      }
      // On false CompleteProof has refused the session, and neither the held commands nor this one
      // may run.
      if (!CompleteProof(origin)) return;
      server_.TellReadLimit(*origin);
      // The held commands arrived before the proof and run before it too, which keeps the order of
      // arrival; the account update itself follows at the end.
      for (network::Command& held : origin->handshake().TakeHeld()) {
        Dispatch(std::move(held), origin);
      }
    }
  }
  Dispatch(std::move(command), origin);
}

void ServerCommandHandler::Dispatch(network::Command command, const ServerSessionPtr& origin) {
  const Entry* entry = Find(command.header);
  if (!entry) return;  // unknown numbers are ignored without an answer
  const std::string receive_line = ReceiveLine(command);
  // Read before the handler runs, since handlers move the phase on.
  const Phase phase = origin->handshake().phase();
  // The handshake phases must match exactly, not merely be reached. A second public key, sent
  // after KeySent was set, is therefore dropped and cannot swap the key or the id while a
  // signature is pending.
  const bool allowed = entry->need == Need::kAny ||
                       (entry->need == Need::kHandshake && phase == Phase::kHandshake) ||
                       (entry->need == Need::kKeySent && phase == Phase::kKeySent) ||
                       (entry->need == Need::kProven && phase == Phase::kProven);
  // The connection-lost line is the session's last and always written,
  // unless the session was refused: the refusal's line speaks for it.
  const bool may_log = command.header == network::ConnectionLost ? !origin->refused()
                                                                 : origin->MayLog();
  if (!allowed) {
    if (may_log) {
      Logger::Error("Dropped %s: not allowed at this stage of the key exchange", receive_line);
    }
    return;
  }
  // Comes after the phase check, so no parsing is spent on commands the session may not send yet.
  if (!entry->well_formed(command.body)) {
    if (may_log) Logger::Error("Dropped %s: malformed body", receive_line);
    return;
  }
  // An exception costs this one command; the session stays open and the event loop goes on.
  try {
    if ((this->*entry->handle)(command, origin) && entry->logs_receive_line && may_log) {
      Logger::Info(receive_line);
    }
  } catch (const std::exception& e) {
    if (may_log) Logger::Error("%s while handling %s", e.what(), receive_line);
  }
}

bool ServerCommandHandler::OnConnectionLost(const network::Command& command,
                                            const ServerSessionPtr& session) {
  // Only the session itself makes this notice; one that came as a frame is
  // a client trying to log someone out.
  if (!command.session.expired()) {
    if (session->MayLog()) Logger::Error("Dropped a connection-lost command sent by a client");
    return false;
  }
  // Starts at 0, which logs nobody out. The id is also compared with the session's own, so a
  // notice cannot end another user's login.
  uint32_t id = 0;
  network::ParseConnectionLost(command.body, id);
  // An unproven session does not log the user out.
  if (id != 0 && session->proven() && static_cast<int32_t>(id) == session->id()) {
    world_.LogOut(static_cast<int32_t>(id), session);
  }
  // Stands outside the check above: the model exchange hears of unproven sessions leaving as well.
  if (models_) models_->Left(*session);
  return true;
}

// The client's answer to the common key. From version 2 on it carries a proof, and the account is
// completed at once. Version 1 has none: encryption is switched on and Handle waits for the first
// account update, which a client without the common key cannot produce.
bool ServerCommandHandler::OnKeyReceived(const network::Command& command,
                                         const ServerSessionPtr& session) {
  const bool v1 = session->handshake().version() == network::kProtocolVersion1;
  if (!v1 && !ProofHolds(*session, command.body)) {
    Logger::Error("Key proof failed, closing session: %d", session->id());
    session->CloseQuietly();
    return false;
  }
  if (v1) {
    // Handed over before encryption is enabled, because this is the frame that announces it.
    session->Send(network::BuildServerStartEncryption());
    session->EnableEncryption();
    session->handshake().Encrypted();
    return true;
  }
  // Proven: the account is made or logged in before command 3 goes out, so
  // a session that cannot be completed never sees the encrypted phase.
  if (!CompleteProof(session)) return false;
  session->Send(network::BuildServerStartEncryption());
  session->EnableEncryption();
  server_.TellReadLimit(*session);
  return true;
}

bool ServerCommandHandler::ProofHolds(ServerSession& session, const std::string& body) {
  std::string proof;
  try {
    // The proof must be the whole body; extra bytes fail it. VerifyProof then holds it against the
    // message SendCommonKey stored with ExpectProof.
    if (network::ParseClientKeyReceived(body, proof) != body.size()) return false;
  } catch (const network::MalformedBody&) {
    return false;
  }
  return session.encrypter().VerifyProof(session.handshake().proof_message(), proof);
}

bool ServerCommandHandler::OnPublicKey(const network::Command& command,
                                       const ServerSessionPtr& session) {
  // The fingerprint is computed from the key that came, so it replaces whatever the client claimed
  // in its fingerprint command.
  if (RefuseBanishedKey(session, Encrypter::GetHash(command.body))) return false;
  // Use the key first: one that does not parse, breaks the key policy or
  // cannot carry the common key registers nobody.
  const std::string refusal = Encrypter::PublicKeyRefusal(command.body);
  if (!refusal.empty()) {
    if (session->MayLog()) Logger::Error("Refused public key: %s", refusal);
    return false;
  }
  session->encrypter().SetPublicKey(command.body);
  const std::string crypted_key = session->encrypter().GetCryptedKey();
  // Anyone can send a key: its account is made only once the session has
  // proven it holds the private half (CompleteProof).
  const std::string& fingerprint = session->handshake().fingerprint();
  // 0 means that no account has this key. Then an id is only reserved and the key kept in the
  // handshake; a known key goes on under its existing id, without a kept key.
  int32_t id = accounts_.GetUserIdByFingerprint(fingerprint);
  if (id == 0) {
    id = accounts_.ReserveId();
    if (id == 0) {
      Logger::Error("No account can be made now (the world's accounts are out of reach)");
      session->CloseQuietly();
      return false;
    }
    session->handshake().KeepNewKey(command.body);
  }
  SendCommonKey(session, id, crypted_key, fingerprint);
  return true;
}

bool ServerCommandHandler::OnPlayerPosition(const network::Command& command,
                                            const ServerSessionPtr& session) {
  int16_t x = 0, y = 0, z = 0;
  uint8_t theta = 0;
  int8_t vy = 0;
  network::ParseClientPlayerPosition(command.body, x, y, z, theta, vy);
  // The sender's id comes from the session, not from the body, so a client can only move its own
  // user.
  const network::Command position =
      network::BuildServerPlayerPosition(static_cast<uint32_t>(session->id()), x, y, z, theta, vy);
  world_.Position(*session, position, x, z);
  return true;
}

bool ServerCommandHandler::OnFingerprint(const network::Command& command,
                                         const ServerSessionPtr& session) {
  std::string fingerprint;
  uint32_t version = 0;
  uint16_t port = 0;
  network::ParseClientFingerprint(command.body, fingerprint, version, port);
  // The current version is accepted regardless of settings; versions 1 and 2 each need their own
  // switch.
  const bool accepted = version == network::kProtocolVersion ||
                        (version == network::kProtocolVersion2 && accept_protocol_v2_) ||
                        (version == network::kProtocolVersion1 && accept_protocol_v1_);
  if (!accepted) {
    if (session->MayLog()) Logger::Info("Unsupported Client Version : v%d", version);
    // Answered before AcceptFingerprint is called, so this attempt does not use up the session's
    // one fingerprint.
    session->Send(network::BuildServerUnsupportedVersion(network::kProtocolVersion));
    return false;
  }
  // Each answer sends UDP datagrams to an address of the sender's choosing:
  // once per session is all a client needs.
  if (!session->handshake().AcceptFingerprint(version)) {
    if (session->MayLog()) Logger::Error("Dropped a repeated fingerprint");
    return false;
  }
  if (RefuseBanishedKey(session, fingerprint)) return false;
  session->set_udp_port(port);
  const std::string address = session->global_ip_address();
  if (session->MayLog()) Logger::Info("UDP destination is %s:%d", address, port);
  // A test that cannot be sent is logged and the handshake goes on without it.
  try {
    server_.SendUDPTest(address, port);
  } catch (const std::exception& e) {
    if (session->MayLog()) Logger::Error("%s", e.what());
  }
  // The fingerprint is still a mere claim here. That is enough to go on, since the common key is
  // encrypted with the account's stored public key and is of use to the holder of the private half
  // only. An unknown fingerprint is asked for its key, which leads to OnPublicKey.
  const int32_t id = accounts_.GetUserIdByFingerprint(fingerprint);
  if (id > 0) {
    session->encrypter().SetPublicKey(accounts_.GetPublicKey(id));
    SendCommonKey(session, id, session->encrypter().GetCryptedKey(), fingerprint);
  } else {
    session->Send(network::BuildServerRequestPublicKey());
  }
  return true;
}

void ServerCommandHandler::SendCommonKey(const ServerSessionPtr& session, int32_t id,
                                         const std::string& crypted_key,
                                         const std::string& fingerprint) {
  // Id and phase are set at once, before the signature is queued: from here on Dispatch drops
  // further fingerprints and keys from this session.
  session->set_id(id);
  session->handshake().KeySent();
  const uint32_t version = session->handshake().version();
  network::CommonKeyOffer offer;
  offer.crypted_key = crypted_key;
  offer.server_key = signer_.GetPublicKey();
  offer.id = static_cast<uint32_t>(id);
  // Version 1 has no nonce; the field stays empty, and its offer goes out without one.
  if (version != network::kProtocolVersion1) offer.nonce = network::MakeNonce();
  // Weak, so that a queued signature does not keep a closed session alive.
  std::weak_ptr<ServerSession> weak = session;
  // Runs on a pool thread and works on its own copies. It asks only whether the session still
  // exists; everything that reads or changes the session waits for the post back to the event
  // loop.
  Sign([this, weak, version, offer, fingerprint]() mutable {
    // Older versions get the same signature, which their clients cannot check.
    // A session closed while it waited (its handshake deadline) costs nothing.
    if (!weak.expired()) {
      offer.server_signature = signer_.Sign(
          network::ServerKeyTranscript(fingerprint, offer.crypted_key, offer.id, offer.nonce));
    }
    boost::asio::post(server_.io_context(), [this, weak, version, offer, fingerprint] {
      // Comes before the early return below; otherwise a session that closed meanwhile would keep
      // its signing slot for good.
      SignatureDone();
      auto session = weak.lock();
      if (!session || session->closed() || offer.server_signature.empty()) return;
      if (version == network::kProtocolVersion1) {
        session->Send(
            network::BuildServerCryptedKey(offer.crypted_key, offer.server_signature, offer.id));
        return;
      }
      // The expected proof and the frame keys are in place before the offer is sent, so they are
      // ready when the client's answer arrives.
      session->handshake().ExpectProof(network::KeyProofMessage(version, fingerprint, offer));
      session->encrypter().DeriveFrameKeys(Encrypter::Side::kServer, offer.nonce);
      session->Send(network::BuildCommonKeyOffer(version, offer));
    });
  });
}

// Starts the job if a slot is free, else queues it. Both the count and the queue belong to the
// event loop and need no lock, so pool threads must not call this.
void ServerCommandHandler::Sign(std::function<void()> job) {
  if (signing_ >= kMaxPendingSignatures) {
    waiting_signatures_.push_back(std::move(job));
    return;
  }
  ++signing_;
  boost::asio::post(signing_pool_, std::move(job));
}

void ServerCommandHandler::SignatureDone() {
  // Frees the slot first, so that Sign finds room for the next job: with a limit of 2, two running
  // and one waiting, signing_ goes from 2 to 1 and back to 2. The oldest job goes first.
  --signing_;
  if (waiting_signatures_.empty()) return;
  std::function<void()> next = std::move(waiting_signatures_.front());
  waiting_signatures_.pop_front();
  Sign(std::move(next));
}

// Turns a proven key into a logged-in user, for both kinds of proof. The order matters: refusal,
// eviction, room in the world, then the account, then the login. False means the caller must stop
// and send nothing more of the handshake.
bool ServerCommandHandler::CompleteProof(const ServerSessionPtr& session) {
  // What the handshake would have recorded at command 5, now that the id is
  // known to be the session's own.
  const int32_t id = session->id();
  // Checked after the proof, so the reason goes to the key's owner only, and
  // before the account is made, so nothing of a refused key is kept.
  if (const auto refusal = world_.RefusalFor(session->handshake().fingerprint())) {
    const std::string key = HexEncode(session->handshake().fingerprint());
    const std::string address = session->global_ip_address();
    const std::string reason = refusal->code == network::kReasonBanned ? "banned" : "not invited";
    server_.LogRefusal(address, reason + " key " + key,
                       "Refuse " + key + " from " + address + ": " + reason);
    server_.Dismiss(session, network::BuildServerReason(refusal->code, refusal->text));
    return false;
  }
  // The id was looked up before the signature, and the account may have been dropped since. No key
  // was kept to make it again, so the session ends.
  if (!session->handshake().has_new_key() && accounts_.GetPublicKey(id).empty()) {
    Logger::Error("Account evicted during the key exchange, closing session: %d", id);
    session->CloseQuietly();
    return false;
  }
  // Users who arrived together may have filled the world meanwhile.
  if (!server_.SessionProven(*session)) return false;
  if (session->handshake().has_new_key()) {
    const int32_t made = accounts_.RegisterPublicKey(session->handshake().TakeNewKey(), id);
    // Two sessions with the same new key may have reserved 7 and 8. The first registers 7; the
    // second then gets 7 back instead of 8 and has to end, because its client was already told 8.
    if (made != id) {
      // Full of logged-in users, or the same key proven meanwhile on
      // another session: this one ends, a reconnect finds the account.
      Logger::Error(made == 0 ? "Account database full, closing session: %d"
                              : "Key registered meanwhile, closing session: %d",
                    id);
      session->CloseQuietly();
      return false;
    }
  }
  // Last, since the world must not see a user whose account does not exist yet.
  world_.LogIn(session);
  return true;
}

bool ServerCommandHandler::OnRequestAccountData(const network::Command& command,
                                                const ServerSessionPtr& session) {
  uint32_t id = 0, known = 0;
  network::ParseClientRequestAccountData(command.body, id, known);
  const int32_t user = static_cast<int32_t>(id);
  // Answers only when the client is behind: known 4 against revision 6 sends data, known 6 sends
  // nothing. The user asked about may be anyone, not just the sender.
  if (known < accounts_.GetRevision(user)) {
    std::string data = accounts_.GetUserData(user, known);
    // A session whose content version is 0 gets the data without the model hash entry.
    if (session->content().version() == 0) data = WithoutField(data, network::FieldModelHash);
    session->Send(network::BuildServerAccountData(data));
  }
  return true;
}

bool ServerCommandHandler::OnAccountUpdate(const network::Command& command,
                                           const ServerSessionPtr& session) {
  // Applied to the session's own id, so nobody can edit another user's account.
  accounts_.ApplyAccountUpdate(session->id(), command.body);
  world_.AccountUpdated(session);
  return true;
}

bool ServerCommandHandler::OnAccountField(const network::Command& command,
                                          const ServerSessionPtr& session) {
  uint32_t type = 0;
  std::string value;
  network::ParseClientAccountField(command.body, type, value);
  const int32_t id = session->id();
  // Compared with the revision after the change: only a real increase is announced to the others.
  // Setting a field of an unknown type changes nothing here and stays unannounced.
  const uint32_t before = accounts_.GetRevision(id);
  switch (type) {
    case network::FieldName: accounts_.SetName(id, value); break;
    case network::FieldTrip: accounts_.SetTrip(id, value); break;
    case network::FieldModelName: accounts_.SetModelName(id, value); break;
    case network::FieldModelHash: accounts_.SetModelHash(id, value); break;
    default: break;
  }
  const uint32_t after = accounts_.GetRevision(id);
  // Asked for before the others hear of it, so their requests find it on its way.
  if (type == network::FieldModelHash && models_) models_->Worn(session, value);
  if (after > before) world_.RevisionChanged(id);
  return true;
}

bool ServerCommandHandler::OnJSON(const network::Command& command,
                                  const ServerSessionPtr& session) {
  // The table lets any body through for this command, so the limit is kept here. A body of exactly
  // max_json_bytes_ still passes.
  if (command.body.size() > max_json_bytes_) {
    if (session->MayLog()) {
      Logger::Error("Dropped JSON of %d bytes from user %d: over max_json_bytes (%d)",
                    command.body.size(), session->id(), max_json_bytes_);
    }
    return false;
  }
  // Positions still go out; the user was told once, when muted.
  if (world_.IsMuted(session->handshake().fingerprint())) {
    if (session->MayLog()) Logger::Info("Dropped JSON from muted user %d", session->id());
    return false;
  }
  // Id and time are the server's own, so the sender cannot speak under another user's id through
  // them.
  const std::string info =
      network::MakeJsonInfo(session->id(), std::chrono::system_clock::now());
  const network::Command json = network::BuildServerJSON(info, command.body);
  world_.Json(json);
  if (session->MayLog()) Logger::Info("Receive JSON: %s", LogText(command.body));
  return true;
}

bool ServerCommandHandler::OnVoiceMode(const network::Command& command,
                                       const ServerSessionPtr& session) {
  uint8_t mode = 0;
  network::ParseClientVoiceMode(command.body, mode);
  // The cast relies on VoiceModeBody, which has already turned away values above kVoiceTcp. The
  // session's key and IV go along for the voice channel.
  session->voice().SetMode(static_cast<network::VoiceMode>(mode),
                           session->encrypter().GetKeyAndIv());
  return true;
}

bool ServerCommandHandler::OnPositionBatches(const network::Command&,
                                             const ServerSessionPtr& session) {
  session->set_position_batches(true);
  return true;
}

bool ServerCommandHandler::OnModelSharing(const network::Command& command,
                                          const ServerSessionPtr& session) {
  // Without a model exchange these commands do nothing, and false keeps them out of the log.
  if (!models_) return false;
  uint8_t version = 0;
  network::ParseClientModelSharing(command.body, version);
  models_->Sharing(*session, version);
  return true;
}

bool ServerCommandHandler::OnModelPiece(const network::Command& command,
                                        const ServerSessionPtr& session) {
  if (!models_) return false;
  network::ModelPiece piece;
  network::ParseModelPiece(command.body, piece);
  // The piece is moved and must not be read after this call.
  models_->Piece(session, std::move(piece));
  return true;
}

bool ServerCommandHandler::OnModelRequest(const network::Command& command,
                                          const ServerSessionPtr& session) {
  if (!models_) return false;
  std::string hash;
  uint32_t offset = 0;
  network::ParseModelOffset(command.body, hash, offset);
  models_->Request(session, hash, offset);
  return true;
}

bool ServerCommandHandler::OnVoice(const network::Command& command,
                                   const ServerSessionPtr& session) {
  // Voice over TCP; from here it takes the same way, with the same budget, as a datagram.
  Speak(*session, command.body);
  return true;
}

void ServerCommandHandler::Speak(ServerSession& session, const std::string& plain) {
  // Decoded here although VoicePayloadBody has done so for TCP, because the contents of a datagram
  // come in unchecked.
  const auto payload = network::voice::DecodePayload(plain);
  if (!payload) return;
  // Over its budget a frame is dropped: voice is never worth a session.
  if (!session.voice().Spend(plain.size(), voice_bytes_per_second_)) {
    world_.VoiceOverBudget();
    return;
  }
  world_.Voice(session, *payload, plain, std::chrono::steady_clock::now());
}

void ServerCommandHandler::HandleDatagram(std::string_view datagram,
                                          const boost::asio::ip::udp::endpoint& from) {
  // Keeps a bad datagram from ending the event loop; the sender gets no answer.
  try {
    TakeDatagram(datagram, from);
  } catch (const std::exception& e) {
    Logger::Error("%s while handling a voice datagram", e.what());
  }
}

void ServerCommandHandler::TakeDatagram(std::string_view datagram,
                                        const boost::asio::ip::udp::endpoint& from) {
  const auto header = network::voice::DecodeHeader(datagram);
  // kToListener marks the server's own direction, so such a packet is not taken from a client.
  if (!header || header->type == network::voice::kToListener) return;
  // Only the user's current session can open it, and only once.
  const ServerSessionPtr session = world_.SessionOf(static_cast<int32_t>(header->id));
  // The id in the header merely picks the session whose cipher is tried. Without a voice cipher
  // there is nothing to open the packet with.
  if (!session || !session->voice().cipher()) return;
  const auto plain = session->voice().cipher()->Open(datagram, *header);
  // The counter is recorded only after the packet has opened. The other way round, a made-up
  // packet with a high counter could make the user's real ones look like repeats.
  if (!plain || !session->voice().replay().Accept(header->counter)) return;
  // Set only after both checks, so a packet that fails to open or is repeated cannot redirect the
  // user's voice. It follows a client whose address or port changes.
  session->voice().set_endpoint(from);
  // Other types that open still refresh the endpoint, but carry no voice onward.
  if (header->type == network::voice::kToServer) Speak(*session, *plain);
}
