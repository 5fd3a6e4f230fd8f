// A front's link to its world's NATS server: the connection, which
// reconnects by itself for as long as the front runs, its JetStream context,
// the world's account bucket "qln_<world>_accounts" and its bucket of bans,
// invitations and mutes "qln_<world>_lists".
//
// What comes in is taken only when sealed by a front of this world, fresh,
// within the size cap and within its front's rate: each sending front has a
// read budget like a session's (bytes_per_second, ten seconds' worth deep),
// every message charged its size and a fixed cost, and what overdraws it is
// dropped, counted and logged.
//
// nats.c calls back on threads of its own. Every message and every change of
// the link is posted to the server's event loop, so the cluster code above
// this runs on that one thread like the rest of the server. Publishing while
// the link is down drops the message: a front cut off serves its own users.
#pragma once

#include <nats/nats.h>

#include <boost/asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/logger.h"
#include "server/net/read_budget.h"
#include "server/cluster/world_seal.h"

class ClusterConnection {
 public:
  using MessageHandler = std::function<void(const std::string& subject, const std::string& data)>;

  // Throws std::runtime_error for a world name that cannot name subjects and
  // buckets, replicas outside 1 to 5 or a URL nats.c refuses. An unreachable
  // server is no error: the link comes up when it can (OnUp). `replicas`
  // applies when this front makes the bucket.
  // How a front proves itself to NATS and NATS to it.
  struct Security {
    // Servers without "user:password@" (or "token@") in the URL are refused
    // unless this is set.
    bool insecure = false;
    std::string ca_file;    // TLS to a private CA
    std::string cert_file;  // with the key, the front's certificate for NATS
    std::string key_file;
  };

  // What is taken from NATS: messages of at most `max_message_bytes`, and
  // from each front `bytes_per_second` (0: no cap).
  struct Caps {
    std::size_t max_message_bytes = 0;
    int64_t bytes_per_second = 0;
  };
  // Each message's charge beyond its bytes: a flood of tiny ones costs the
  // event loop as much as their bytes would.
  static constexpr int64_t kMessageCost = 256;
  static constexpr double kBurstSeconds = 10;
  // Fronts with a budget of their own; a front silent this long gives up its place.
  static constexpr std::size_t kMaxFronts = 64;
  static constexpr std::chrono::minutes kFrontForgotten{1};
  static constexpr const char* kOtherFronts = "(more fronts than 64)";
  static constexpr std::chrono::seconds kDropLogEvery{10};

  ClusterConnection(boost::asio::io_context& io_context, const std::string& url,
                    const std::string& world, const std::string& front, int replicas,
                    const WorldSeal& seal, const Caps& caps, const Security& security);
  // A replay of a sealed message older than this is refused, even by a front
  // that has not heard its sender since it started.
  static constexpr std::chrono::minutes kMaxAge{5};
  ~ClusterConnection();
  ClusterConnection(const ClusterConnection&) = delete;
  ClusterConnection& operator=(const ClusterConnection&) = delete;

  // Letters, digits, '_' and '-', 1 to 64 of them.
  static bool ValidWorldName(const std::string& world);

  // Called on the event loop each time the link comes up (the buckets are
  // there then) and each time it goes down, in the order they were added.
  void OnUp(std::function<void()> handler) { on_up_.push_back(std::move(handler)); }
  void OnDown(std::function<void()> handler) { on_down_.push_back(std::move(handler)); }
  // Connects (or starts trying to); call once the handlers are set. Throws
  // std::runtime_error when NATS refuses this front's credentials or its
  // TLS does not hold: retrying would not help.
  void Start();

  bool connected() const;
  // "qln.<world>." + suffix.
  std::string Subject(const std::string& suffix) const { return "qln." + world_ + "." + suffix; }
  void Publish(const std::string& subject, const std::string& data);
  // Messages on `subject` (wildcards allowed) reach `handler` on the event
  // loop; kept across reconnects. Throws std::runtime_error.
  void Subscribe(const std::string& subject, MessageHandler handler);
  void Unsubscribe(const std::string& subject);

  // Null until the link has been up once.
  kvStore* bucket() const { return bucket_; }
  kvStore* lists_bucket() const { return lists_bucket_; }
  // Every value a bucket holds now, deletes left out; nothing when it could
  // not be read to its end. Waits on NATS.
  struct Value {
    std::string key, value;
    uint64_t revision = 0;
  };
  static std::optional<std::vector<Value>> ReadAll(kvStore* bucket);
  // Each second: logs what was dropped over the rate cap and not logged yet, once
  // kDropLogEvery has passed since the last line about that front; now
  // and then forgets the stamps of messages too old to be taken anyway.
  void Tick();
  // The servers as logs show them, passwords hidden.
  const std::string& url() const { return url_; }
  const std::string& front() const { return front_; }
  const WorldSeal& seal() const { return seal_; }

 private:
  struct Subscription;
  static void OnMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure);
  static void OnLinkChange(natsConnection*, void* closure);
  static void OnReconnected(natsConnection*, void* closure);
  void Post(std::function<void()> work);
  // `reconnected`: nats.c found a server again, so the link was down even
  // if it is up again before the event loop saw it go.
  void LinkChanged(bool reconnected = false);
  bool OpenBucket();
  kvStore* OpenBucket(const std::string& name);
  // On nats.c's thread: whether `front` may send `bytes` more now.
  bool WithinRate(const std::string& front, std::size_t bytes);
  // On nats.c's thread: the payload of a message from a front of this
  // world, or nothing (logged).
  struct Opened {
    std::string front, payload;
    uint64_t stamp = 0;
  };
  std::optional<Opened> OpenMessage(const std::string& subject, std::string_view data);
  // On the event loop: whether `stamp` is newer than the last from `front` on `subject`.
  bool Fresh(const std::string& front, const std::string& subject, uint64_t stamp);
  void LogRefused(const std::string& subject, const char* why);

  boost::asio::io_context& io_context_;
  std::string url_, world_, front_;
  int replicas_;
  const WorldSeal& seal_;
  const Caps caps_;
  struct Budget {
    ReadBudget budget;
    int64_t dropped = 0, dropped_bytes = 0;  // since the last line
    std::chrono::steady_clock::time_point logged{}, heard{};
    bool capping = false;  // dropped since that line
  };
  std::mutex budgets_mutex_;
  std::map<std::string, Budget> budgets_;  // by front: only sealed messages get here
  uint64_t last_stamp_ = 0;
  std::map<std::pair<std::string, std::string>, uint64_t> heard_;  // (front, subject)
  std::chrono::steady_clock::time_point pruned_{};
  // Bytes of positions and voice handed to the event loop and not yet
  // handled: past kMaxBacklog a front that cannot keep up drops them rather
  // than grow without bound (the next positions come soon).
  static constexpr std::size_t kMaxBacklog = 64 << 20;
  std::atomic<std::size_t> backlog_{0};
  std::string positions_, voice_;  // the subjects' beginnings
  std::mutex refused_mutex_;
  LogThrottle refused_log_{1, 20};
  natsOptions* options_ = nullptr;
  natsConnection* connection_ = nullptr;
  jsCtx* jetstream_ = nullptr;
  kvStore* bucket_ = nullptr;
  kvStore* lists_bucket_ = nullptr;
  bool up_ = false;  // as the event loop last saw it
  std::vector<std::function<void()>> on_up_, on_down_;
  std::map<std::string, std::unique_ptr<Subscription>> subscriptions_;
  // Callbacks from nats.c threads post only while this is set.
  struct Gate {
    std::mutex mutex;
    bool open = true;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};
