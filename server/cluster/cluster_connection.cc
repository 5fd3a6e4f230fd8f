#include "server/cluster/cluster_connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "network/command.h"
#include "network/logger.h"

namespace {

// JetStream requests wait this long: the event loop waits with them, so a
// stalled NATS must not hold the front for long.
constexpr int64_t kRequestWaitMs = 1500;

std::string LastError(natsStatus status) {
  natsStatus ignored;
  const char* text = nats_GetLastError(&ignored);
  return text && *text ? text : natsStatus_GetText(status);
}

void Check(natsStatus status, const char* what) {
  if (status != NATS_OK) throw std::runtime_error(std::string(what) + ": " + LastError(status));
}

// `server` as the log may show it: a password or token in it is hidden.
std::string Shown(const std::string& server) {
  const size_t scheme = server.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t at = server.find('@', start);
  if (at == std::string::npos) return server;
  const size_t colon = server.find(':', start);
  const size_t secret = colon < at ? colon + 1 : start;
  return server.substr(0, secret) + "***" + server.substr(at);
}

}  // namespace

struct ClusterConnection::Subscription {
  ClusterConnection* owner;
  std::string subject;
  MessageHandler handler;
  natsSubscription* nats = nullptr;
};

bool ClusterConnection::ValidWorldName(const std::string& world) {
  if (world.empty() || world.size() > 64) return false;
  for (char c : world) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

ClusterConnection::ClusterConnection(boost::asio::io_context& io_context, const std::string& url,
                                     const std::string& world, const std::string& front,
                                     int replicas, const WorldSeal& seal, const Caps& caps,
                                     const Security& security)
    : io_context_(io_context),
      world_(world),
      front_(front),
      replicas_(replicas),
      seal_(seal),
      caps_(caps) {
  if (!ValidWorldName(world)) {
    throw std::runtime_error("world_name \"" + world +
                             "\" wants 1 to 64 letters, digits, '_' or '-'");
  }
  // JetStream keeps at most five copies of a stream.
  if (replicas < 1 || replicas > 5) {
    throw std::runtime_error("nats_replicas " + std::to_string(replicas) + " wants 1 to 5");
  }
  positions_ = Subject("pos");
  voice_ = Subject("voice");
  Check(natsOptions_Create(&options_), "nats options");
  // nats.c takes one URL a string: a cluster's list goes in as servers.
  std::vector<std::string> servers;
  std::istringstream list(url);
  for (std::string server; std::getline(list, server, ',');) {
    const size_t first = server.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    servers.push_back(server.substr(first, server.find_last_not_of(" \t") - first + 1));
  }
  if (servers.empty()) throw std::runtime_error("nats_url \"" + url + "\" names no server");
  for (const auto& server : servers) {
    const size_t scheme = server.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t at = server.find('@', start);
    const bool credentials = at != std::string::npos && at > start;
    if (credentials || security.insecure) continue;
    throw std::runtime_error(
        "nats_url " + Shown(server) +
        " has no credentials: anyone who reaches that NATS could read the world's traffic. "
        "Give it a user and password (nats://user:password@host:4222), or set "
        "\"nats_insecure\": true for a NATS nobody else can reach");
  }
  if (!security.ca_file.empty()) {
    Check(natsOptions_SetSecure(options_, true), "nats TLS");
    Check(natsOptions_LoadCATrustedCertificates(options_, security.ca_file.c_str()),
          ("nats_ca_file " + security.ca_file).c_str());
  }
  if (!security.cert_file.empty() || !security.key_file.empty()) {
    Check(natsOptions_LoadCertificatesChain(options_, security.cert_file.c_str(),
                                            security.key_file.c_str()),
          ("nats_cert_file " + security.cert_file + " and nats_key_file " + security.key_file)
              .c_str());
  }
  std::vector<const char*> names;
  for (const auto& server : servers) {
    names.push_back(server.c_str());
    url_ += (url_.empty() ? "" : ",") + Shown(server);
  }
  Check(natsOptions_SetServers(options_, names.data(), static_cast<int>(names.size())),
        "nats_url");
  if (security.insecure) {
    Logger::Error("nats_insecure is on: NATS at %s is used without credentials as given",
                  url_);
  }
  natsOptions_SetName(options_, front.c_str());
  // Our own messages are delivered to our sessions by the server itself.
  natsOptions_SetNoEcho(options_, true);
  natsOptions_SetAllowReconnect(options_, true);
  natsOptions_SetMaxReconnect(options_, -1);
  natsOptions_SetReconnectWait(options_, 500);
  // A NATS host that vanishes without closing its socket is noticed in seconds.
  natsOptions_SetPingInterval(options_, 2000);
  natsOptions_SetMaxPingsOut(options_, 2);
  natsOptions_SetTimeout(options_, 2000);
  // Many cell subscriptions share the library's delivery threads.
  natsOptions_UseGlobalMessageDelivery(options_, true);
  natsOptions_SetDisconnectedCB(options_, &ClusterConnection::OnLinkChange, this);
  natsOptions_SetReconnectedCB(options_, &ClusterConnection::OnReconnected, this);
  natsOptions_SetRetryOnFailedConnect(options_, true, &ClusterConnection::OnLinkChange, this);
}

ClusterConnection::~ClusterConnection() {
  {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    gate_->open = false;
  }
  for (auto& [subject, subscription] : subscriptions_) {
    if (subscription->nats) natsSubscription_Destroy(subscription->nats);
  }
  if (bucket_) kvStore_Destroy(bucket_);
  if (lists_bucket_) kvStore_Destroy(lists_bucket_);
  if (jetstream_) jsCtx_Destroy(jetstream_);
  if (connection_) {
    natsConnection_Close(connection_);
    natsConnection_Destroy(connection_);
  }
  if (options_) natsOptions_Destroy(options_);
  // The library's threads may still be handing over a message: our
  // subscriptions go only once they have ended.
  nats_CloseAndWait(2000);
}

void ClusterConnection::Start() {
  // One attempt first: credentials or TLS that NATS refuses stop the front
  // with the reason; a NATS that is not there yet is tried again and again.
  natsOptions_SetRetryOnFailedConnect(options_, false, nullptr, nullptr);
  natsStatus status = natsConnection_Connect(&connection_, options_);
  if (status == NATS_CONNECTION_AUTH_FAILED || status == NATS_NOT_PERMITTED ||
      status == NATS_SSL_ERROR || status == NATS_SECURE_CONNECTION_REQUIRED) {
    throw std::runtime_error("NATS at " + url_ + " refused this front: " + LastError(status) +
                             " (check the user and password in nats_url and the nats_*_file "
                             "settings)");
  }
  if (status != NATS_OK) {
    natsOptions_SetRetryOnFailedConnect(options_, true, &ClusterConnection::OnLinkChange, this);
    status = natsConnection_Connect(&connection_, options_);
  }
  if (status == NATS_NOT_YET_CONNECTED) {
    Logger::Error("Cannot reach NATS at %s yet: retrying", url_);
  } else {
    Check(status, "nats connect");
  }
  jsOptions js_options;
  jsOptions_Init(&js_options);
  js_options.Wait = kRequestWaitMs;
  Check(natsConnection_JetStream(&jetstream_, connection_, &js_options), "jetstream");
  if (status == NATS_OK) Post([this] { LinkChanged(); });
}

bool ClusterConnection::connected() const {
  return up_ && connection_ && natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED;
}

void ClusterConnection::Post(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(gate_->mutex);
  if (!gate_->open) return;
  boost::asio::post(io_context_, [gate = gate_, work = std::move(work)] {
    if (gate->open) work();
  });
}

void ClusterConnection::OnLinkChange(natsConnection*, void* closure) {
  auto* self = static_cast<ClusterConnection*>(closure);
  self->Post([self] { self->LinkChanged(); });
}

void ClusterConnection::OnReconnected(natsConnection*, void* closure) {
  auto* self = static_cast<ClusterConnection*>(closure);
  self->Post([self] { self->LinkChanged(true); });
}

void ClusterConnection::LinkChanged(bool reconnected) {
  const bool now_up = natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED;
  // A failover to another server of a cluster can take less time than the
  // event loop takes to see the drop: what others sent meanwhile is lost to
  // this front all the same, so it goes down and joins again.
  if (now_up == up_ && !(reconnected && up_)) return;
  if (up_) {
    up_ = false;
    Logger::Error("Lost NATS at %s: this front serves its own users until it is back", url_);
    for (const auto& handler : on_down_) handler();
    if (!now_up) return;
  }
  if (!OpenBucket()) {
    // JetStream may still be starting: ask again in a moment.
    auto timer = std::make_shared<boost::asio::steady_timer>(io_context_, std::chrono::seconds(1));
    timer->async_wait([this, timer, gate = gate_](const boost::system::error_code& error) {
      if (!error && gate->open) LinkChanged();
    });
    return;
  }
  up_ = true;
  Logger::Info("Joined world %s on NATS at %s as front %s", world_, url_, front_);
  for (const auto& handler : on_up_) handler();
}

bool ClusterConnection::OpenBucket() {
  if (!bucket_) bucket_ = OpenBucket("qln_" + world_ + "_accounts");
  if (!lists_bucket_) lists_bucket_ = OpenBucket("qln_" + world_ + "_lists");
  return bucket_ && lists_bucket_;
}

kvStore* ClusterConnection::OpenBucket(const std::string& name) {
  kvConfig config;
  kvConfig_Init(&config);
  config.Bucket = name.c_str();
  config.History = 1;
  config.Replicas = replicas_;
  kvStore* bucket = nullptr;
  natsStatus status = js_CreateKeyValue(&bucket, jetstream_, &config);
  // A bucket made elsewhere with other settings is still ours to use.
  if (status != NATS_OK) status = js_KeyValue(&bucket, jetstream_, name.c_str());
  if (status != NATS_OK) {
    Logger::Error("Cannot open the bucket %s on NATS at %s (is JetStream on?): %s", name, url_,
                  LastError(status));
    return nullptr;
  }
  return bucket;
}

std::optional<std::vector<ClusterConnection::Value>> ClusterConnection::ReadAll(kvStore* bucket) {
  constexpr int64_t kLoadWaitMs = 3000;
  kvWatchOptions options;
  kvWatchOptions_Init(&options);
  options.IgnoreDeletes = true;
  kvWatcher* watcher = nullptr;
  if (kvStore_WatchAll(&watcher, bucket, &options) != NATS_OK) return std::nullopt;
  std::vector<Value> values;
  bool complete = false;
  for (;;) {
    kvEntry* entry = nullptr;
    if (kvWatcher_Next(&entry, watcher, kLoadWaitMs) != NATS_OK) break;
    if (!entry) {  // every value there was at the start has come
      complete = true;
      break;
    }
    if (kvEntry_Operation(entry) == kvOp_Put) {
      values.push_back({kvEntry_Key(entry),
                        std::string(static_cast<const char*>(kvEntry_Value(entry)),
                                    static_cast<std::size_t>(kvEntry_ValueLen(entry))),
                        kvEntry_Revision(entry)});
    }
    kvEntry_Destroy(entry);
  }
  kvWatcher_Destroy(watcher);
  if (!complete) return std::nullopt;
  return values;
}

void ClusterConnection::Publish(const std::string& subject, const std::string& data) {
  if (!connected()) return;
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  last_stamp_ = std::max(last_stamp_ + 1, static_cast<uint64_t>(now.count()));
  std::string envelope;
  network::AppendU32(envelope, static_cast<uint32_t>(last_stamp_ >> 32));
  network::AppendU32(envelope, static_cast<uint32_t>(last_stamp_));
  network::AppendString(envelope, front_);
  envelope += data;
  const std::string sealed = seal_.Seal(subject, envelope);
  natsConnection_Publish(connection_, subject.c_str(), sealed.data(),
                         static_cast<int>(sealed.size()));
}

void ClusterConnection::LogRefused(const std::string& subject, const char* why) {
  std::lock_guard<std::mutex> lock(refused_mutex_);
  if (refused_log_.Allow("NATS")) {
    Logger::Error("Refused a message on %s from NATS: %s", LogText(subject, 100), why);
  }
}

std::optional<ClusterConnection::Opened> ClusterConnection::OpenMessage(
    const std::string& subject, std::string_view data) {
  if (data.size() > caps_.max_message_bytes + 256) {
    LogRefused(subject, "too big");
    return std::nullopt;
  }
  const auto envelope = seal_.Open(subject, data);
  if (!envelope) {
    LogRefused(subject, "not sealed with this world's key");
    return std::nullopt;
  }
  try {
    std::string_view rest = *envelope;
    const uint64_t high = network::TakeU32(rest);
    const uint64_t stamp = high << 32 | network::TakeU32(rest);
    const std::string front = network::TakeString(rest);
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const auto oldest = now - std::chrono::duration_cast<std::chrono::microseconds>(kMaxAge);
    if (static_cast<int64_t>(stamp) < oldest.count()) {
      LogRefused(subject, "older than 5 minutes (a replay, or this machine's clock is off)");
      return std::nullopt;
    }
    if (!WithinRate(front, data.size())) return std::nullopt;
    return Opened{front, std::string(rest), stamp};
  } catch (const network::MalformedBody&) {
    LogRefused(subject, "malformed");
    return std::nullopt;
  }
}

bool ClusterConnection::WithinRate(const std::string& front, std::size_t bytes) {
  if (caps_.bytes_per_second <= 0) return true;
  const auto now = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  const auto rate = static_cast<double>(caps_.bytes_per_second);
  // Seconds deep, like a session's: a front whose messages were held up (a
  // busy machine, a slow link) delivers them in a burst.
  const double depth = rate * kBurstSeconds + static_cast<double>(caps_.max_message_bytes);
  const auto cost = static_cast<int64_t>(bytes) + kMessageCost;
  std::lock_guard<std::mutex> lock(budgets_mutex_);
  auto found = budgets_.find(front);
  if (found == budgets_.end()) {
    if (budgets_.size() >= kMaxFronts) {
      for (auto it = budgets_.begin(); it != budgets_.end();) {
        const bool gone = now - it->second.heard > kFrontForgotten && it->second.dropped == 0;
        it = gone ? budgets_.erase(it) : std::next(it);
      }
    }
    // A key holder naming a new front in every message must not get a new
    // budget each time: past the cap the newcomers share one.
    found = budgets_.size() < kMaxFronts ? budgets_.try_emplace(front).first
                                         : budgets_.try_emplace(kOtherFronts).first;
  }
  Budget& budget = found->second;
  budget.heard = now;
  if (budget.budget.Take(cost, seconds, rate, depth)) return true;
  ++budget.dropped;
  budget.dropped_bytes += static_cast<int64_t>(bytes);
  if (!budget.capping && now - budget.logged >= kDropLogEvery) {
    // The first of a flood at once; the count follows (Tick).
    Logger::Error("Front %s sends more than nats_front_bytes_per_second (%d) allows: its "
                  "messages are dropped while it does",
                  LogText(found->first, 80), caps_.bytes_per_second);
    budget.logged = now;
  }
  budget.capping = true;
  return false;
}

void ClusterConnection::Tick() {
  const auto now = std::chrono::steady_clock::now();
  if (now - pruned_ >= std::chrono::minutes(1)) {
    pruned_ = now;
    // A replay older than kMaxAge is refused by its age: what was heard
    // before that need not be remembered.
    const auto oldest = std::chrono::duration_cast<std::chrono::microseconds>(
        (std::chrono::system_clock::now() - kMaxAge).time_since_epoch());
    for (auto it = heard_.begin(); it != heard_.end();) {
      it = static_cast<int64_t>(it->second) < oldest.count() ? heard_.erase(it) : std::next(it);
    }
  }
  std::lock_guard<std::mutex> lock(budgets_mutex_);
  for (auto& [front, budget] : budgets_) {
    if (budget.dropped == 0 || now - budget.logged < kDropLogEvery) continue;
    Logger::Error("Dropped %d messages (%d bytes) from front %s on NATS since %d s: over "
                  "nats_front_bytes_per_second",
                  budget.dropped, budget.dropped_bytes, LogText(front, 80),
                  static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                       now - budget.logged)
                                       .count()));
    budget.dropped = budget.dropped_bytes = 0;
    budget.logged = now;
    budget.capping = false;
  }
}

bool ClusterConnection::Fresh(const std::string& front, const std::string& subject,
                              uint64_t stamp) {
  uint64_t& last = heard_[{front, subject}];
  if (stamp <= last) return false;
  last = stamp;
  return true;
}

void ClusterConnection::OnMessage(natsConnection*, natsSubscription*, natsMsg* message,
                                  void* closure) {
  auto* subscription = static_cast<Subscription*>(closure);
  ClusterConnection* self = subscription->owner;
  std::string subject = natsMsg_GetSubject(message);
  auto opened = self->OpenMessage(
      subject, std::string_view(natsMsg_GetData(message),
                                static_cast<std::size_t>(natsMsg_GetDataLength(message))));
  natsMsg_Destroy(message);
  if (!opened) return;
  const bool droppable = subject.rfind(self->positions_, 0) == 0 ||
                         subject.rfind(self->voice_, 0) == 0;
  const std::size_t bytes = droppable ? opened->payload.size() : 0;
  if (droppable && self->backlog_.fetch_add(bytes) + bytes > kMaxBacklog) {
    self->backlog_ -= bytes;
    self->LogRefused(subject, "this front is behind (64 MiB of positions waiting), dropped");
    return;
  }
  self->Post([self, subscription, subject = std::move(subject), opened = std::move(*opened),
              bytes] {
    self->backlog_ -= bytes;
    if (!subscription->nats) return;
    // Our own never come back (no echo): one that does was sent again.
    if (opened.front == self->front_ || !self->Fresh(opened.front, subject, opened.stamp)) {
      self->LogRefused(subject, "a replay");
      return;
    }
    subscription->handler(subject, opened.payload);
  });
}

void ClusterConnection::Subscribe(const std::string& subject, MessageHandler handler) {
  // A subscription is kept when it ends, since nats.c may still be handing
  // over a message for it; subscribing to the subject again takes it up.
  std::unique_ptr<Subscription>& subscription = subscriptions_[subject];
  if (!subscription) {
    subscription = std::make_unique<Subscription>();
    subscription->owner = this;
    subscription->subject = subject;
  }
  if (subscription->nats) return;
  subscription->handler = std::move(handler);
  Check(natsConnection_Subscribe(&subscription->nats, connection_, subject.c_str(),
                                 &ClusterConnection::OnMessage, subscription.get()),
        "subscribe");
  // Positions come in bursts; the library's default limits drop them early.
  natsSubscription_SetPendingLimits(subscription->nats, 1 << 20, 256 << 20);
}

void ClusterConnection::Unsubscribe(const std::string& subject) {
  const auto found = subscriptions_.find(subject);
  if (found == subscriptions_.end() || !found->second->nats) return;
  natsSubscription_Unsubscribe(found->second->nats);
  natsSubscription_Destroy(found->second->nats);
  found->second->nats = nullptr;
}
