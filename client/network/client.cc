#include "client/network/client.h"

#include <iostream>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/format.hpp>

#include "network/encrypter.h"
#include "network/header.h"
#include "network/key_exchange.h"
#include "network/logger.h"
#include "network/server_signer.h"
#include "network/text.h"

namespace network {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// "host:port", with an IPv6 address in brackets.
std::string ServerName(const std::string& host, std::uint16_t port) {
  const bool bracket = host.find(':') != std::string::npos && host.front() != '[';
  return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

Client::Client(const std::string& public_key, const std::string& private_key,
               const std::string& host, std::uint16_t port, std::uint16_t udp_port,
               const std::string& source_address, std::shared_ptr<KnownServers> known_servers,
               const Loop* loop)
    : own_io_context_(loop ? nullptr : std::make_unique<asio::io_context>()),
      io_context_(loop ? loop->io_context : *own_io_context_),
      key_pool_(loop ? loop->key_pool : nullptr),
      server_name_(ServerName(host, port)),
      known_servers_(known_servers ? std::move(known_servers)
                                   : std::make_shared<KnownServers>(kKnownServersFile)) {
  bool resolved = false;
  try {
    const std::string service = std::to_string(port);
    tcp::resolver resolver(io_context_);
    endpoints_ = resolver.resolve(host, service);
    udp::resolver udp_resolver(io_context_);
    auto udp_endpoints = udp_resolver.resolve(udp::v4(), host, service);
    resolved = true;

    std::optional<asio::ip::address> source;
    if (!source_address.empty()) source = asio::ip::make_address(source_address);
    session_ = std::make_shared<ClientSession>(io_context_, endpoints_, udp_endpoints, udp_port,
                                               source);
    session_->set_global_ip_address("127.0.0.1");
    session_->set_udp_port(session_->udp_local_port());

    session_->encrypter().SetPublicKey(public_key);
    session_->encrypter().SetPrivateKey(private_key);
    // We speak version 2 only: a sealed frame before the keys is refused.
    session_->encrypter().UseAuthenticatedFrames();

    Logger::Info("Starting common key exchange...");
    Logger::Info("Checking local public key encryption key pair...");
    const auto check = [session = session_] {
      if (!session->encrypter().CheckKeyPair()) Logger::Error("Incorrect local key pair");
    };
    // The check only logs; on a pool it runs while the connection is made.
    if (key_pool_) {
      asio::post(*key_pool_, check);
    } else {
      check();
    }

    session_->SetHandler(std::make_shared<CommandHandler>(
        [this, public_key](Command command) { HandleCommand(command, public_key); }));
    // A server that never reads must not make the client grow without bound.
    std::weak_ptr<ClientSession> weak = session_;
    session_->SetSendQueueLimit(kMaxSendQueueBytes, [this, weak] {
      if (auto session = weak.lock()) Drop(session, "Send queue", kMaxSendQueueBytes);
    });

    Logger::Info("Starting a new session...");
    session_->Start();

    if (!own_io_context_) return;
    thread_ = std::thread([this] {
      try {
        io_context_.run();
      } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
      }
    });
  } catch (const std::exception& e) {
    Logger::Error("%s", e.what());
    // Before the resolver has answered it is the address; after, our own
    // sockets or keys, which another try will not mend.
    failed_locally_ = resolved;
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    cause_ = system && !resolved ? DescribeNetworkError(system->code()) : e.what();
  }
}

Client::~Client() {
  if (!own_io_context_) {
    // On the loop's thread (or the loop has stopped): nothing runs beside us.
    if (session_) {
      try {
        session_->Close();
      } catch (const std::exception& e) {
        Logger::Error("%s", e.what());
      }
      session_->SetHandler(nullptr);
    }
    return;
  }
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

namespace {

// What a waiting command costs besides its body.
constexpr std::size_t kCommandOverhead = sizeof(Command) + 32;

std::size_t Cost(const Command& command) { return command.body.size() + kCommandOverhead; }

}  // namespace

std::optional<PositionUpdate> ReadPositionUpdate(const Command& command) {
  if (command.header != ServerPlayerPosition) return std::nullopt;
  PositionUpdate update;
  ParseServerPlayerPosition(command.body, update.id, update.x, update.y, update.z, update.theta,
                            update.vy);
  return update;
}

Received Receive(Command command) {
  Received received{std::move(command), std::nullopt};
  try {
    received.position = ReadPositionUpdate(received.command);
  } catch (const MalformedBody&) {
  }
  return received;
}

bool Client::CommandQueueEmpty() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_.empty();
}

Received Client::Pop() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  if (queue_.empty()) return Received();
  Received received = std::move(queue_.front());
  queue_.pop_front();
  if (received.position) {
    auto waiting = waiting_positions_.find(received.position->id);
    if (waiting != waiting_positions_.end() && waiting->second == popped_) {
      waiting_positions_.erase(waiting);
    }
  }
  ++popped_;
  queued_bytes_ -= Cost(received.command);
  return received;
}

std::string Client::FailureCause() {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (!cause_.empty()) return cause_;
  }
  if (session_ && session_->connect_failed()) return DescribeNetworkError(session_->connect_error());
  return "";
}

std::size_t Client::queued_bytes() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queued_bytes_;
}

bool Client::IsOwnPosition(const PositionUpdate& update) const {
  return update.id == 0 || (session_ && static_cast<int>(update.id) == session_->id());
}

void Client::Push(const Command& command) {
  SessionPtr overflowing;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (overflowed_ && command.header != ConnectionLost) return;
    Received received = Receive(command);
    if (received.position) {
      // Only the newest position of a user matters; it takes the waiting
      // one's place in the queue.
      const std::uint32_t user = received.position->id;
      auto waiting = waiting_positions_.find(user);
      if (waiting != waiting_positions_.end()) {
        Received& older = queue_[waiting->second - popped_];
        queued_bytes_ = queued_bytes_ - older.command.body.size() + command.body.size();
        older = std::move(received);
        return;
      }
      waiting_positions_[user] = popped_ + queue_.size();
    }
    queued_bytes_ += Cost(command);
    queue_.push_back(std::move(received));
    if (queued_bytes_ > kMaxQueuedBytes && !overflowed_) {
      overflowed_ = true;
      overflowing = command.session.lock();
    }
  }
  if (overflowing) Drop(overflowing, "Receive queue", kMaxQueuedBytes);
}

ShownText Client::CheckServerKey(const std::string& server_key) {
  const std::string key = ServerKeyFingerprint(server_key);
  const KnownServers::Result known = known_servers_->Check(server_name_, key);
  switch (known.verdict) {
    case KnownServers::Verdict::kKnown:
      return {};
    case KnownServers::Verdict::kChanged:
      return {N_("The key of %s has changed (was %s, now %s). If its operator changed it, "
                 "delete its line in %s"),
              {server_name_, known.remembered, key, known_servers_->path()}};
    case KnownServers::Verdict::kUnreadable:
      return {N_("Cannot read %s (%s), so the key of %s cannot be checked"),
              {known_servers_->path(), known.error, server_name_}};
    case KnownServers::Verdict::kFirstContact:
      break;
  }
  const ShownText notice = {N_("First connection to %s, key %s remembered"), {server_name_, key}};
  Logger::Info("%s", Fill(notice.format, notice.values));
  if (!known.error.empty()) {
    Logger::Error("Cannot add %s to %s: %s", server_name_, known_servers_->path(), known.error);
  }
  std::lock_guard<std::mutex> lock(queue_mutex_);
  server_key_notice_ = notice;
  return {};
}

std::string Client::server_key_notice() {
  const ShownText text = server_key_notice_text();
  return Fill(text.format, text.values);
}

ShownText Client::server_key_notice_text() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return server_key_notice_;
}

std::string Client::server_key_refusal() {
  const ShownText text = server_key_refusal_text();
  return Fill(text.format, text.values);
}

ShownText Client::server_key_refusal_text() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return server_key_refusal_;
}

// Network thread, before the key proof: the session ends and the main thread
// sees command 1.
void Client::RefuseServer(const SessionPtr& session, const ShownText& why) {
  const std::string text = Fill(why.format, why.values);
  Logger::Error("%s", text);
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    server_key_refusal_ = why;
    cause_ = text;
  }
  try {
    session->Close();
  } catch (const std::exception& e) {
    Logger::Error("%s", e.what());
  }
}

// Network thread: the session ends and the main thread sees command 1, as
// for any lost connection.
void Client::Drop(const SessionPtr& session, const char* why, std::size_t limit) {
  Logger::Error("%s over %d bytes, closing the session", why, limit);
  try {
    session->Close();
  } catch (const std::exception& e) {
    Logger::Error("%s", e.what());
  }
}

// Network thread. The handshake steps answer the server; every command, the
// handshake ones in their turn and the connection-lost notice included, then
// goes to the queue for the main thread.
void Client::HandleCommand(const Command& command, const std::string& public_key) {
  SessionPtr session = command.session.lock();
  bool queue = true;
  try {
    queue = Answer(command, session, public_key);
  } catch (const std::exception& e) {
    // A short body must not end the network thread; the command is still
    // queued and the application's own parsing decides about it.
    if (!session || session->MayLog()) Logger::Error("Bad command %d: %s", command.header, e.what());
  }
  if (queue) Push(command);
}

// One entry per command the network thread answers or reads: the phases in
// which a handshake command is in its turn (any for the others), and the
// handler, which says whether the command goes on to the queue.
struct Client::Entry {
  int header;
  unsigned turns;
  bool (Client::*answer)(const Command&, const SessionPtr&, const std::string& public_key);
};

const Client::Entry* Client::Find(int header) {
  using C = Client;
  static const Entry kTable[] = {
      {ServerStartEncryption, Turn(Phase::kKeyReceived), &C::OnStartEncryption},
      // A server that knows the user may skip the fingerprint request.
      {ServerCryptedKey,
       Turn(Phase::kConnected) | Turn(Phase::kFingerprintSent) | Turn(Phase::kPublicKeySent),
       &C::OnCryptedKey},
      {ServerRequestPublicKey, Turn(Phase::kFingerprintSent), &C::OnRequestPublicKey},
      {ServerRequestFingerprint, Turn(Phase::kConnected), &C::OnRequestFingerprint},
      {ServerReadLimit, kAnyTurn, &C::OnReadLimit},
      {ServerReason, kAnyTurn, &C::OnReason},
      {ServerFull, kAnyTurn, &C::OnFull},
      {ServerUnsupportedVersion, kAnyTurn, &C::OnUnsupportedVersion},
      {ServerVoice, kAnyTurn, &C::OnVoice},
      {ServerPlayerPositions, kAnyTurn, &C::OnPlayerPositions},
      {ServerModelWant, kAnyTurn, &C::OnModel},
      {ServerModelPiece, kAnyTurn, &C::OnModel},
      {ServerModelRefused, kAnyTurn, &C::OnModel},
  };
  for (const Entry& entry : kTable) {
    if (entry.header == header) return &entry;
  }
  return nullptr;
}

VoiceMode Client::StartVoice() {
  if (!session_ || voice_mode_ != kVoiceOff) return voice_mode_;
  const VoiceMode mode = session_->udp_reached() ? kVoiceUdp : kVoiceTcp;
  voice_mode_ = mode;
  session_->Send(BuildClientVoiceMode(mode));
  auto session = session_;
  // Posted, so that the hello follows command 24 out; on a shared loop the
  // client may be gone by then.
  asio::post(io_context_, [this, session, alive = std::weak_ptr<void>(alive_)] {
    if (alive.expired()) return;
    session->StartVoice([this, alive](std::uint32_t speaker, std::string payload) {
      if (!alive.expired()) PushVoice(speaker, std::move(payload));
    });
  });
  Logger::Info(mode == kVoiceUdp ? "Voice over UDP" : "Voice over the session: UDP does not reach us");
  return mode;
}

void Client::SendVoice(const std::string& payload) {
  if (!session_) return;
  if (voice_mode_ == kVoiceTcp) {
    session_->Send(BuildClientVoice(payload));
  } else if (voice_mode_ == kVoiceUdp) {
    auto session = session_;
    asio::post(io_context_, [session, payload] { session->SendVoiceDatagram(payload); });
  }
}

void Client::SetVoiceSink(VoiceSink sink) {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  voice_sink_ = std::move(sink);
}

void Client::PushVoice(std::uint32_t speaker, std::string payload) {
  VoiceSink sink;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    sink = voice_sink_;
  }
  if (sink) {
    sink({speaker, std::move(payload)});
    return;
  }
  std::lock_guard<std::mutex> lock(queue_mutex_);
  voice_.push_back({speaker, std::move(payload)});
  if (voice_.size() > kMaxVoiceFrames) voice_.pop_front();
}

std::vector<Client::VoiceFrame> Client::PopVoice() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  std::vector<VoiceFrame> frames(std::make_move_iterator(voice_.begin()),
                                 std::make_move_iterator(voice_.end()));
  voice_.clear();
  return frames;
}

bool Client::Answer(const Command& command, const SessionPtr& session,
                    const std::string& public_key) {
  const Entry* entry = Find(command.header);
  if (!entry) return true;
  // A handshake command out of its turn is a server repeating itself: each
  // answer would cost a frame and log lines.
  if (entry->turns != kAnyTurn) {
    if (!session) return false;
    if ((entry->turns & Turn(phase_)) == 0) {
      if (session->MayLog()) Logger::Error("Ignored command %d out of its turn", command.header);
      return false;
    }
  }
  return (this->*entry->answer)(command, session, public_key);
}

bool Client::OnStartEncryption(const Command&, const SessionPtr& session, const std::string&) {
  Logger::Info("Start encrypted session");
  session->EnableEncryption();
  // Command 3 is the server's last plain frame.
  session->encrypter().ExpectSealedInput();
  phase_ = Phase::kEncrypted;
  // A tick's positions then come as one frame; a server that does not know
  // command 27 ignores it and goes on sending command 6.
  session->Send(BuildClientPositionBatches());
  return true;
}

bool Client::OnCryptedKey(const Command& command, const SessionPtr& session,
                          const std::string& public_key) {
  Logger::Info("Receive common key and server signature");
  const std::string fingerprint = Encrypter::GetHash(public_key);
  CommonKeyOffer offer;
  ShownText refusal;
  try {
    offer = ParseCommonKeyOffer(kProtocolVersion, command.body);
    if (!OfferSignatureHolds(fingerprint, offer)) {
      refusal = {N_("%s sent a key signature that does not verify: someone may be posing "
                    "as it"),
                 {server_name_}};
    }
  } catch (const MalformedBody&) {
    refusal = {N_("%s sent no key signature: someone may be posing as it"), {server_name_}};
  }
  if (refusal.empty()) refusal = CheckServerKey(offer.server_key);
  // Our proof would be made for whoever answered: nothing goes out.
  if (!refusal.empty()) {
    RefuseServer(session, refusal);
    return false;
  }
  session->set_id(static_cast<int>(offer.id));
  phase_ = Phase::kKeyReceived;
  if (!key_pool_) {
    session->Send(AnswerCommonKey(session->encrypter(), kProtocolVersion, fingerprint, offer));
    return true;
  }
  // The server says nothing more until it has our answer, so the session's
  // encrypter is the pool's alone until then.
  asio::post(*key_pool_, [session, fingerprint, offer, &io = io_context_] {
    try {
      session->Send(AnswerCommonKey(session->encrypter(), kProtocolVersion, fingerprint, offer));
    } catch (const std::exception& e) {
      Logger::Error("Cannot answer the common key: %s", e.what());
      asio::post(io, [session] {
        try {
          session->Close();
        } catch (const std::exception& e) {
          Logger::Error("%s", e.what());
        }
      });
    }
  });
  return true;
}

bool Client::OnRequestPublicKey(const Command&, const SessionPtr& session,
                                const std::string& public_key) {
  Logger::Info("Receive local public key request");
  Logger::Info("Send local public key...");
  phase_ = Phase::kPublicKeySent;
  session->Send(BuildClientPublicKey(public_key));
  return true;
}

bool Client::OnRequestFingerprint(const Command&, const SessionPtr& session,
                                  const std::string& public_key) {
  Logger::Info("Receive local public key fingerprint request");
  Logger::Info("Send local public key fingerprint...");
  phase_ = Phase::kFingerprintSent;
  session->Send(BuildClientFingerprint(Encrypter::GetHash(public_key), kProtocolVersion,
                                       session->udp_port()));
  return true;
}

bool Client::OnReadLimit(const Command& command, const SessionPtr&, const std::string&) {
  std::uint16_t limit = 0;
  ParseServerReadLimit(command.body, limit);
  read_limit_ = limit;
  return true;
}

bool Client::OnReason(const Command& command, const SessionPtr&, const std::string&) {
  std::uint8_t code = 0;
  std::string text;
  ParseServerReason(command.body, code, text);
  // Before the key check anyone on the path can send this, in the words
  // of a genuine warning: it is not shown. After it only a sealed one is
  // the server's, since the keys come from the offer it signed.
  const bool checked = phase_ == Phase::kKeyReceived || phase_ == Phase::kEncrypted;
  if (!checked || !command.encrypted) {
    Logger::Error(checked ? "The server closes the connection (unverified, not sealed): %s"
                          : "The server closes the connection (unverified, sent before its key "
                            "was checked): %s",
                  LogText(text));
    SetCause("the server closed the connection");
    return true;
  }
  Logger::Error("The server closes the connection: %s", LogText(text));
  SetCause(WithoutControls(text));
  if (code == kReasonKicked || code == kReasonBanned) sent_away_ = true;
  return true;
}

bool Client::OnFull(const Command&, const SessionPtr&, const std::string&) {
  Logger::Error("Server too crowded");
  SetCause("the server is full");
  return true;
}

bool Client::OnVoice(const Command& command, const SessionPtr&, const std::string&) {
  if (phase_ != Phase::kEncrypted || voice_mode_ == kVoiceOff) return false;
  std::uint32_t speaker = 0;
  std::string payload;
  ParseServerVoice(command.body, speaker, payload);
  if (voice::DecodePayload(payload)) PushVoice(speaker, std::move(payload));
  return false;
}

// Each position of a batch is queued as the command 6 it stands for.
bool Client::OnPlayerPositions(const Command& command, const SessionPtr&, const std::string&) {
  if (phase_ != Phase::kEncrypted) return false;
  for (std::string& body : ParseServerPlayerPositions(command.body)) {
    Command position(ServerPlayerPosition, std::move(body));
    position.session = command.session;
    position.encrypted = command.encrypted;
    Push(position);
  }
  return false;
}

void Client::SetModelHandler(ModelHandler handler) {
  std::lock_guard<std::mutex> lock(model_mutex_);
  model_handler_ = std::move(handler);
}

bool Client::OnModel(const Command& command, const SessionPtr&, const std::string&) {
  if (phase_ != Phase::kEncrypted) return false;
  std::lock_guard<std::mutex> lock(model_mutex_);
  if (model_handler_) model_handler_(command);
  return false;
}

bool Client::OnUnsupportedVersion(const Command& command, const SessionPtr&, const std::string&) {
  std::uint32_t accepted = 0;
  ParseServerUnsupportedVersion(command.body, accepted);
  Logger::Error("The server does not accept protocol version %d, only v%d", kProtocolVersion,
                accepted);
  SetCause((boost::format("the server does not accept version %d of this client, only v%d") %
            kProtocolVersion % accepted).str());
  return true;
}

void Client::SetCause(const std::string& cause) {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  cause_ = cause;
}

std::string Fill(const std::string& format, const std::vector<std::string>& values) {
  std::string out;
  std::size_t at = 0;
  for (const std::string& value : values) {
    const std::size_t place = format.find("%s", at);
    if (place == std::string::npos) break;
    out += format.substr(at, place - at) + value;
    at = place + 2;
  }
  return out + format.substr(at);
}

std::string DescribeNetworkError(const boost::system::error_code& error) {
  namespace e = asio::error;
  if (error == e::connection_refused) return "connection refused";
  if (error == e::host_not_found || error == e::host_not_found_try_again || error == e::no_data) {
    return "no such host";
  }
  if (error == e::timed_out) return "timed out";
  if (error == e::network_unreachable || error == e::host_unreachable) return "unreachable";
  return error.message();
}

Client::ClientSession::ClientSession(asio::io_context& io_context,
                                     tcp::resolver::results_type endpoints,
                                     udp::resolver::results_type udp_endpoints,
                                     std::uint16_t udp_port,
                                     std::optional<asio::ip::address> source)
    : Session(io_context),
      endpoints_(std::move(endpoints)),
      source_(std::move(source)),
      udp_socket_(io_context),
      udp_endpoints_(std::move(udp_endpoints)) {
  udp_socket_.open(udp::v4());
  // Another client of this machine (another user, or another folder) may
  // have the port; the server learns ours from command 8 anyway.
  boost::system::error_code error;
  for (int next = 0; next <= kUdpPortTries; ++next) {
    const int port = next < kUdpPortTries ? udp_port + next : 0;  // 0: any free one
    if (port > 65535) continue;
    const asio::ip::address address =
        source_ && source_->is_v4() ? *source_ : asio::ip::address(asio::ip::address_v4::any());
    udp_socket_.bind(udp::endpoint(address, static_cast<std::uint16_t>(port)), error);
    if (error != asio::error::address_in_use) break;
  }
  if (error) throw boost::system::system_error(error, "bind");
  const std::uint16_t bound = udp_socket_.local_endpoint().port();
  if (bound != udp_port) Logger::Info("UDP port %d is taken, using %d instead", udp_port, bound);
}

void Client::ClientSession::Start() {
  auto self = std::static_pointer_cast<ClientSession>(shared_from_this());
  ReceiveUdp();
  if (!source_) {
    asio::async_connect(socket(), endpoints_,
                        [self](const boost::system::error_code& error, const tcp::endpoint&) {
                          self->OnConnect(error);
                        });
    return;
  }
  // The range connect reopens the socket for each endpoint, which would
  // undo the bind: one endpoint, bound by hand.
  for (const auto& entry : endpoints_) {
    const tcp::endpoint target = entry.endpoint();
    if (target.address().is_v4() != source_->is_v4()) continue;
    boost::system::error_code error;
    socket().open(target.protocol(), error);
    if (!error) socket().bind(tcp::endpoint(*source_, 0), error);
    if (error) {
      asio::post(io_context(), [self, error] { self->OnConnect(error); });
      return;
    }
    socket().async_connect(target, [self](const boost::system::error_code& result) {
      self->OnConnect(result);
    });
    return;
  }
  asio::post(io_context(), [self] { self->OnConnect(asio::error::address_family_not_supported); });
}

void Client::ClientSession::OnConnect(const boost::system::error_code& error) {
  if (error) {
    // No retry and nothing queued; the owner may look and try again.
    connect_error_ = error;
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

boost::system::error_code Client::ClientSession::connect_error() const {
  return connect_failed_ ? connect_error_ : boost::system::error_code();
}

void Client::ClientSession::ReceiveUdp() {
  auto self = std::static_pointer_cast<ClientSession>(shared_from_this());
  udp_socket_.async_receive_from(
      asio::buffer(udp_buffer_), udp_sender_,
      [self](const boost::system::error_code& error, std::size_t size) {
        if (error) {
          // Our own close at shutdown is no error worth a line.
          if (error != asio::error::operation_aborted) Logger::Error(L"UDP\u3000Error");
          return;
        }
        self->TakeDatagram(std::string_view(self->udp_buffer_.data(), size));
        self->ReceiveUdp();
      });
}

void Client::ClientSession::TakeDatagram(std::string_view datagram) {
  static constexpr std::string_view kTestPacket = "QLN UDP Test Packet";
  if (datagram == kTestPacket) {
    udp_reached_ = true;
    return;
  }
  const auto header = voice::DecodeHeader(datagram);
  if (!header || header->type != voice::kToListener || !voice_cipher_ || !on_voice_) return;
  auto plain = voice_cipher_->Open(datagram, *header);
  if (!plain || !voice_replay_.Accept(header->counter) || !voice::DecodePayload(*plain)) return;
  on_voice_(header->id, std::move(*plain));
}

void Client::ClientSession::StartVoice(
    std::function<void(std::uint32_t speaker, std::string payload)> on_voice) {
  on_voice_ = std::move(on_voice);
  voice_cipher_ = std::make_unique<VoiceCipher>(VoiceCipher::Side::kClient, encrypter().GetKeyAndIv());
  hello_timer_ = std::make_unique<asio::steady_timer>(io_context());
  SendHello();
}

void Client::ClientSession::SendHello() {
  SendVoiceDatagram({});
  hello_timer_->expires_after(kHelloEvery);
  std::weak_ptr<Session> weak = weak_from_this();
  hello_timer_->async_wait([weak](const boost::system::error_code& error) {
    auto self = std::static_pointer_cast<ClientSession>(weak.lock());
    if (!error && self && self->udp_socket_.is_open()) self->SendHello();
  });
}

void Client::ClientSession::SendVoiceDatagram(const std::string& payload) {
  if (!voice_cipher_ || udp_endpoints_.empty() || !udp_socket_.is_open()) return;
  auto datagram = std::make_shared<std::string>(voice_cipher_->Seal(
      payload.empty() ? voice::kHello : voice::kToServer, static_cast<std::uint32_t>(id()), payload));
  udp_socket_.async_send_to(asio::buffer(*datagram), udp_endpoints_.begin()->endpoint(),
                            [datagram](const boost::system::error_code&, std::size_t) {});
}

void Client::ClientSession::Close() {
  if (hello_timer_) hello_timer_->cancel();
  Session::Close();
  boost::system::error_code error;
  udp_socket_.close(error);
  if (error) throw boost::system::system_error(error, "close");
}

}  // namespace network
