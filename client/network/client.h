// The client's end of the network: one session to the server, the client
// side of the key exchange on a network thread of its own, and the queue of
// received commands that the main thread drains once per frame.
//
// The network thread runs every socket completion and the handshake; the
// main thread only tests and pops the queue and sends through the session.
// The queue is the only container both touch, under one mutex.
//
// Against a server that sends faster than the main thread takes: a position
// (command 6) replaces the one of the same user still waiting, and past
// kMaxQueuedBytes the session is closed (the main thread then sees command
// 1). The send queue is capped the same way, and each handshake command is
// answered once, only in its turn.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client/network/known_servers.h"
#include "network/command.h"
#include "network/header.h"
#include "network/session.h"
#include "network/voice.h"

// Marks an English text that is shown translated further up (the
// catalogues are made from these marks).
constexpr const char* N_(const char* text) { return text; }

namespace network {

// The body of a position update (command 6), read once on arrival.
struct PositionUpdate {
  std::uint32_t id = 0;
  std::int16_t x = 0, y = 0, z = 0;
  std::uint8_t theta = 0;
  std::int8_t vy = 0;
};

// Nothing for another command; throws MalformedBody for a body too short.
std::optional<PositionUpdate> ReadPositionUpdate(const Command& command);

// A received command as the queue hands it over, with its position update
// when it is a command 6 whose body reads.
struct Received {
  Command command;
  std::optional<PositionUpdate> position;
};
// Reads the position update of a command 6 once; a body that does not read
// leaves it empty, for the main thread to report.
Received Receive(Command command);

// A text for the screen as its English form with "%s" places and the
// values for them, so that the client can show it in its own language.
struct ShownText {
  std::string format;
  std::vector<std::string> values;
  bool empty() const { return format.empty(); }
};
// The format with each "%s" replaced by the next value.
std::string Fill(const std::string& format, const std::vector<std::string>& values);

class Client {
 public:
  class ClientSession;

  // A client among many on one event loop (a load tool's crowd): the owner
  // runs `io_context` and destroys the client on that loop's thread or after
  // the loop has stopped. With a `key_pool`, the key exchange's RSA work
  // (the key pair check, the common key and its proof) runs there instead of
  // holding up the loop's other clients.
  struct Loop {
    boost::asio::io_context& io_context;
    boost::asio::thread_pool* key_pool = nullptr;
  };

  // Resolves, binds the UDP socket, loads the account keys into the session
  // and starts connecting. Errors (an unknown host: "resolve", a taken UDP
  // port: "bind") are logged and leave a client without network: no thread,
  // and no session when the failure came before it existed.
  // A `source_address` binds the connection to that local address (a load
  // tool spreading its users over 127.0.0.x); empty leaves it to the system.
  //
  // The server must prove that it holds the key `known_servers` remembers
  // for it (by default the file kKnownServersFile in the working folder);
  // on the first contact its key is remembered.
  //
  // Without a `loop` the client runs on a network thread of its own.
  Client(const std::string& public_key, const std::string& private_key,
         const std::string& host, std::uint16_t port, std::uint16_t udp_port,
         const std::string& source_address = {},
         std::shared_ptr<KnownServers> known_servers = nullptr, const Loop* loop = nullptr);
  static constexpr const char* kKnownServersFile = "known_servers.txt";
  // Closes the session and joins the network thread (if it has its own).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool CommandQueueEmpty();
  // The oldest received command; a default Command (header 0) when empty.
  Command PopCommand() { return Pop().command; }
  // The same with its position update as read on arrival.
  Received Pop();

  // Empty when construction failed early. Do not keep it past the Client:
  // its sockets belong to the Client's event loop.
  std::shared_ptr<ClientSession> GetSession() const { return session_; }

  // Bytes the receive queue holds, each command counted with its bookkeeping.
  std::size_t queued_bytes();
  static constexpr std::size_t kMaxQueuedBytes = 8 << 20;
  static constexpr std::size_t kMaxSendQueueBytes = 4 << 20;

  // The last limit announced by the server (command 14), bytes per second.
  int read_limit() const { return read_limit_; }

  // Why this client has no connection, in a few words for the status line
  // ("connection refused", "no such host", the server's own reason); empty
  // while it connects, is connected, or nothing is known.
  std::string FailureCause();
  // The failure lies with this machine (no UDP socket could be had), so
  // trying again will not help.
  bool failed_locally() const { return failed_locally_; }
  // The server, its key checked, sent this user away (command 22 with
  // kicked or banned): coming back by itself would defy its operator.
  // Any thread.
  bool sent_away() const { return sent_away_; }
  // Why the connection was ended before the key proof because the server
  // could not prove it is the one we know (a bad, missing or changed key);
  // empty otherwise. A new connection to it would meet the same: the owner
  // waits for the user. Any thread.
  std::string server_key_refusal();
  ShownText server_key_refusal_text();
  // "First connection to HOST:PORT, key SHA256:... remembered" after the
  // first contact with a server, for the screen; empty otherwise. Any thread.
  std::string server_key_notice();
  ShownText server_key_notice_text();
  // "host:port" as the log and known_servers.txt name the server.
  const std::string& server_name() const { return server_name_; }
  KnownServers& known_servers() { return *known_servers_; }

  // Voice, once the key exchange is done: command 24 asks for datagrams
  // when the server's UDP test reached us, else for voice over the session,
  // and a hello (repeated every few seconds) tells the server where our
  // datagrams come from. Returns the mode asked for. Any thread.
  VoiceMode StartVoice();
  VoiceMode voice_mode() const { return voice_mode_; }
  // One frame's payload (voice.h) to the server, as StartVoice chose. Any thread.
  void SendVoice(const std::string& payload);
  struct VoiceFrame {
    std::uint32_t speaker = 0;
    std::string payload;
  };
  // What arrived since the last call, oldest first; the oldest are dropped
  // past kMaxVoiceFrames (a second of four speakers). Any thread.
  std::vector<VoiceFrame> PopVoice();
  // Hands each frame as it arrives, on the network thread, to `sink`
  // instead of the queue, so that a slow frame loop does not starve the
  // playback. Set it before StartVoice; an empty one queues again.
  using VoiceSink = std::function<void(VoiceFrame frame)>;
  void SetVoiceSink(VoiceSink sink);
  static constexpr std::size_t kMaxVoiceFrames = 200;

  // Shared models: commands 30, 33 and 34 go to `handler` on the network
  // thread as they arrive, never into the queue, so a model's pieces never
  // wait among (or hold up) chat and positions. Any thread.
  using ModelHandler = std::function<void(const Command&)>;
  void SetModelHandler(ModelHandler handler);

  // True for a position update about this user or about id 0: the local
  // character lives under id 0 in the roster, so applying such an update
  // would move the local player to the server's echo of it.
  bool IsOwnPosition(const PositionUpdate& update) const;

 private:
  // How far the key exchange has come; each step answers one command.
  enum class Phase { kConnected, kFingerprintSent, kPublicKeySent, kKeyReceived, kEncrypted };
  // A set of phases as a mask; 0 stands for any.
  static constexpr unsigned Turn(Phase phase) { return 1u << static_cast<unsigned>(phase); }
  static constexpr unsigned kAnyTurn = 0;

  struct Entry;
  static const Entry* Find(int header);

  void HandleCommand(const Command& command, const std::string& public_key);
  void PushVoice(std::uint32_t speaker, std::string payload);
  // False for a handshake command out of its turn (dropped).
  bool Answer(const Command& command, const SessionPtr& session, const std::string& public_key);
  // The table's handlers: false when the command stops here (not queued).
  bool OnStartEncryption(const Command& command, const SessionPtr& session,
                         const std::string& public_key);
  bool OnCryptedKey(const Command& command, const SessionPtr& session,
                    const std::string& public_key);
  bool OnRequestPublicKey(const Command& command, const SessionPtr& session,
                          const std::string& public_key);
  bool OnRequestFingerprint(const Command& command, const SessionPtr& session,
                            const std::string& public_key);
  bool OnReadLimit(const Command& command, const SessionPtr& session,
                   const std::string& public_key);
  bool OnReason(const Command& command, const SessionPtr& session, const std::string& public_key);
  bool OnFull(const Command& command, const SessionPtr& session, const std::string& public_key);
  // Voice goes to its own queue, never among the commands.
  bool OnVoice(const Command& command, const SessionPtr& session, const std::string&);
  bool OnPlayerPositions(const Command& command, const SessionPtr& session, const std::string&);
  bool OnModel(const Command& command, const SessionPtr& session, const std::string&);
  bool OnUnsupportedVersion(const Command& command, const SessionPtr& session,
                            const std::string& public_key);
  void Push(const Command& command);
  void SetCause(const std::string& cause);
  void Drop(const SessionPtr& session, const char* why, std::size_t limit);
  void RefuseServer(const SessionPtr& session, const ShownText& why);
  // Why the server's (verified) key is not accepted, empty when it is.
  ShownText CheckServerKey(const std::string& server_key);

  // Declared first so it outlives the session and its sockets; empty on a
  // shared loop.
  std::unique_ptr<boost::asio::io_context> own_io_context_;
  boost::asio::io_context& io_context_;
  boost::asio::thread_pool* const key_pool_;
  boost::asio::ip::tcp::resolver::results_type endpoints_;
  std::thread thread_;
  std::shared_ptr<ClientSession> session_;
  const std::string server_name_;
  const std::shared_ptr<KnownServers> known_servers_;
  std::atomic<int> read_limit_{200};
  Phase phase_ = Phase::kConnected;  // network thread only
  std::mutex queue_mutex_;
  std::deque<Received> queue_;
  // Commands ever popped, so a queue position is its push number minus this.
  std::uint64_t popped_ = 0;
  // Per user, the push number of its position update still waiting.
  std::unordered_map<std::uint32_t, std::uint64_t> waiting_positions_;
  std::size_t queued_bytes_ = 0;
  bool overflowed_ = false;
  // Set by construction or, under the queue's mutex, by the network thread.
  std::string cause_;
  ShownText server_key_refusal_;  // these two under the queue's mutex
  ShownText server_key_notice_;
  bool failed_locally_ = false;
  std::atomic<bool> sent_away_{false};
  std::atomic<VoiceMode> voice_mode_{kVoiceOff};
  std::deque<VoiceFrame> voice_;  // under the queue's mutex
  VoiceSink voice_sink_;          // under the queue's mutex
  std::mutex model_mutex_;
  ModelHandler model_handler_;  // under model_mutex_
  // Expires with the client: what was posted for it on a shared loop sees so.
  std::shared_ptr<void> alive_ = std::make_shared<char>();
};

class Client::ClientSession : public Session {
 public:
  // Opens the UDP socket and binds it to `udp_port` on any local address
  // (on `source` when set, since the server takes datagrams only from the
  // connection's address), or when that is taken to one of the next ports or
  // any free one (throws "open" or "bind"). With a `source` the connection
  // is made from that local address, to the first server endpoint of its
  // family only (a load tool spreading its users over 127.x).
  ClientSession(boost::asio::io_context& io_context,
                boost::asio::ip::tcp::resolver::results_type endpoints,
                boost::asio::ip::udp::resolver::results_type udp_endpoints,
                std::uint16_t udp_port,
                std::optional<boost::asio::ip::address> source = std::nullopt);

  // Connects to the first server endpoint that answers, then reads; arms the
  // UDP receive. A failed connect is silent.
  void Start() override;
  // Closes the TCP socket, then the UDP socket ("close" on failure).
  void Close() override;
  // No server endpoint accepted the connection (nothing is queued for it).
  bool connect_failed() const { return connect_failed_; }
  // Why, once connect_failed() holds.
  boost::system::error_code connect_error() const;
  // The port the UDP socket is bound to.
  std::uint16_t udp_local_port() const { return udp_socket_.local_endpoint().port(); }
  static constexpr int kUdpPortTries = 10;

  // One of the server's UDP test datagrams arrived: its datagrams reach us.
  bool udp_reached() const { return udp_reached_; }
  // Network thread only, after the key exchange: voice keys from the common
  // key, and a hello now and every kHelloEvery. `on_voice` gets each frame
  // that authenticates, on the network thread.
  void StartVoice(std::function<void(std::uint32_t speaker, std::string payload)> on_voice);
  // Network thread only.
  void SendVoiceDatagram(const std::string& payload);
  static constexpr std::chrono::seconds kHelloEvery{5};

 private:
  void OnConnect(const boost::system::error_code& error);
  void ReceiveUdp();
  void TakeDatagram(std::string_view datagram);
  void SendHello();

  boost::asio::ip::tcp::resolver::results_type endpoints_;
  std::optional<boost::asio::ip::address> source_;
  boost::asio::ip::udp::socket udp_socket_;
  std::array<char, 1024> udp_buffer_{};
  boost::asio::ip::udp::endpoint udp_sender_;
  // The server's UDP side, where voice datagrams go.
  boost::asio::ip::udp::resolver::results_type udp_endpoints_;
  std::atomic<bool> udp_reached_{false};
  std::unique_ptr<VoiceCipher> voice_cipher_;  // network thread only, like the rest below
  ReplayWindow voice_replay_;
  std::function<void(std::uint32_t, std::string)> on_voice_;
  std::unique_ptr<boost::asio::steady_timer> hello_timer_;
  std::atomic<bool> connect_failed_{false};
  boost::system::error_code connect_error_;  // written before connect_failed_
};

// A socket or resolver error in the words of the status line.
std::string DescribeNetworkError(const boost::system::error_code& error);

}  // namespace network
