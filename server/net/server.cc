#include "server/net/server.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <utility>

#include "network/header.h"
#include "network/logger.h"
#include "network/voice.h"

namespace network {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

Server::ServerSession::ServerSession(boost::asio::io_context& io_context)
    : Session(io_context) {}

void Server::ServerSession::Start() {
  socket().set_option(tcp::no_delay(true));
  socket().set_option(boost::asio::socket_base::keep_alive(true));
  // A peer that vanished without a word is noticed in about two minutes
  // instead of the system's two hours.
  const int fd = socket().native_handle();
  const int idle = 60, interval = 10, count = 6;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  set_global_ip_address(socket().remote_endpoint().address().to_string());
  BeginRead();
}

void Server::ServerSession::CloseQuietly() {
  if (closed_) return;
  closed_ = true;
  try {
    Close();
  } catch (const std::exception& e) {
    Logger::Error("%s", e.what());
  }
}

Server::Server(std::uint16_t port, const std::string& address)
    : acceptor_(io_context_),
      udp_socket_(io_context_),
      accept_retry_(io_context_),
      refusal_flush_(io_context_) {
  boost::system::error_code error;
  const auto host = boost::asio::ip::make_address_v4(address, error);
  if (error) throw std::invalid_argument("bind_address \"" + address + "\" is no IPv4 address");
  const tcp::endpoint endpoint(host, port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(tcp::socket::max_listen_connections);
  port_ = acceptor_.local_endpoint().port();
  udp_socket_.open(udp::v4());
  // A crowd's voice comes in bursts while the loop is busy forwarding the
  // last one; the default buffer (about 200 kB) holds too few small
  // datagrams. The kernel caps it at net.core.rmem_max.
  boost::system::error_code ignored;
  udp_socket_.set_option(boost::asio::socket_base::receive_buffer_size(kUdpReceiveBuffer), ignored);
  udp_socket_.bind(udp::endpoint(host, port_));
}

Server::~Server() = default;

void Server::Start(Handler handler) {
  handler_ = std::move(handler);
  PrepareSession();
  ReceiveUDP();
  io_context_.run();
}

void Server::Stop() { io_context_.stop(); }

void Server::PrepareSession() {
  // The session exists before its client does, so its read window starts here.
  ArmAccept(std::make_shared<ServerSession>(io_context_));
}

void Server::ArmAccept(const ServerSessionPtr& session) {
  acceptor_.async_accept(session->socket(), [this, session](const boost::system::error_code& error) {
    OnAccept(session, error);
  });
}

void Server::RetrySoon(std::function<void()> action) {
  // Errors such as "too many open files" repeat at once; a pause keeps them
  // from spinning the loop.
  accept_retry_.expires_after(std::chrono::milliseconds(100));
  accept_retry_.async_wait([action = std::move(action)](const boost::system::error_code& error) {
    if (!error) action();
  });
}

void Server::OnAccept(const ServerSessionPtr& session, const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;
  if (error) {
    // The prepared session is still unused: accept into it again. Out of
    // descriptors this repeats every retry, so the line comes once in 10 s.
    if (accept_log_.Allow("failed accepts")) Logger::Error("accept: %s", error.message());
    RetrySoon([this, session] { ArmAccept(session); });
    return;
  }
  try {
    Admit(session);
  } catch (const std::exception& e) {
    // A client that vanished between connect and accept must not stop us.
    Logger::Error("%s", e.what());
    session->CloseQuietly();
  }
  Prune();
  PrepareNextSession();
}

void Server::PrepareNextSession() {
  try {
    PrepareSession();
  } catch (const std::exception& e) {
    // Making a session needs the system's random source, which can fail
    // when descriptors run out.
    if (accept_log_.Allow("failed accepts")) Logger::Error("%s", e.what());
    RetrySoon([this] { PrepareNextSession(); });
  }
}

void Server::Admit(const ServerSessionPtr& session) {
  const std::string address = session->socket().remote_endpoint().address().to_string();
  std::string refusal = RefusalFor(address);
  if (refusal.empty() && Full()) refusal = "full";
  if (!refusal.empty()) {
    LogRefusal(address, refusal,
               refusal == "full" ? std::string("Refuse Session")
                                 : "Refuse Session from " + address + ": " + refusal);
    // Before the client has said a word: nothing it could check the server
    // by yet, so no reason (22), only the refusal older clients know.
    session->SyncSend(BuildServerFull());
    session->CloseQuietly();
    return;
  }
  MakeRoomForUnfinished();
  std::weak_ptr<ServerSession> weak = session;
  session->SetHandler(std::make_shared<CommandHandler>(
      [this, weak](Command command) { Deliver(weak, std::move(command)); }));
  session->SetSendQueueLimit(send_queue_limit_, [weak, limit = send_queue_limit_] {
    if (auto self = weak.lock()) {
      Logger::Error("Send queue over %d bytes, closing session: %d", limit, self->id());
      self->CloseQuietly();
    }
  });
  session->CountTraffic(traffic_);
  session->Start();
  sessions_.push_back(weak);
  session->last_activity_ = Clock::now();
  if (limits_.handshake_timeout > 0) {
    ArmDeadline(session, std::chrono::seconds(limits_.handshake_timeout));
  } else if (limits_.idle_timeout > 0) {
    ArmDeadline(session, std::chrono::seconds(limits_.idle_timeout));
  }
  session->Send(BuildServerRequestFingerprint());
  TellReadLimit(*session);
}

void Server::Refuse(ServerSession& session, ReasonCode code, const std::string& text,
                    bool full) {
  // Written at once, since the session is closed right after. For a full
  // world 15 first, the refusal older clients know ("too crowded"), then
  // 22, whose text a client shows in its place.
  if (full) session.SyncSend(BuildServerFull());
  session.SyncSend(BuildServerReason(code, text));
  session.CloseRefused();
}

void Server::TellReadLimit(ServerSession& session) {
  if (session.told_read_limit_ == session_read_limit_) return;
  session.told_read_limit_ = session_read_limit_;
  session.Send(BuildServerReadLimit(session_read_limit_));
}

void Server::MakeRoomForUnfinished() {
  if (limits_.max_unfinished_sessions <= 0) return;
  int unfinished = 0;
  ServerSessionPtr oldest;  // the list is in the order of admission
  for (const auto& weak : sessions_) {
    auto other = weak.lock();
    if (!other || other->closed() || !other->online() ||
        other->proven()) {
      continue;
    }
    if (!oldest) oldest = other;
    ++unfinished;
  }
  if (unfinished < limits_.max_unfinished_sessions) return;
  // A real user's key exchange takes a moment; a session that has held its
  // place the longest is the least likely to be one.
  if (timeout_log_.Allow("unfinished sessions")) {
    Logger::Info("Unfinished sessions at their cap of %d, closing the oldest, from %s",
                 limits_.max_unfinished_sessions, oldest->global_ip_address());
  }
  oldest->CloseQuietly();
}

int Server::LimitFor(int users) const {
  return std::min(max_session_read_average_, max_total_read_average_ / (users + 1));
}

int Server::Capacity(int max_total, int max_session, int min_session) {
  // The first user is taken under the start value of the limit; after that
  // the n-th user was the last one when the limit for n is at the minimum.
  // Bounded, so a minimum of 0 or less cannot loop.
  if (kStartReadLimit <= min_session) return 0;
  int users = 1;
  while (users < 1000000 && std::min(max_session, max_total / (users + 1)) > min_session) ++users;
  return users;
}

bool Server::Full() const { return session_read_limit_ <= min_session_read_average_; }

int Server::ReadBudgetDepth() const {
  // A login with a 4096-bit key is about 2 kB; a sealed, compressed or
  // stuffed message costs a little more than its text.
  constexpr int kLoginBytes = 4096;
  return max_message_bytes_ + max_message_bytes_ / 64 + kLoginBytes;
}

bool Server::SessionProven(ServerSession& session) {
  if (Full()) {
    LogRefusal(session.global_ip_address(), "full", "Refuse Session");
    Refuse(session, kReasonFull, kFullText, true);
    return false;
  }
  const std::string& key = session.handshake().fingerprint();
  if (limits_.max_sessions_per_key > 0 && ProvenSessionsOf(key) >= limits_.max_sessions_per_key) {
    // One key must not fill a world that others are waiting to enter.
    LogRefusal(session.global_ip_address(), "too many sessions of one key",
               "Refuse a session of user " + std::to_string(session.id()) + " from " +
                   session.global_ip_address() + ": " +
                   std::to_string(limits_.max_sessions_per_key) + " sessions of the key are open");
    Refuse(session, kReasonOther,
           "Your key is already in this world " + std::to_string(limits_.max_sessions_per_key) +
               " times; close one of those sessions first.",
           false);
    return false;
  }
  session.handshake().Prove();
  // Its own news comes after the key exchange (TellReadLimit).
  RecomputeLimit(&session);
  return true;
}

int Server::ProvenSessionsOf(const std::string& fingerprint) const {
  int n = 0;
  for (const auto& weak : sessions_) {
    auto session = weak.lock();
    if (session && !session->closed() && !session->dismissed() && session->online() &&
        session->proven() && session->handshake().fingerprint() == fingerprint) {
      ++n;
    }
  }
  return n;
}

int Server::ProvenSessions() const {
  int n = 0;
  for (const auto& weak : sessions_) {
    auto session = weak.lock();
    if (session && !session->closed() && session->online() &&
        session->proven()) {
      ++n;
    }
  }
  return n;
}

void Server::RecomputeLimit(const ServerSession* except) {
  // Without users the limit keeps the value it had for the last one.
  const int users = ProvenSessions();
  if (users == 0) return;
  session_read_limit_ = LimitFor(users);
  for (const auto& weak : sessions_) {
    auto session = weak.lock();
    if (session && session.get() != except) TellReadLimit(*session);
  }
}

void Server::Deliver(const std::weak_ptr<ServerSession>& weak, Command command) {
  const ServerSessionPtr origin = weak.lock();
  if (!origin) return;
  const bool lost = command.header == ConnectionLost;
  if (!lost) {
    if (origin->dismissed()) return;
    const Clock::time_point now = Clock::now();
    origin->last_activity_ = now;
    // Everything read since the last command, frames that did not decode
    // included.
    const std::int64_t total = origin->ReadByteTotal();
    std::int64_t bytes = total - origin->read_charged_;
    origin->read_charged_ = total;
    // Voice over the session has a budget of its own (SessionVoice), never
    // the one of chat and positions: its frame (header, marker, tag and
    // delimiter besides the body) is not charged here.
    if (command.header == ClientVoice && origin->proven()) {
      bytes -= std::min<std::int64_t>(bytes, static_cast<std::int64_t>(command.body.size()) + 19);
    }
    // So does the piece of a shared model the server asked for; stuffing
    // may double a frame, so up to twice its body goes uncharged.
    if (command.header == ClientModelPiece && origin->proven() &&
        origin->content().Expects(command.body)) {
      bytes -= std::min<std::int64_t>(bytes,
                                      2 * static_cast<std::int64_t>(command.body.size()) + 64);
    }
    const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
    if (!origin->closed() &&
        !origin->read_budget_.Spend(bytes, seconds, session_read_limit_, ReadBudgetDepth())) {
      Banish(*origin);
    }
  }
  const bool was_user = origin->proven();
  if (handler_) handler_(std::move(command), origin);
  // A user has gone: the others may send more.
  if (lost && was_user) RecomputeLimit();
}

void Server::Banish(ServerSession& session) {
  const bool proven = session.proven();
  // Before the proof the id is only claimed, perhaps someone else's.
  Logger::Info("Banished session: %d", proven ? session.id() : 0);
  ++banished_;
  const Clock::time_point until = Clock::now() + std::chrono::seconds(limits_.ban_seconds);
  if (proven) {
    // The key is the offender's own; its address may be everyone's.
    if (limits_.ban_seconds > 0 && key_bans_) {
      key_bans_->Banish(session.handshake().fingerprint(), std::chrono::seconds(limits_.ban_seconds));
    }
    for (const auto& weak : sessions_) {
      auto other = weak.lock();
      if (other && other.get() != &session && other->proven() &&
          other->handshake().fingerprint() == session.handshake().fingerprint()) {
        other->CloseQuietly();
      }
    }
  } else if (limits_.ban_seconds > 0) {
    // A key not proven may be anybody's: nobody's key is banned for it.
    const std::string address = session.global_ip_address();
    addresses_[address].limited_until = until;
    Logger::Info("Limiting %s to one unfinished session for %d s", address, limits_.ban_seconds);
  }
  std::string text = "You sent more than this world allows and were disconnected";
  if (proven && limits_.ban_seconds > 0) {
    text += "; your key may come back in " + std::to_string((limits_.ban_seconds + 59) / 60) +
            " min";
  }
  // The command that tipped it over is still handled; nothing after it.
  for (const auto& weak : sessions_) {
    if (auto self = weak.lock(); self.get() == &session) {
      Dismiss(self, BuildServerReason(proven ? kReasonBanned : kReasonOther, text + "."));
      return;
    }
  }
  session.CloseQuietly();
}

std::vector<Server::ServerSessionPtr> Server::Sessions() const {
  std::vector<ServerSessionPtr> open;
  for (const auto& weak : sessions_) {
    auto session = weak.lock();
    if (session && !session->closed() && session->online()) open.push_back(std::move(session));
  }
  return open;
}

namespace {
// Closing at once would cancel the write, and closing with unread input
// resets the connection, which can lose the reason on its way: the queue is
// watched, then the sending side is shut (the peer reads the reason and an
// end), and the socket is closed a little later.
void CloseWhenWritten(const Server::ServerSessionPtr& session,
                      const std::shared_ptr<boost::asio::steady_timer>& timer,
                      std::chrono::steady_clock::time_point give_up) {
  if (session->queued_bytes() == 0 || !session->online() ||
      std::chrono::steady_clock::now() >= give_up) {
    boost::system::error_code ignored;
    session->socket().shutdown(tcp::socket::shutdown_send, ignored);
    timer->expires_after(std::chrono::seconds(2));
    timer->async_wait([session, timer](const boost::system::error_code&) {
      session->CloseQuietly();
    });
    return;
  }
  timer->expires_after(std::chrono::milliseconds(10));
  timer->async_wait([session, timer, give_up](const boost::system::error_code& error) {
    if (!error) CloseWhenWritten(session, timer, give_up);
  });
}
}  // namespace

void Server::Dismiss(const ServerSessionPtr& session, const Command& reason) {
  if (session->dismissed_ || session->closed()) return;
  session->dismissed_ = true;
  // Sealed once the key offer is out: a refusal after it is then the
  // server's own, which nobody on the path can put in its place.
  session->SendSealed(reason);
  CloseWhenWritten(session, std::make_shared<boost::asio::steady_timer>(io_context_),
                   Clock::now() + std::chrono::seconds(2));
}

bool Server::IsKeyBanished(const std::string& fingerprint) {
  return key_bans_ && key_bans_->IsBanished(fingerprint);
}

void Server::LogRefusal(const std::string& address, const std::string& reason,
                        const std::string& line) {
  ++refused_;
  if (refusal_log_.Note(address, reason, Clock::now())) Logger::Info(line);
  ArmRefusalFlush();
}

void Server::ArmRefusalFlush() {
  if (refusal_flush_armed_) return;
  refusal_flush_armed_ = true;
  // A little after the interval, so the first line's 10 s are over.
  refusal_flush_.expires_after(RefusalLog::kInterval + std::chrono::milliseconds(100));
  refusal_flush_.async_wait([this](const boost::system::error_code& error) {
    refusal_flush_armed_ = false;
    if (!error && refusal_log_.Flush(Clock::now())) ArmRefusalFlush();
  });
}

std::string Server::RefusalFor(const std::string& address) {
  // Every attempt costs a token, refused ones too, so hammering keeps the
  // bucket empty.
  if (!TakeConnectToken(address)) return "too many connections";
  const bool limited = addresses_[address].limited_until > Clock::now();
  int total = 0, unproven = 0;
  for (const auto& weak : sessions_) {
    auto other = weak.lock();
    // A dismissed session is on its way out, sending nothing that counts.
    if (!other || other->closed() || other->dismissed() || other->global_ip_address() != address) {
      continue;
    }
    ++total;
    if (!other->proven()) ++unproven;
  }
  if (total >= limits_.max_sessions_per_address) return "too many sessions";
  if (unproven >= (limited ? 1 : limits_.max_unproven_per_address)) {
    return "too many unfinished sessions";
  }
  return {};
}

bool Server::TakeConnectToken(const std::string& address) {
  const int per_minute = limits_.max_connects_per_minute;
  if (per_minute <= 0) return true;
  const Clock::time_point now = Clock::now();
  auto [it, fresh] = addresses_.try_emplace(address);
  AddressState& state = it->second;
  if (fresh || state.refilled == Clock::time_point{}) {
    state.connect_tokens = per_minute;
  } else {
    const double seconds = std::chrono::duration<double>(now - state.refilled).count();
    state.connect_tokens = std::min<double>(per_minute, state.connect_tokens + seconds * per_minute / 60.0);
  }
  state.refilled = now;
  if (state.connect_tokens < 1) return false;
  state.connect_tokens -= 1;
  return true;
}

void Server::ArmDeadline(const ServerSessionPtr& session, Clock::duration after) {
  if (!session->deadline_) session->deadline_ = std::make_unique<boost::asio::steady_timer>(io_context_);
  session->deadline_->expires_after(after);
  std::weak_ptr<ServerSession> weak = session;
  session->deadline_->async_wait([this, weak](const boost::system::error_code& error) {
    auto self = weak.lock();
    if (!error && self) OnDeadline(self);
  });
}

void Server::OnDeadline(const ServerSessionPtr& session) {
  if (session->closed() || !session->online()) return;
  if (!session->proven() && limits_.handshake_timeout > 0) {
    if (timeout_log_.Allow("timed out sessions")) {
      Logger::Info("Handshake timeout, closing session from %s", session->global_ip_address());
    }
    session->CloseQuietly();
    return;
  }
  if (limits_.idle_timeout <= 0) return;
  const Clock::duration idle = std::chrono::seconds(limits_.idle_timeout);
  const Clock::duration quiet = Clock::now() - session->last_activity_;
  if (quiet >= idle && session->proven()) {
    Logger::Info("Idle timeout, closing session: %d", session->id());
    session->CloseQuietly();
    return;
  }
  ArmDeadline(session, quiet >= idle ? idle : idle - quiet);
}

namespace {
bool Reaches(const Server::ServerSession& session, Server::Audience audience) {
  return audience == Server::Audience::kAdmitted ||
         session.proven();
}
}  // namespace

void Server::SendAll(const Command& command, Audience audience) {
  const std::string packet = PlainPacket(command);
  for (const auto& weak : sessions_) {
    auto session = weak.lock();
    if (session && Reaches(*session, audience)) session->SendPacket(packet);
  }
}

void Server::SendOthers(const Command& command, const Session& except, Audience audience) {
  const int id = except.id();
  const std::string packet = PlainPacket(command);
  for (const auto& weak : sessions_) {
    auto session = weak.lock();
    if (session && session->id() != id && Reaches(*session, audience)) session->SendPacket(packet);
  }
}

void Server::SendUDPTest(const std::string& address, std::uint16_t port) {
  static const std::string kPacket = "QLN UDP Test Packet";
  udp::resolver resolver(io_context_);
  const auto endpoints = resolver.resolve(udp::v4(), address, std::to_string(port));
  if (endpoints.empty()) return;
  const udp::endpoint target = *endpoints.begin();
  for (int i = 0; i < 5; ++i) {
    boost::asio::post(io_context_, [this, target] {
      udp_socket_.async_send_to(boost::asio::buffer(kPacket), target,
                                [](const boost::system::error_code&, std::size_t) {});
    });
  }
}

void Server::ReceiveUDP() {
  udp_socket_.async_receive_from(
      boost::asio::buffer(udp_buffer_), udp_sender_,
      [this](const boost::system::error_code& error, std::size_t size) {
        // A refused earlier send (ICMP port unreachable from a client without
        // a UDP socket) shows up here; it is not a receive error.
        if (error && error != boost::asio::error::connection_refused) {
          if (error != boost::asio::error::operation_aborted) Logger::Error("%s", error.message());
          return;
        }
        if (!error && datagram_handler_ && size > 0 &&
            static_cast<std::uint8_t>(udp_buffer_[0]) == voice::kMarker) {
          datagram_handler_(std::string_view(udp_buffer_.data(), size), udp_sender_);
        }
        ReceiveUDP();
      });
}

void Server::SendDatagram(const udp::endpoint& to, std::string datagram) {
  auto bytes = std::make_shared<std::string>(std::move(datagram));
  udp_socket_.async_send_to(boost::asio::buffer(*bytes), to,
                            [bytes](const boost::system::error_code&, std::size_t) {});
}

Server::Load Server::TakeLoad() {
  Load load;
  for (const auto& weak : sessions_) {
    auto session = weak.lock();
    if (session && !session->closed() && session->online()) ++load.sessions_open;
  }
  load.bytes_read = traffic_->read.exchange(0);
  load.bytes_written = traffic_->written.exchange(0);
  load.refused = std::exchange(refused_, 0);
  load.banished = std::exchange(banished_, 0);
  return load;
}

void Server::Prune() {
  sessions_.remove_if([](const std::weak_ptr<ServerSession>& weak) { return weak.expired(); });
  // Addresses with a full bucket and no ban are like ones never seen.
  const Clock::time_point now = Clock::now();
  const double per_minute = limits_.max_connects_per_minute;
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    const double seconds = std::chrono::duration<double>(now - it->second.refilled).count();
    const bool refilled = it->second.connect_tokens + seconds * per_minute / 60.0 >= per_minute;
    it = it->second.limited_until <= now && refilled ? addresses_.erase(it) : std::next(it);
  }
}

}  // namespace network
