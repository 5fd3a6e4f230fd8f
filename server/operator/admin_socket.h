// The server's admin socket: a Unix stream socket in the server's folder
// (network/admin_request.h) through which qln-admin asks for the operator's
// commands. Mode 0600 and a check of the peer's user, so only the server's
// own user (or root) gets an answer; nothing of it is reachable from the
// network.
//
// A local peer cannot stall or grow the server through it: one request per
// connection, at most kMaxAdminRequestBytes, five seconds for the whole
// exchange, a few connections at a time. Event loop thread only.
#pragma once

#include <boost/asio.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class AdminSocket {
 public:
  struct Answer {
    int status;  // network::AdminStatus
    std::string text;
  };
  using Handler = std::function<Answer(const std::vector<std::string>& words)>;

  static constexpr int kMaxConnections = 8;

  // Binds network::kAdminSocketName in `dir`; a stale socket file of a
  // server that is gone is replaced. Throws std::runtime_error when another
  // server answers on it, the name is taken by something else, or binding
  // fails.
  AdminSocket(boost::asio::io_context& io_context, const std::filesystem::path& dir,
              Handler handler);
  // Removes the socket file.
  ~AdminSocket();
  AdminSocket(const AdminSocket&) = delete;
  AdminSocket& operator=(const AdminSocket&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Connection;
  void Accept();
  void Serve(const std::shared_ptr<Connection>& connection);
  void Reply(const std::shared_ptr<Connection>& connection, const std::string& line);

  boost::asio::io_context& io_context_;
  std::filesystem::path path_;
  Handler handler_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  int connections_ = 0;
};
