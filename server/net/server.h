// The server's network side: the event loop, the TCP acceptor and the UDP
// socket on one port number, and the list of admitted sessions.
//
// Admission is by read budget. Users are the sessions that have proven their
// key; with n users each may send min(max_session, max_total / (n + 1))
// bytes a second, announced with command 14. A newcomer is taken while that
// limit is above min_session_read_average, checked when it connects and
// again when it proves its key, so users arriving at once never push the
// world past its capacity: one too many is refused with command 15. The
// limit follows the number of users both ways.
//
// Each session's reading is charged to a token bucket (read_budget.h) that
// fills at the limit and holds the largest message plus a login. A session
// that empties it is closed ("banished"): a proven user's key is refused for
// ban_seconds; a session that never proved a key only limits its address to
// one unfinished session for that long, so others behind the same address
// still get in. The command that tipped it over is still handled, nothing it
// sent after that.
//
// Against one address with many connections: a cap on its sessions and on
// its unfinished ones, a rate of new connections, a deadline for the key
// exchange and an idle timeout after it.
//
// Everything runs on the thread that calls Start; only Stop may be called
// from elsewhere.
#pragma once

#include <boost/asio.hpp>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "network/command.h"
#include "network/header.h"
#include "network/logger.h"
#include "network/session.h"
#include "server/net/handshake.h"
#include "server/net/key_bans.h"
#include "server/net/session_content.h"
#include "server/net/session_voice.h"
#include "server/net/read_budget.h"
#include "server/net/refusal_log.h"

namespace network {

class Server {
 public:
  class ServerSession : public Session {
   public:
    using Phase = Handshake::Phase;

    explicit ServerSession(boost::asio::io_context& io_context);

    // No-delay, keepalive, peer address, then reading. Throws "set_option"
    // or "remote_endpoint" for a socket that is already gone.
    void Start() override;
    // Closes once; later calls and close errors are swallowed, since a
    // session is closed from places that cannot stop for it.
    void CloseQuietly();
    bool closed() const { return closed_; }

    Handshake& handshake() { return handshake_; }
    SessionVoice& voice() { return voice_; }
    SessionContent& content() { return content_; }
    const Handshake& handshake() const { return handshake_; }
    bool proven() const { return handshake_.proven(); }

    // Closes it as refused (a banished key): its end is not logged again.
    void CloseRefused() {
      refused_ = true;
      CloseQuietly();
    }
    bool refused() const { return refused_; }
    // It reads a tick's positions as one command 28 (it sent command 27).
    bool position_batches() const { return position_batches_; }
    void set_position_batches(bool on) { position_batches_ = on; }
    // Command 6 bodies waiting for the next tick's command 28 (event loop only).
    std::string& position_batch() { return position_batch_; }
    // Told why and about to close (Dismiss): nothing more it sends counts.
    bool dismissed() const { return dismissed_; }

   private:
    friend class Server;
    Handshake handshake_;
    SessionVoice voice_;
    SessionContent content_;
    bool closed_ = false;
    bool refused_ = false;
    bool dismissed_ = false;
    bool position_batches_ = false;
    std::string position_batch_;
    ReadBudget read_budget_;
    std::int64_t read_charged_ = 0;  // of ReadByteTotal, already spent
    int told_read_limit_ = -1;       // the last command 14 it was sent
    std::chrono::steady_clock::time_point last_activity_;
    std::unique_ptr<boost::asio::steady_timer> deadline_;
  };
  using ServerSessionPtr = std::shared_ptr<ServerSession>;

  // Each command with the admitted session that delivered it. The local
  // connection-lost notice (header 1) arrives with an empty command.session,
  // so `origin` is the only way to tell whose connection ended.
  using Handler = std::function<void(Command command, const ServerSessionPtr& origin)>;

  // Frames a session may have waiting to be written before it is closed: a
  // client that stops reading must not make the server grow without bound.
  static constexpr std::size_t kDefaultSendQueueLimit = 4 << 20;

  // Per-address defences; the defaults are those of config.json. Seconds.
  struct Limits {
    int handshake_timeout = 10;  // from accept to the key proof
    int idle_timeout = 300;      // a proven session without any command
    int max_sessions_per_address = 8;
    int max_unproven_per_address = 4;
    // From all addresses together: past it a newcomer takes the place of
    // the oldest unfinished session, so strangers holding every slot
    // cannot keep a real user out. 0 is no cap.
    int max_unfinished_sessions = 0;
    int ban_seconds = 300;              // a banished key, a limited address
    int max_connects_per_minute = 30;   // new connections per address
    int max_sessions_per_key = 2;       // proven sessions of one key; 0 is no cap
  };

  // Opens, binds and listens on TCP `port` of the IPv4 `address` (address
  // reuse on) and binds the UDP socket to the same address and number. Port
  // 0 takes a free TCP port and binds UDP to that one. Throws system errors
  // ("open", "bind", "listen", ...) and std::invalid_argument for an address
  // that does not read.
  explicit Server(std::uint16_t port, const std::string& address = "0.0.0.0");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetMaxTotalReadAverage(int value) { max_total_read_average_ = value; }
  void SetMaxSessionReadAverage(int value) { max_session_read_average_ = value; }
  void SetMinSessionReadAverage(int value) { min_session_read_average_ = value; }
  void SetSendQueueLimit(std::size_t bytes) { send_queue_limit_ = bytes; }
  // The largest message a user may send (max_json_bytes): the read budget
  // holds one of them and a login.
  void SetMaxMessageBytes(int bytes) { max_message_bytes_ = bytes; }
  // Bytes a full read budget holds.
  int ReadBudgetDepth() const;
  // Users the read-budget settings admit.
  static int Capacity(int max_total, int max_session, int min_session);
  void SetLimits(const Limits& limits) { limits_ = limits; }
  // Where banished keys are kept; set before Start.
  void SetKeyBans(KeyBans* bans) { key_bans_ = bans; }

  // Arms the first accept and the UDP receive, then runs the event loop on
  // this thread until Stop.
  void Start(Handler handler);
  void Stop();

  // Who a broadcast reaches. What users say and do (chat, positions,
  // account revisions) goes only to sessions that have proven their key:
  // before that a connection is anybody's, and its frames are still plain.
  // Read-limit announcements go to every admitted session.
  enum class Audience { kAdmitted, kProven };

  void SendAll(const Command& command, Audience audience = Audience::kAdmitted);
  // To every session whose id differs from `except`'s (by id, not identity).
  void SendOthers(const Command& command, const Session& except,
                  Audience audience = Audience::kAdmitted);
  // Five "QLN UDP Test Packet" datagrams to address:port.
  void SendUDPTest(const std::string& address, std::uint16_t port);
  // Bytes the UDP socket may hold unread: a second of twenty speakers'
  // frames and more, at the kernel's cost of about 1 kB per small datagram.
  static constexpr int kUdpReceiveBuffer = 4 << 20;
  // Voice datagrams (voice.h) that reach the UDP port; everything else
  // there is dropped. Set it before Start.
  using DatagramHandler =
      std::function<void(std::string_view datagram, const boost::asio::ip::udp::endpoint& from)>;
  void SetDatagramHandler(DatagramHandler handler) { datagram_handler_ = std::move(handler); }
  void SendDatagram(const boost::asio::ip::udp::endpoint& to, std::string datagram);

  // Admitted sessions that are still open.
  std::vector<ServerSessionPtr> Sessions() const;
  // Sends `reason` (command 22) and closes the session once it has been
  // written, at most two seconds later.
  void Dismiss(const ServerSessionPtr& session, const Command& reason);

  // A session has proven its key and would count as a user now. False when
  // the world is full or the key holds max_sessions_per_key sessions: it has
  // been refused (command 22, and 15 when full) and closed.
  bool SessionProven(ServerSession& session);
  // Command 14 with the limit in force, unless the session has it already.
  // The session that has just proven its key hears its own effect on the
  // limit only from this, so the key exchange keeps its order.
  void TellReadLimit(ServerSession& session);
  // Sends command 22 and closes the session, before it is a user; for a
  // `full` world command 15 before it. The caller has counted it (LogRefusal).
  void Refuse(ServerSession& session, ReasonCode code, const std::string& text, bool full);
  // Whether a key was banished recently (by its SHA-512 fingerprint).
  bool IsKeyBanished(const std::string& fingerprint);
  // Counts a session refused for `reason` for the load line, and logs
  // `line` about it unless a line about `address` and that reason went out
  // less than 10 s ago. Every refusal goes through here.
  void LogRefusal(const std::string& address, const std::string& reason,
                  const std::string& line);

  // For the load report: sessions admitted and still open, and what
  // happened since the previous call.
  struct Load {
    int sessions_open = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t bytes_written = 0;
    int refused = 0;
    int banished = 0;
  };
  Load TakeLoad();

  std::uint16_t port() const { return port_; }
  int session_read_limit() const { return session_read_limit_; }
  boost::asio::io_context& io_context() { return io_context_; }

 private:
  void PrepareSession();
  void PrepareNextSession();
  void ArmAccept(const ServerSessionPtr& session);
  void RetrySoon(std::function<void()> action);
  void OnAccept(const ServerSessionPtr& session, const boost::system::error_code& error);
  void Admit(const ServerSessionPtr& session);
  int LimitFor(int users) const;
  bool Full() const;
  // After a user came or went: the new limit, announced when it changed.
  void RecomputeLimit(const ServerSession* except = nullptr);
  void Deliver(const std::weak_ptr<ServerSession>& origin, Command command);
  // Why a connection from `address` is refused, or empty to admit it.
  std::string RefusalFor(const std::string& address);
  bool TakeConnectToken(const std::string& address);
  void ArmRefusalFlush();
  void Banish(ServerSession& session);
  static constexpr const char* kFullText = "This world is full. Try again later.";
  void ArmDeadline(const ServerSessionPtr& session, std::chrono::steady_clock::duration after);
  void OnDeadline(const ServerSessionPtr& session);
  int ProvenSessions() const;
  int ProvenSessionsOf(const std::string& fingerprint) const;
  void MakeRoomForUnfinished();
  void ReceiveUDP();
  void Prune();

  boost::asio::io_context io_context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::udp::socket udp_socket_;
  boost::asio::steady_timer accept_retry_;
  std::array<char, 2048> udp_buffer_{};
  boost::asio::ip::udp::endpoint udp_sender_;
  std::uint16_t port_ = 0;

  Handler handler_;
  DatagramHandler datagram_handler_;
  int max_total_read_average_ = 5000;
  int max_session_read_average_ = 500;
  int min_session_read_average_ = 100;
  static constexpr int kStartReadLimit = 200;  // fixed, not configured
  int session_read_limit_ = kStartReadLimit;
  int max_message_bytes_ = 16384;
  std::size_t send_queue_limit_ = kDefaultSendQueueLimit;
  Limits limits_;
  std::list<std::weak_ptr<ServerSession>> sessions_;

  using Clock = std::chrono::steady_clock;
  struct AddressState {
    double connect_tokens = 0;
    Clock::time_point refilled{};
    // After an offence by a session without a proven key: one unfinished
    // session at a time.
    Clock::time_point limited_until{};
  };
  std::map<std::string, AddressState> addresses_;
  KeyBans* key_bans_ = nullptr;
  LogThrottle timeout_log_;  // handshake timeouts, from anyone
  LogThrottle accept_log_{0.1, 1};  // out of descriptors: once in 10 s
  RefusalLog refusal_log_;
  boost::asio::steady_timer refusal_flush_;
  bool refusal_flush_armed_ = false;
  std::shared_ptr<TrafficCount> traffic_ = std::make_shared<TrafficCount>();
  int refused_ = 0;   // since the last TakeLoad
  int banished_ = 0;
};

}  // namespace network
