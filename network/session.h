// One TCP connection seen from one end: the socket, the connection's cipher,
// the frame reader and the queue of outgoing frames. Always held by shared
// pointers; pending reads and writes keep the session alive.
//
// Completions run on the thread of the io_context. Send may be called from
// any thread: each frame is serialized (and so encrypted) and appended to the
// session's output buffer in one step under a lock, so frames go out in the
// order their cipher state ran. What gathers there goes out in one write per
// pass of the event loop: a broadcast puts a frame on every session, and a
// system call and a posted operation per frame were where a busy server's
// time and memory went.
#pragma once

#include <array>
#include <atomic>
#include <utility>
#include <boost/asio.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/command.h"
#include "network/encrypter.h"
#include "network/framing.h"
#include "network/logger.h"
#include "network/read_window.h"

namespace network {

using CommandHandler = std::function<void(Command)>;
using CommandHandlerPtr = std::shared_ptr<CommandHandler>;

// Bytes a group of sessions read and wrote, shared by all of them (the
// server's load report). Any thread may add.
struct TrafficCount {
  std::atomic<std::uint64_t> read{0};
  std::atomic<std::uint64_t> written{0};
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(boost::asio::io_context& io_context);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Subclasses connect or accept and then call BeginRead.
  virtual void Start() = 0;
  // Closes the socket; a failure throws boost::system::system_error ("close").
  virtual void Close();

  // Queues one frame for the event loop to write.
  void Send(const Command& command);
  // Queues one frame sealed with the frame keys even before encryption is
  // on: what only the holder of the session's key can open (a refusal
  // after the key offer). Plain where the session has no frame keys.
  void SendSealed(const Command& command);
  // Queues one frame of a packet made by PlainPacket: a broadcast compresses
  // its message once, not once per receiver.
  void SendPacket(const std::string& packet);
  // Queues the frames of all `commands` as one write.
  void SendBatch(const std::vector<Command>& commands);
  // Writes one frame on the calling thread, bypassing the queue. A write
  // error is printed on standard output and not raised.
  void SyncSend(const Command& command);

  // Receives every decoded command and the connection-lost notice. May be
  // set before Start; with none, frames are counted and dropped.
  void SetHandler(CommandHandlerPtr handler);

  // Outgoing frames are encrypted from now on; there is no way back.
  void EnableEncryption();
  bool IsEncrypted() const;

  // Recent receive rate in bytes per second (event loop thread only).
  double GetReadByteAverage() const;
  // Bytes counted for the read rate since the session began.
  std::int64_t ReadByteTotal() const { return read_window_.total(); }

  // The first read or write error ends the session: the handler gets
  // ConnectionLost (with the id once it is 1 or more) exactly once.
  void HandleError(const boost::system::error_code& error);
  bool online() const;

  // Framing with this session's mode and cipher (see framing.h).
  std::string Serialize(const Command& command);
  // The command's session is this one; throws MalformedFrame.
  Command Deserialize(const std::string& frame);

  // Bytes of frames sent and not yet written, the write in flight included:
  // all the session holds for sending. Counted when Send is called, so a
  // burst of sends from one handler sees its own growth.
  std::size_t queued_bytes() const;
  // Calls `on_exceeded` (once) when a frame is sent while more than `limit`
  // bytes are already waiting: at once when Send runs on the event loop
  // thread, else posted to it. The frame is still queued; the owner decides,
  // usually by closing the session. Set it before Start.
  void SetSendQueueLimit(std::size_t limit, std::function<void()> on_exceeded);

  // Whether a line about this session's input may be logged now: a few a
  // second, so a peer cannot fill the log (event loop thread only).
  bool MayLog();

  // Adds this session's received and written bytes to `count` from now on;
  // set it before Start.
  void CountTraffic(std::shared_ptr<TrafficCount> count) { traffic_ = std::move(count); }

  int id() const;
  void set_id(int id);
  std::uint16_t udp_port() const;
  void set_udp_port(std::uint16_t port);
  std::string global_ip_address() const;
  void set_global_ip_address(const std::string& address);

  Encrypter& encrypter() { return encrypter_; }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  boost::asio::io_context& io_context() { return io_context_; }

  // Ordered by id.
  bool operator<(const Session& other) const { return id() < other.id(); }

 protected:
  // Arms the read loop; call from Start once the socket is connected.
  void BeginRead();

 private:
  void OnRead(const boost::system::error_code& error, std::size_t size);
  // Appends sealed frames to the output buffer (send_mutex_ held).
  void Append(const std::string& frames);
  void HandleFrame(const std::string& frame);
  // Starts a write of what has gathered, unless one is in flight.
  void Flush();
  void OnWrite(const boost::system::error_code& error);
  CommandHandlerPtr handler() const;

  boost::asio::io_context& io_context_;
  boost::asio::ip::tcp::socket socket_;
  Encrypter encrypter_;
  std::atomic<bool> encrypted_{false};

  FrameCutter cutter_;
  std::array<char, 4096> read_chunk_{};

  std::mutex send_mutex_;  // serialize-and-append, the output buffer, and SyncSend
  std::string pending_;        // frames not yet in a write (send_mutex_)
  bool flush_posted_ = false;  // a Flush is on its way (send_mutex_)
  std::string writing_;        // the write in flight (event loop only)
  bool write_in_flight_ = false;  // event loop only
  // A buffer that grew for a burst is given back past this.
  static constexpr std::size_t kKeptBufferBytes = 64 << 10;
  std::atomic<std::size_t> queued_bytes_{0};
  std::size_t send_queue_limit_ = 0;  // 0: none
  std::function<void()> on_send_queue_exceeded_;
  std::atomic<bool> send_queue_exceeded_{false};

  mutable std::mutex state_mutex_;  // handler, address
  CommandHandlerPtr handler_;
  std::string global_ip_address_;
  std::atomic<std::uint16_t> udp_port_{0};
  std::atomic<bool> online_{true};
  ReadWindow read_window_;
  LogThrottle log_throttle_;
  std::shared_ptr<TrafficCount> traffic_;
  std::atomic<int> id_{0};
};

using SessionPtr = std::shared_ptr<Session>;
using SessionWeakPtr = std::weak_ptr<Session>;

}  // namespace network
