/*
 * Carries frames between one TCP socket and a command handler. Outgoing commands are serialized
 * and appended to pending_ under send_mutex_; a posted Flush swaps that buffer into writing_ for a
 * single async_write, whose completion calls Flush again for what gathered meanwhile. Incoming
 * chunks are cut into frames, decoded and passed to the handler before the next read is armed.
 * Asynchronous read and write errors meet in HandleError, which reports the loss once. Posted work
 * holds a shared pointer, so a shared_ptr must own the session before the first send or read.
 */
#include "network/session.h"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <vector>

#include "network/header.h"
#include "network/logger.h"

namespace network {
namespace {
std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }
}  // namespace

Session::Session(boost::asio::io_context& io_context)
    : io_context_(io_context), socket_(io_context), read_window_(Now()) {}

Session::~Session() = default;

void Session::Close() {
  boost::system::error_code error;
  socket_.close(error);
  if (error) throw boost::system::system_error(error, "close");
}

std::string Session::Serialize(const Command& command) {
  return SerializeFrame(command, encrypted_ ? &encrypter_ : nullptr);
}

Command Session::Deserialize(const std::string& frame) {
  Command command = DeserializeFrame(frame, encrypter_);
  // A weak pointer, so a command kept somewhere does not keep the session and its socket alive.
  command.session = weak_from_this();
  return command;
}

void Session::Send(const Command& command) {
  // Serializing advances the cipher, so serializing and appending are one step.
  std::lock_guard<std::mutex> lock(send_mutex_);
  Append(Serialize(command));
}

void Session::SendPacket(const std::string& packet) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  Append(FramePacket(packet, encrypted_ ? &encrypter_ : nullptr));
}

void Session::SendSealed(const Command& command) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  // encrypted_ is left alone: with frame keys present but encryption not yet on, this frame is
  // sealed while a following Send still goes out plain.
  const bool sealed = encrypted_ || encrypter_.has_frame_keys();
  Append(SerializeFrame(command, sealed ? &encrypter_ : nullptr));
}

void Session::SendBatch(const std::vector<Command>& commands) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  std::string frames;
  for (const Command& command : commands) frames += Serialize(command);
  if (!frames.empty()) Append(frames);
}

void Session::Append(const std::string& frames) {
  pending_ += frames;
  // The limit is held against the count before this frame: with a limit of 100 and 100 bytes
  // waiting, a 50-byte frame passes, and the next one finds 150 and trips the callback.
  const std::size_t before = queued_bytes_.fetch_add(frames.size());
  if (!flush_posted_) {
    flush_posted_ = true;
    boost::asio::post(io_context_, [self = shared_from_this()] { self->Flush(); });
  }
  if (send_queue_limit_ == 0 || before <= send_queue_limit_ || send_queue_exceeded_.exchange(true)) {
    return;
  }
  if (!on_send_queue_exceeded_) return;
  if (io_context_.get_executor().running_in_this_thread()) {
    // The caller still holds send_mutex_, which is not recursive, so the callback must not send on
    // this session.
    on_send_queue_exceeded_();
  } else {
    boost::asio::post(io_context_, [self = shared_from_this()] { self->on_send_queue_exceeded_(); });
  }
}

void Session::SyncSend(const Command& command) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  const std::string frame = Serialize(command);
  boost::system::error_code error;
  const std::size_t written = boost::asio::write(socket_, boost::asio::buffer(frame), error);
  // Counted before the error is looked at, since a write that broke off may still have moved some
  // bytes.
  if (traffic_) traffic_->written += written;
  if (error) std::cout << boost::system::system_error(error, "write").what() << std::endl;
}

void Session::Flush() {
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    flush_posted_ = false;
    if (write_in_flight_ || pending_.empty()) return;
    // OnWrite has emptied writing_ by now, so the swap leaves pending_ empty and ready for new
    // frames.
    writing_.swap(pending_);
  }
  write_in_flight_ = true;
  // The buffer stays untouched, and so valid, until the write completes.
  boost::asio::async_write(socket_, boost::asio::buffer(writing_),
                           [self = shared_from_this()](const boost::system::error_code& error,
                                                       std::size_t) { self->OnWrite(error); });
}

void Session::OnWrite(const boost::system::error_code& error) {
  write_in_flight_ = false;
  const std::size_t written = writing_.size();
  // clear() keeps the allocation for the next write, while the swap frees it: a 200 KiB burst is
  // given back, a 10 KiB buffer stays.
  if (writing_.capacity() > kKeptBufferBytes) {
    std::string().swap(writing_);
  } else {
    writing_.clear();
  }
  if (error) {
    // Nothing is retried; later frames start a fresh write that fails in turn.
    {
      std::lock_guard<std::mutex> lock(send_mutex_);
      // Append grows pending_ and the counter under this same lock, so both drop together: with
      // 300 bytes in the failed write and 200 waiting, 500 come off.
      queued_bytes_ -= written + pending_.size();
      std::string().swap(pending_);
    }
    HandleError(error);
    return;
  }
  if (traffic_) traffic_->written += written;
  queued_bytes_ -= written;
  Flush();
}

std::size_t Session::queued_bytes() const { return queued_bytes_; }

void Session::SetSendQueueLimit(std::size_t limit, std::function<void()> on_exceeded) {
  send_queue_limit_ = limit;
  on_send_queue_exceeded_ = std::move(on_exceeded);
}

void Session::BeginRead() {
  socket_.async_read_some(boost::asio::buffer(read_chunk_),
                          [self = shared_from_this()](const boost::system::error_code& error,
                                                      std::size_t size) {
                            self->OnRead(error, size);
                          });
}

void Session::OnRead(const boost::system::error_code& error, std::size_t size) {
  if (error) {
    HandleError(error);
    return;
  }
  if (traffic_) traffic_->read += size;
  for (const std::string& frame : cutter_.Feed(read_chunk_.data(), size)) {
    // A session closed by one of these commands (banished, over a limit)
    // handles nothing more of what it sent.
    if (!socket_.is_open()) break;
    HandleFrame(frame);
  }
  // Checked after the frames that Feed returned; leaving without BeginRead ends the read loop.
  if (cutter_.overflowed()) {
    Logger::Error("Receive buffer exceeded %d bytes without a delimiter", kMaxReceiveBuffer);
    HandleError(boost::asio::error::message_size);
    return;
  }
  // The chunk has been used up, so read_chunk_ may be filled again. After a break on a closed
  // socket this read completes with an error, which leads to HandleError.
  BeginRead();
}

void Session::HandleFrame(const std::string& frame) {
  if (frame.empty()) {
    read_window_.Add(0, Now());
    if (MayLog()) Logger::Error("Too short data");
    return;
  }
  // The local shared pointer keeps the function alive while it runs, even if SetHandler replaces
  // it meanwhile.
  const CommandHandlerPtr current = handler();
  if (!current || !*current) {
    read_window_.Add(static_cast<std::int64_t>(frame.size()), Now());
    return;
  }
  Command command;
  try {
    command = Deserialize(frame);
  } catch (const RejectedFrame& e) {
    // Someone else's bytes are in the stream: nothing after them can be
    // trusted either, so the rest of the read goes with the connection.
    Logger::Error("%s, closing session: %d", e.what(), id());
    boost::system::error_code ignored;
    // A failure to close must not stop the report below. The closed socket also makes OnRead drop
    // the frames left in this read.
    socket_.close(ignored);
    HandleError(boost::asio::error::connection_aborted);
    return;
  } catch (const MalformedFrame& e) {
    read_window_.Add(static_cast<std::int64_t>(frame.size()), Now());
    if (MayLog()) Logger::Error(e.what());
    return;
  }
  // What a frame costs is what it decodes to: a small compressed frame can
  // carry 64 KiB that the server then copies to everyone.
  read_window_.Add(
      static_cast<std::int64_t>(std::max(frame.size(), command.body.size() + 1)), Now());
  (*current)(std::move(command));
}

void Session::HandleError(const boost::system::error_code&) {
  // The exchange lets just the first caller through. It flips even with no handler set, so one
  // installed later hears nothing of the loss.
  if (!online_.exchange(false)) return;
  const CommandHandlerPtr current = handler();
  if (!current || !*current) return;
  (*current)(BuildConnectionLost(id_));
}

bool Session::online() const { return online_; }

bool Session::MayLog() { return log_throttle_.Allow(global_ip_address()); }

void Session::SetHandler(CommandHandlerPtr handler) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  handler_ = std::move(handler);
}

CommandHandlerPtr Session::handler() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return handler_;
}

void Session::EnableEncryption() { encrypted_ = true; }
bool Session::IsEncrypted() const { return encrypted_; }

double Session::GetReadByteAverage() const { return read_window_.Average(Now()); }

int Session::id() const { return id_; }
void Session::set_id(int id) { id_ = id; }
std::uint16_t Session::udp_port() const { return udp_port_; }
void Session::set_udp_port(std::uint16_t port) { udp_port_ = port; }

std::string Session::global_ip_address() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return global_ip_address_;
}

void Session::set_global_ip_address(const std::string& address) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  global_ip_address_ = address;
}

}  // namespace network
