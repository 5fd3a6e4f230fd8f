/*
 * Answers one short text request per local connection. The constructor claims the socket path and
 * starts Accept, which re-arms itself and hands each accepted peer to Serve. Serve checks who the
 * peer is, starts a deadline and reads up to a newline; Reply then runs the handler in the same
 * thread and writes status and text back. The pending callbacks share ownership of the Connection,
 * so it lives until the last of them has run, and connections_ counts those between admission and
 * close.
 */
#include "server/operator/admin_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "network/admin_request.h"
#include "network/logger.h"

using boost::asio::local::stream_protocol;

struct AdminSocket::Connection {
  explicit Connection(boost::asio::io_context& io_context)
      : socket(io_context), timer(io_context), buffer(network::kMaxAdminRequestBytes + 1) {}
  stream_protocol::socket socket;
  boost::asio::steady_timer timer;
  // One byte more than the largest request, for the newline that ends it; a full buffer without a
  // newline fails the read with not_found.
  boost::asio::streambuf buffer;
  // Kept here because async_write does not copy the bytes it sends; they must outlive Reply.
  std::string answer;
};

namespace {

// Whether a server answers on the socket file at `path`.
bool Answered(const std::filesystem::path& path, boost::asio::io_context& io_context) {
  stream_protocol::socket probe(io_context);
  boost::system::error_code error;
  probe.connect(stream_protocol::endpoint(path.string()), error);
  return !error;
}

}  // namespace

AdminSocket::AdminSocket(boost::asio::io_context& io_context, const std::filesystem::path& dir,
                         Handler handler)
    : io_context_(io_context),
      path_(dir / network::kAdminSocketName),
      handler_(std::move(handler)),
      acceptor_(io_context) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link at this path counts as "not a socket" and is
  // left alone.
  if (::lstat(path_.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      throw std::runtime_error(path_.string() + " exists and is not a socket");
    }
    // A file nobody listens on refuses the connect; it has to be unlinked, as bind fails on a path
    // that exists.
    if (Answered(path_, io_context_)) {
      throw std::runtime_error("another server answers on " + path_.string());
    }
    ::unlink(path_.c_str());  // left by a server that was killed
  }
  acceptor_.open(stream_protocol());
  acceptor_.bind(stream_protocol::endpoint(path_.string()));
  // Nobody can connect before listen, so the mode is set before anyone could.
  if (::chmod(path_.c_str(), 0600) != 0) {
    // Read before the unlink, which may overwrite errno.
    const std::string reason = std::strerror(errno);
    ::unlink(path_.c_str());
    throw std::runtime_error("chmod " + path_.string() + ": " + reason);
  }
  acceptor_.listen();
  Accept();
}

AdminSocket::~AdminSocket() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  ::unlink(path_.c_str());
}

void AdminSocket::Accept() {
  auto connection = std::make_shared<Connection>(io_context_);
  acceptor_.async_accept(connection->socket,
                         [this, connection](const boost::system::error_code& error) {
                           // Closing the acceptor lands here; returning without touching `this`
                           // ends the loop, even when the object is already gone. After other
                           // errors accepting goes on.
                           if (error == boost::asio::error::operation_aborted) return;
                           if (!error) Serve(connection);
                           Accept();
                         });
}

void AdminSocket::Serve(const std::shared_ptr<Connection>& connection) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // The kernel fills in the peer's user id, so the peer has no say in it; a failed lookup is
  // refused like a stranger.
  const bool known = ::getsockopt(connection->socket.native_handle(), SOL_SOCKET, SO_PEERCRED,
                                  &peer, &size) == 0;
  if (!known || (peer.uid != ::geteuid() && peer.uid != 0)) {
    Logger::Error("Admin socket: refused a connection from user %d", known ? peer.uid : -1);
    return;  // the connection closes as it goes out of scope
  }
  // Turned away without an answer and before being counted, so nothing has to be given back.
  if (connections_ >= kMaxConnections) return;
  ++connections_;
  // Never re-armed: reading, the handler and writing share these five seconds. Closing the socket
  // makes the pending read or write fail, and that callback lowers the count.
  connection->timer.expires_after(std::chrono::seconds(5));
  connection->timer.async_wait([this, connection](const boost::system::error_code& error) {
    if (error) return;
    boost::system::error_code ignored;
    connection->socket.close(ignored);  // a peer that sends or reads nothing
  });
  boost::asio::async_read_until(
      connection->socket, connection->buffer, '\n',
      [this, connection](const boost::system::error_code& error, std::size_t length) {
        if (error) {
          if (error == boost::asio::error::not_found) {
            Logger::Error("Admin socket: a request over %d bytes, dropped",
                          network::kMaxAdminRequestBytes);
          }
          // An admitted connection is counted down once: here if the read fails, otherwise when
          // Reply's write ends.
          --connections_;
          connection->timer.cancel();
          return;
        }
        std::string line(boost::asio::buffers_begin(connection->buffer.data()),
                         boost::asio::buffers_begin(connection->buffer.data()) + length - 1);
        Reply(connection, line);
      });
}

void AdminSocket::Reply(const std::shared_ptr<Connection>& connection, const std::string& line) {
  // Decoding errors and the handler's own exceptions both become a failed answer, so the peer
  // still gets a reply.
  Answer answer{network::kAdminFailed, ""};
  try {
    answer = handler_(network::DecodeAdminRequest(line));
  } catch (const std::exception& e) {
    answer = {network::kAdminFailed, e.what()};
  }
  if (!answer.text.empty() && answer.text.back() != '\n') answer.text += '\n';
  // The status stands alone on the first line: status 2 with the text "no" goes out as "2\nno\n".
  connection->answer = std::to_string(answer.status) + "\n" + answer.text;
  boost::asio::async_write(connection->socket, boost::asio::buffer(connection->answer),
                           [this, connection](const boost::system::error_code&, std::size_t) {
                             --connections_;
                             connection->timer.cancel();
                             boost::system::error_code ignored;
                             connection->socket.shutdown(stream_protocol::socket::shutdown_both,
                                                         ignored);
                             connection->socket.close(ignored);
                           });
}
