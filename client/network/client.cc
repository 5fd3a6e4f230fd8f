#include "client/network/client.h"

#include <iostream>
#include <utility>

#include "network/encrypter.h"
#include "network/header.h"
#include "network/logger.h"

namespace network {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

Client::Client(const std::string& public_key, const std::string& private_key,
               const std::string& host, std::uint16_t port, std::uint16_t udp_port) {
  try {
    const std::string service = std::to_string(port);
    tcp::resolver resolver(io_context_);
    endpoints_ = resolver.resolve(host, service);
    udp::resolver udp_resolver(io_context_);
    auto udp_endpoints = udp_resolver.resolve(udp::v4(), host, service);

    session_ = std::make_shared<ClientSession>(io_context_, endpoints_, udp_endpoints, udp_port);
    session_->set_global_ip_address("127.0.0.1");
    session_->set_udp_port(udp_port);

    session_->encrypter().SetPublicKey(public_key);
    session_->encrypter().SetPrivateKey(private_key);

    Logger::Info("Starting common key exchange...");
    Logger::Info("Checking local public key encryption key pair...");
    if (!session_->encrypter().CheckKeyPair()) {
      Logger::Error("Incorrect local key pair");
    }

    session_->SetHandler(std::make_shared<CommandHandler>(
        [this, public_key](Command command) { HandleCommand(command, public_key); }));

    Logger::Info("Starting a new session...");
    session_->Start();

    thread_ = std::thread([this] {
      try {
        io_context_.run();
      } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
      }
    });
  } catch (const std::exception& e) {
    Logger::Error("%s", e.what());
  }
}

Client::~Client() {
  if (session_) {
    // Sockets belong to the network thread while it runs: close them there.
    auto session = session_;
    asio::post(io_context_, [session] {
      try {
        session->Close();
      } catch (const std::exception& e) {
        Logger::Error("%s", e.what());
      }
    });
  }
  if (thread_.joinable()) thread_.join();
  if (session_) {
    // The loop may have run out of work before the close was posted.
    try {
      session_->Close();
    } catch (const std::exception& e) {
      Logger::Error("%s", e.what());
    }
    // The handler points back at this object.
    session_->SetHandler(nullptr);
  }
}

bool Client::CommandQueueEmpty() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_.empty();
}

Command Client::PopCommand() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  if (queue_.empty()) return Command();
  Command command = std::move(queue_.front());
  queue_.pop_front();
  return command;
}

bool Client::IsOwnPosition(const Command& command) const {
  if (command.header != ServerPlayerPosition) return false;
  std::uint32_t id = 0;
  std::int16_t x, y, z;
  std::uint8_t theta;
  std::int8_t vy;
  try {
    ParseServerPlayerPosition(command.body, id, x, y, z, theta, vy);
  } catch (const MalformedBody&) {
    return false;  // left to the caller's own parsing
  }
  return id == 0 || (session_ && static_cast<int>(id) == session_->id());
}

void Client::Push(const Command& command) {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  queue_.push_back(command);
}

// Network thread. The handshake steps answer the server; every command, the
// handshake ones and the connection-lost notice included, then goes to the
// queue for the main thread.
void Client::HandleCommand(const Command& command, const std::string& public_key) {
  try {
    SessionPtr session = command.session.lock();
    switch (command.header) {
      case ServerStartEncryption:
        if (session) {
          Logger::Info("Start encrypted session");
          session->EnableEncryption();
        }
        break;
      case ServerCryptedKey:
        if (session) {
          Logger::Info("Receive common key and server signature");
          std::string crypted_key, signature;
          std::uint32_t id = 0;
          ParseServerCryptedKey(command.body, crypted_key, signature, id);
          session->set_id(static_cast<int>(id));
          session->encrypter().SetCryptedKey(crypted_key);
          session->Send(BuildClientKeyReceived());
        }
        break;
      case ServerRequestPublicKey:
        if (session) {
          Logger::Info("Receive local public key request");
          Logger::Info("Send local public key...");
          session->Send(BuildClientPublicKey(public_key));
        }
        break;
      case ServerRequestFingerprint:
        if (session) {
          Logger::Info("Receive local public key fingerprint request");
          Logger::Info("Send local public key fingerprint...");
          session->Send(BuildClientFingerprint(Encrypter::GetHash(public_key), kProtocolVersion,
                                               session->udp_port()));
        }
        break;
      case ServerReadLimit: {
        std::uint16_t limit = 0;
        ParseServerReadLimit(command.body, limit);
        read_limit_ = limit;
        break;
      }
      case ServerFull:
        Logger::Error("Server too crowded");
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    // A short body must not end the network thread; the command is still
    // queued and the application's own parsing decides about it.
    Logger::Error("Bad command %d: %s", command.header, e.what());
  }
  Push(command);
}

Client::ClientSession::ClientSession(asio::io_context& io_context,
                                     tcp::resolver::results_type endpoints,
                                     udp::resolver::results_type udp_endpoints,
                                     std::uint16_t udp_port)
    : Session(io_context),
      endpoints_(std::move(endpoints)),
      udp_socket_(io_context),
      udp_endpoints_(std::move(udp_endpoints)) {
  udp_socket_.open(udp::v4());
  udp_socket_.bind(udp::endpoint(udp::v4(), udp_port));
}

void Client::ClientSession::Start() {
  auto self = std::static_pointer_cast<ClientSession>(shared_from_this());
  asio::async_connect(socket(), endpoints_,
                      [self](const boost::system::error_code& error, const tcp::endpoint&) {
                        self->OnConnect(error);
                      });
  ReceiveUdp();
}

void Client::ClientSession::OnConnect(const boost::system::error_code& error) {
  if (error) {
    // No retry and nothing queued; the owner may look and try again.
    connect_failed_ = true;
    return;
  }
  boost::system::error_code option_error;
  socket().set_option(tcp::no_delay(true), option_error);
  if (option_error) {
    // Only latency suffers; the connection itself is fine.
    Logger::Error("set_option: %s", option_error.message());
  }
  BeginRead();
}

void Client::ClientSession::ReceiveUdp() {
  auto self = std::static_pointer_cast<ClientSession>(shared_from_this());
  udp_socket_.async_receive_from(
      asio::buffer(udp_buffer_), udp_sender_,
      [self](const boost::system::error_code& error, std::size_t) {
        if (error) {
          // Our own close at shutdown is no error worth a line.
          if (error != asio::error::operation_aborted) Logger::Error(L"UDP\u3000Error");
          return;
        }
        self->ReceiveUdp();  // the test datagrams carry nothing we need
      });
}

void Client::ClientSession::Close() {
  Session::Close();
  boost::system::error_code error;
  udp_socket_.close(error);
  if (error) throw boost::system::system_error(error, "close");
}

}  // namespace network
