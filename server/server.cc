#include "server/server.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "network/header.h"
#include "network/logger.h"

namespace network {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

Server::ServerSession::ServerSession(boost::asio::io_context& io_context)
    : Session(io_context) {}

void Server::ServerSession::Start() {
  socket().set_option(tcp::no_delay(true));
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

Server::Server(std::uint16_t port)
    : acceptor_(io_context_), udp_socket_(io_context_), accept_retry_(io_context_) {
  const tcp::endpoint endpoint(tcp::v4(), port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(tcp::socket::max_listen_connections);
  port_ = acceptor_.local_endpoint().port();
  udp_socket_.open(udp::v4());
  udp_socket_.bind(udp::endpoint(udp::v4(), port_));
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
    // The prepared session is still unused: accept into it again.
    Logger::Error("accept: %s", error.message());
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
    Logger::Error("%s", e.what());
    RetrySoon([this] { PrepareNextSession(); });
  }
}

void Server::Admit(const ServerSessionPtr& session) {
  if (session_read_limit_ <= min_session_read_average_) RecomputeAfterDepartures();
  if (session_read_limit_ <= min_session_read_average_) {
    Logger::Info("Refuse Session");
    session->SyncSend(BuildServerFull());
    session->CloseQuietly();
    return;
  }
  std::weak_ptr<ServerSession> weak = session;
  session->SetHandler(std::make_shared<CommandHandler>(
      [this, weak](Command command) { Deliver(weak, std::move(command)); }));
  session->SetSendQueueLimit(send_queue_limit_, [weak, limit = send_queue_limit_] {
    if (auto self = weak.lock()) {
      Logger::Error("Send queue over %d bytes, closing session: %d", limit, self->id());
      self->CloseQuietly();
    }
  });
  session->Start();
  sessions_.push_back(weak);
  session->Send(BuildServerRequestFingerprint());
  const int n = static_cast<int>(sessions_.size());
  const int limit = LimitFor(n);
  limit_sessions_ = n;
  session->Send(BuildServerReadLimit(session_read_limit_));
  if (limit != session_read_limit_) {
    session_read_limit_ = limit;
    SendOthers(BuildServerReadLimit(limit), *session);
  }
}

int Server::LimitFor(int sessions) const {
  return std::min(max_session_read_average_, max_total_read_average_ / (sessions + 1));
}

void Server::RecomputeAfterDepartures() {
  // The limit only falls as sessions are admitted; once it has reached the
  // minimum nobody is admitted, so without this a server that was full once
  // would refuse everyone for good.
  Prune();
  const int n = static_cast<int>(sessions_.size());
  if (n >= limit_sessions_) return;
  limit_sessions_ = n;
  const int limit = LimitFor(n);
  if (limit == session_read_limit_) return;
  session_read_limit_ = limit;
  SendAll(BuildServerReadLimit(limit));
}

void Server::Deliver(const std::weak_ptr<ServerSession>& weak, Command command) {
  const ServerSessionPtr origin = weak.lock();
  if (!origin) return;
  if (command.header != ConnectionLost && !origin->closed() &&
      origin->GetReadByteAverage() > static_cast<double>(session_read_limit_)) {
    Logger::Info("Banished session: %d", origin->id());
    origin->CloseQuietly();
  }
  if (handler_) handler_(std::move(command), origin);
}

namespace {
bool Reaches(const Server::ServerSession& session, Server::Audience audience) {
  return audience == Server::Audience::kAdmitted ||
         session.phase == Server::ServerSession::Phase::kProven;
}
}  // namespace

void Server::SendAll(const Command& command, Audience audience) {
  for (const auto& weak : sessions_) {
    auto session = weak.lock();
    if (session && Reaches(*session, audience)) session->Send(command);
  }
}

void Server::SendOthers(const Command& command, const Session& except, Audience audience) {
  const int id = except.id();
  for (const auto& weak : sessions_) {
    auto session = weak.lock();
    if (session && session->id() != id && Reaches(*session, audience)) session->Send(command);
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
      [this](const boost::system::error_code& error, std::size_t) {
        // A refused earlier send (ICMP port unreachable from a client without
        // a UDP socket) shows up here; it is not a receive error.
        if (error && error != boost::asio::error::connection_refused) {
          if (error != boost::asio::error::operation_aborted) Logger::Error("%s", error.message());
          return;
        }
        ReceiveUDP();  // datagrams to the server are read and dropped
      });
}

void Server::Prune() {
  sessions_.remove_if([](const std::weak_ptr<ServerSession>& weak) { return weak.expired(); });
}

}  // namespace network
