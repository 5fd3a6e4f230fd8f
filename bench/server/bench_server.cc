// The real Server program under load from many client connections made by
// one process: handshakes until encrypted, JSON relay rate and latency, and
// the server's resident memory per connected session, and a shared model
// travelling between two users while the others chat.
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include "network/server_signer.h"
#include "server/cluster/world_seal.h"
#include "network/header.h"
#include "server/accounts/account_database.h"
#include "server/content/model_store.h"
#include "network/key_exchange.h"
#include "network/session.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace {

using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct KeyPair {
  std::string public_key, private_key;
};

// Distinct users need distinct keys; 3072-bit pairs take a while, so they
// are made once, in parallel.
double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

const std::vector<KeyPair>& Keys() {
  static const std::vector<KeyPair> keys = [] {
    std::vector<KeyPair> made(50);
    std::vector<std::thread> workers;
    const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([&made, t, threads] {
        for (size_t i = t; i < made.size(); i += threads) {
          Encrypter encrypter;
          made[i] = {encrypter.GetPublicKey(), encrypter.GetPrivateKey()};
        }
      });
    }
    for (auto& worker : workers) worker.join();
    return made;
  }();
  return keys;
}

// Every bench connection comes from 127.0.0.1: without these the per-address
// defences would take the load for one attacker. Both protocol versions are
// accepted for comparison.
const char kNoAddressLimits[] =
    R"("max_sessions_per_address": 100000, "max_unproven_per_address": 100000,
       "max_connects_per_minute": 0, "ban_seconds": 0, )";

// The Server program in a directory of its own, with read limits high enough
// that the load is never banished. `extra` adds members, each with a comma.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& extra = kNoAddressLimits)
      : port_(qln::test::FreeTcpAndUdpPort()) {
    std::ofstream(dir_.path() / "config.json")
        << "{" << extra << R"("port": )" << port_
        << R"(, "max_total_read_average": 2000000000, "max_session_read_average": 1000000000,)"
        << R"( "allow_protocol_v1": true, "allow_protocol_v2": true})";
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      if (std::string(*e).rfind("XDG_RUNTIME_DIR=", 0) != 0) env_text.emplace_back(*e);
    }
    env_text.push_back("XDG_RUNTIME_DIR=" + dir_.path().string());  // no marker: stand-alone
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    const std::string dir_text = dir_.path().string();
    char* argv[] = {const_cast<char*>(QLN_SERVER_PROGRAM), nullptr};
    if (qln::test::SpawnInDir(QLN_SERVER_PROGRAM, dir_text.c_str(), argv, env.data(), pid_) != 0) {
      throw std::runtime_error("cannot start " QLN_SERVER_PROGRAM);
    }
    if (!qln::test::WaitFor([this] { return qln::test::ListeningBy(pid_, port_); })) {
      throw std::runtime_error("server not listening");
    }
  }
  ~ServerProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  uint16_t port() const { return port_; }

  // The server's CPU time so far, user and system, all threads.
  double CpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // utime and stime are fields 14 and 15; the text after ")" starts at 3.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  long ResidentKilobytes() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
  }

 private:
  qln::test::TempDir dir_;
  uint16_t port_;
  pid_t pid_ = -1;
};

// Counts events from the network thread for the benchmark thread.
class Counter {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool WaitFor(long target) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ >= target; });
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ = 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  long count_ = 0;
};

// The client's side of the key exchange on a session of the network core.
// JSON texts carry their send time, so every delivery yields a latency.
class BenchClient : public network::Session {
 public:
  // `from` is the local address to connect from; empty leaves it to the system.
  BenchClient(boost::asio::io_context& io, uint16_t port, const KeyPair& key, Counter& encrypted,
              Counter& delivered, uint32_t version = network::kProtocolVersion,
              const std::string& from = "")
      : Session(io),
        port_(port),
        version_(version),
        from_(from),
        encrypted_(encrypted),
        delivered_(delivered) {
    encrypter().SetPublicKey(key.public_key);
    encrypter().SetPrivateKey(key.private_key);
    fingerprint_ = Encrypter::GetHash(key.public_key);
  }

  void Start() override {
    std::weak_ptr<BenchClient> weak = std::static_pointer_cast<BenchClient>(shared_from_this());
    SetHandler(std::make_shared<network::CommandHandler>([weak](network::Command command) {
      if (auto self = weak.lock()) self->OnCommand(command);
    }));
    if (!from_.empty()) {
      socket().open(tcp::v4());
      socket().bind(tcp::endpoint(boost::asio::ip::make_address_v4(from_), 0));
    }
    socket().async_connect(
        tcp::endpoint(boost::asio::ip::address_v4::loopback(), port_),
        [self = shared_from_this(), this](const boost::system::error_code& error) {
          if (error) return;
          socket().set_option(tcp::no_delay(true));
          BeginRead();
        });
  }

  void SendJSON() {
    Send(network::BuildClientJSON(std::to_string(Clock::now().time_since_epoch().count())));
  }

  // Gets the commands the bench client does not handle itself (network thread).
  void SetOther(std::function<void(const network::Command&)> other) {
    std::lock_guard<std::mutex> lock(mutex_);
    other_ = std::move(other);
  }

  std::vector<double> TakeLatencies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(latencies_us_, {});
  }

 private:
  void OnCommand(const network::Command& command) {
    switch (command.header) {
      case network::ServerRequestFingerprint:
        Send(network::BuildClientFingerprint(fingerprint_, version_, 9));
        break;
      case network::ServerRequestPublicKey:
        Send(network::BuildClientPublicKey(encrypter().GetPublicKey()));
        break;
      case network::ServerCryptedKey: {
        uint32_t id = 0;
        if (version_ == network::kProtocolVersion1) {
          std::string crypted, signature;
          network::ParseServerCryptedKey(command.body, crypted, signature, id);
          encrypter().SetCryptedKey(crypted);
          set_id(static_cast<int>(id));
          Send(network::BuildClientKeyReceived());
          break;
        }
        const network::CommonKeyOffer offer = network::ParseCommonKeyOffer(version_, command.body);
        if (version_ == network::kProtocolVersion &&
            !network::OfferSignatureHolds(fingerprint_, offer)) {
          break;  // never proven: the bench reports a timeout
        }
        set_id(static_cast<int>(offer.id));
        Send(network::AnswerCommonKey(encrypter(), version_, fingerprint_, offer));
        break;
      }
      case network::ServerStartEncryption: {
        EnableEncryption();
        std::string update;  // what the real client sends first: its UDP port last
        network::AppendU16(update, network::FieldName);
        network::AppendString(update, "bench");
        network::AppendU16(update, network::FieldUdpPort);
        network::AppendU16(update, 9);
        Send(network::BuildClientAccountUpdate(update));
        encrypted_.Add();
        break;
      }
      case network::ServerJSON: {
        const auto now = Clock::now().time_since_epoch().count();
        std::string info, json;
        network::ParseServerJSON(command.body, info, json);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          latencies_us_.push_back((now - std::stoll(json)) / 1000.0);
        }
        delivered_.Add();
        break;
      }
      default: {
        std::function<void(const network::Command&)> other;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          other = other_;
        }
        if (other) other(command);
        break;
      }
    }
  }

  std::function<void(const network::Command&)> other_;  // under mutex_
  uint16_t port_;
  uint32_t version_;
  std::string from_;
  std::string fingerprint_;
  Counter& encrypted_;
  Counter& delivered_;
  std::mutex mutex_;
  std::vector<double> latencies_us_;
};

// Client connections on one network thread.
class ClientPool {
 public:
  ClientPool() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~ClientPool() {
    CloseAll();
    work_.reset();
    thread_.join();
  }

  // Starts n connections at once and waits until every one is encrypted.
  // With `own_addresses` each comes from an address of its own (127.0.0.2
  // onwards), as users on their own machines do.
  bool Connect(uint16_t port, int n, uint32_t version = network::kProtocolVersion,
               bool own_addresses = false) {
    encrypted_.Reset();
    for (int i = 0; i < n; ++i) {
      const std::string from =
          own_addresses ? "127.0.0." + std::to_string(2 + clients_.size()) : std::string();
      auto client = std::make_shared<BenchClient>(io_, port, Keys()[clients_.size()],
                                                  encrypted_, delivered_, version, from);
      clients_.push_back(client);
      boost::asio::post(io_, [client] { client->Start(); });
    }
    return encrypted_.WaitFor(n);
  }

  void CloseAll() {
    for (auto& client : clients_) {
      boost::asio::post(io_, [client] {
        try {
          client->Close();
        } catch (const std::exception&) {
        }
      });
    }
    clients_.clear();
  }

  std::vector<std::shared_ptr<BenchClient>>& clients() { return clients_; }
  Counter& delivered() { return delivered_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::shared_ptr<BenchClient>> clients_;
  Counter encrypted_, delivered_;
  std::thread thread_;
};

long OwnResidentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

// Clients connecting at once, from the first byte to the switch to
// encryption (known users after the first round: commands 10, 14, 8, 5, 2,
// 3), in protocol version 1 or 2 (whose command 2 carries the key proof).
void BM_HandshakesUntilEncrypted(benchmark::State& state) {
  Keys();
  ServerProcess server;
  ClientPool pool;
  const int n = static_cast<int>(state.range(0));
  const auto version = static_cast<uint32_t>(state.range(1));
  for (auto _ : state) {
    if (!pool.Connect(server.port(), n, version)) state.SkipWithError("handshake timed out");
    state.PauseTiming();
    pool.CloseAll();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["handshakes_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandshakesUntilEncrypted)->ArgNames({"clients", "version"})
    ->ArgsProduct({{1, 40}, {1, 2}})->UseRealTime()->Unit(benchmark::kMillisecond)
    ->Iterations(10)->Repetitions(5)->ReportAggregatesOnly(true);

// Every logged-in client sends one JSON message per round; each reaches all
// clients, the sender included. Version 1 frames are CFB, version 2 GCM.
void BM_JsonRelay(benchmark::State& state) {
  Keys();
  ServerProcess server;
  ClientPool pool;
  const int n = static_cast<int>(state.range(0));
  if (!pool.Connect(server.port(), n, static_cast<uint32_t>(state.range(1)))) {
    state.SkipWithError("handshake timed out");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // account traffic settles
  for (auto& client : pool.clients()) client->TakeLatencies();
  pool.delivered().Reset();
  long expected = 0;
  for (auto _ : state) {
    for (auto& client : pool.clients()) client->SendJSON();
    expected += static_cast<long>(n) * n;
    if (!pool.delivered().WaitFor(expected)) state.SkipWithError("relay timed out");
  }
  std::vector<double> latencies;
  for (auto& client : pool.clients()) {
    auto some = client->TakeLatencies();
    latencies.insert(latencies.end(), some.begin(), some.end());
  }
  state.SetItemsProcessed(expected);
  state.counters["delivered_per_second"] =
      benchmark::Counter(static_cast<double>(expected), benchmark::Counter::kIsRate);
  state.counters["latency_p50_us"] = Percentile(latencies, 0.50);
  state.counters["latency_p99_us"] = Percentile(latencies, 0.99);
}
BENCHMARK(BM_JsonRelay)->ArgNames({"clients", "version"})->ArgsProduct({{10, 48}, {1, 2}})
    ->UseRealTime()->Unit(benchmark::kMillisecond)
    ->Iterations(200)->Repetitions(5)->ReportAggregatesOnly(true);

// The server's resident memory before and after 48 logged-in sessions.
void BM_ResidentMemoryPerSession(benchmark::State& state) {
  Keys();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ServerProcess server;
    ClientPool pool;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long before = server.ResidentKilobytes();
    if (!pool.Connect(server.port(), n)) state.SkipWithError("handshake timed out");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long after = server.ResidentKilobytes();
    state.counters["rss_per_session_kB"] = static_cast<double>(after - before) / n;
    state.counters["rss_idle_kB"] = static_cast<double>(before);
  }
}
BENCHMARK(BM_ResidentMemoryPerSession)->Arg(48)->UseRealTime()->Unit(benchmark::kMillisecond)
    ->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

// Another process opening handshakes at a steady rate from the same address:
// each presents a known user's fingerprint, so the server signs a command 5
// for it, and leaves once it has its answer (5 or the refusal 15).
class HandshakeFlood {
 public:
  // Forked at once, before the caller starts threads of its own; the flood
  // begins at Begin.
  // With `spread`, each attempt comes from the next of 150 loopback addresses.
  HandshakeFlood(uint16_t port, const std::string& fingerprint, int per_second,
                 bool spread = false)
      : spread_(spread) {
    counts_ = static_cast<std::atomic<long>*>(::mmap(nullptr, sizeof(std::atomic<long>) * 4,
                                                     PROT_READ | PROT_WRITE,
                                                     MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    for (int i = 0; i < 4; ++i) new (&counts_[i]) std::atomic<long>(0);
    pid_ = ::fork();
    if (pid_ == 0) {
      while (counts_[3] == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      Run(port, fingerprint, per_second);
      ::_exit(0);
    }
  }
  ~HandshakeFlood() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::munmap(counts_, sizeof(std::atomic<long>) * 4);
  }
  void Begin() { counts_[3] = 1; }
  long opened() const { return counts_[0]; }
  long signed_keys() const { return counts_[1]; }
  long refused() const { return counts_[2]; }

 private:
  class Attempt : public network::Session {
   public:
    Attempt(boost::asio::io_context& io, uint16_t port, const std::string& fingerprint,
            std::atomic<long>* counts, const std::string& from = std::string())
        : Session(io), port_(port), fingerprint_(fingerprint), counts_(counts) {
      if (!from.empty()) {
        socket().open(tcp::v4());
        socket().bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
      }
    }
    void Start() override {
      std::weak_ptr<Session> weak = shared_from_this();
      SetHandler(std::make_shared<network::CommandHandler>([weak, this](network::Command c) {
        if (auto self = weak.lock()) OnCommand(c);
      }));
      socket().async_connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port_),
                             [self = shared_from_this(), this](const boost::system::error_code& e) {
                               if (!e) BeginRead();
                             });
    }

   private:
    void OnCommand(const network::Command& command) {
      if (command.header == network::ServerRequestFingerprint) {
        Send(network::BuildClientFingerprint(fingerprint_, network::kProtocolVersion, 9));
      } else if (command.header == network::ServerCryptedKey ||
                 command.header == network::ServerFull) {
        ++counts_[command.header == network::ServerFull ? 2 : 1];
        boost::system::error_code ignored;
        socket().close(ignored);
      }
    }
    uint16_t port_;
    std::string fingerprint_;
    std::atomic<long>* counts_;
  };

  void Run(uint16_t port, const std::string& fingerprint, int per_second) {
    boost::asio::io_context io;
    boost::asio::steady_timer timer(io);
    const auto period = std::chrono::microseconds(1000000 / per_second);
    auto next = Clock::now();
    std::function<void()> tick = [&] {
      const std::string from =
          spread_ ? "127.0.1." + std::to_string(2 + counts_[0] % 150) : std::string();
      auto attempt = std::make_shared<Attempt>(io, port, fingerprint, counts_, from);
      attempt->Start();
      ++counts_[0];
      next += period;
      timer.expires_at(next);
      timer.async_wait([&](const boost::system::error_code& e) {
        if (!e) tick();
      });
    };
    tick();
    io.run();
  }

  std::atomic<long>* counts_ = nullptr;
  pid_t pid_ = -1;
  bool spread_ = false;
};

// Ten logged-in users chat in rounds every 20 ms while another process opens
// 50 (or the second argument) handshakes a second. Arg 0: no flood; 1: the flood against the default
// per-address limits; 2: the flood with those limits off, so that every
// handshake costs the server a signature; 3: the flood from 150 addresses
// at the default limits, which it then stays within.
void BM_RelayWhileHandshakesArrive(benchmark::State& state) {
  Keys();
  const int mode = static_cast<int>(state.range(0));
  // The users come from addresses of their own, the flood from 127.0.0.1.
  ServerProcess server(mode == 2 ? kNoAddressLimits : "");
  std::unique_ptr<HandshakeFlood> flood;
  if (mode != 0) {
    flood = std::make_unique<HandshakeFlood>(
        server.port(), Encrypter::GetHash(Keys()[0].public_key),
        state.range(1) > 0 ? static_cast<int>(state.range(1)) : 50, mode == 3);
  }
  ClientPool pool;
  if (!pool.Connect(server.port(), 10, network::kProtocolVersion, true)) {
    state.SkipWithError("handshake timed out");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (flood) {
    flood->Begin();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the flood is under way
  }
  for (auto& client : pool.clients()) client->TakeLatencies();
  pool.delivered().Reset();
  long expected = 0;
  for (auto _ : state) {
    for (auto& client : pool.clients()) client->SendJSON();
    expected += 100;
    if (!pool.delivered().WaitFor(expected)) state.SkipWithError("relay timed out");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<double> latencies;
  for (auto& client : pool.clients()) {
    auto some = client->TakeLatencies();
    latencies.insert(latencies.end(), some.begin(), some.end());
  }
  state.counters["latency_p50_us"] = Percentile(latencies, 0.50);
  state.counters["latency_p99_us"] = Percentile(latencies, 0.99);
  if (flood) {
    state.counters["flood_opened"] = static_cast<double>(flood->opened());
    state.counters["flood_signed"] = static_cast<double>(flood->signed_keys());
    state.counters["flood_refused"] = static_cast<double>(flood->refused());
  }
}
BENCHMARK(BM_RelayWhileHandshakesArrive)->ArgNames({"mode", "per_second"})
    ->Args({0, 0})->Args({1, 50})->Args({2, 50})->Args({3, 50})->Args({2, 400})->UseRealTime()
    ->Unit(benchmark::kMillisecond)->Iterations(150)->Repetitions(3)->ReportAggregatesOnly(true);

// The account store at its default cap, filled as the server fills it: the
// key, the login fields and a name, trip and model per user, then logged out.
// Measured in a child process of its own (freed memory would hide the
// growth of later runs), since 100,000 real logins need as many key pairs.
void BM_ResidentMemoryOf100000Accounts(benchmark::State& state) {
  const long accounts = state.range(0);
  auto* result = static_cast<long*>(::mmap(nullptr, sizeof(long) * 2, PROT_READ | PROT_WRITE,
                                           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  for (auto _ : state) {
    const pid_t child = ::fork();
    if (child == 0) {
      const long before = OwnResidentKilobytes();
      AccountDatabase database;
      std::string key(422, 'k');  // the DER size of a 3072-bit public key
      for (long i = 0; i < accounts; ++i) {
        std::memcpy(key.data(), &i, sizeof i);
        const int32_t id = database.RegisterPublicKey(key);
        database.LogIn(id);
        database.SetIPAddress(id, "192.168.100.200");
        database.SetUDPPort(id, 39391);
        database.SetName(id, "user" + std::to_string(i));
        database.SetTrip(id, "trip text");
        database.SetModelName(id, "char:Velloa");
        database.LogOut(id);
      }
      result[0] = OwnResidentKilobytes() - before;
      result[1] = static_cast<long>(database.size());
      ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    state.counters["accounts_kept"] = static_cast<double>(result[1]);
    state.counters["rss_MB"] = static_cast<double>(result[0]) / 1024.0;
    state.counters["bytes_per_account"] =
        static_cast<double>(result[0]) * 1024.0 / static_cast<double>(result[1]);
  }
  ::munmap(result, sizeof(long) * 2);
}
BENCHMARK(BM_ResidentMemoryOf100000Accounts)->Arg(100000)->Arg(150000)->UseRealTime()
    ->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

// What one login costs each end, in one run: the server's CPU time (its
// process, all threads) and the clients' (this process, whose only work is
// the 40 clients' side of each key exchange), per login of a known user.
void BM_CpuPerLogin(benchmark::State& state) {
  Keys();
  ServerProcess server;
  ClientPool pool;
  const int n = 40;
  // The accounts exist first, so each login is a known user's.
  if (!pool.Connect(server.port(), n)) state.SkipWithError("handshake timed out");
  pool.CloseAll();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double server_cpu = 0, client_cpu = 0;
  for (auto _ : state) {
    const double server_before = server.CpuSeconds();
    const double client_before = ProcessCpuSeconds();
    if (!pool.Connect(server.port(), n)) state.SkipWithError("handshake timed out");
    server_cpu += server.CpuSeconds() - server_before;
    client_cpu += ProcessCpuSeconds() - client_before;
    state.PauseTiming();
    pool.CloseAll();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state.ResumeTiming();
  }
  const double logins = static_cast<double>(state.iterations() * n);
  state.counters["server_cpu_us_per_login"] = server_cpu / logins * 1e6;
  state.counters["client_cpu_us_per_login"] = client_cpu / logins * 1e6;
  state.counters["server_to_client"] = client_cpu > 0 ? server_cpu / client_cpu : 0;
}
BENCHMARK(BM_CpuPerLogin)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10)
    ->Repetitions(5)->ReportAggregatesOnly(true);

// What a front pays per message from NATS: opening a sealed position (the
// world key's HMAC) against checking an Ed25519 signature per position, the
// other way fronts could prove what they publish.
void BM_OpenSealedPosition(benchmark::State& state) {
  const WorldSeal seal(std::string(32, 'k'));
  const std::string position =
      seal.Seal("qln.w.pos.3.4", std::string(40, 'p'));  // envelope and command 6
  for (auto _ : state) benchmark::DoNotOptimize(seal.Open("qln.w.pos.3.4", position));
}
BENCHMARK(BM_OpenSealedPosition)->Unit(benchmark::kMicrosecond);

void BM_VerifySignedPosition(benchmark::State& state) {
  const ServerSigner signer;
  const std::string position(40, 'p');
  const std::string signature = signer.Sign(position);
  const std::string key = signer.GetPublicKey();
  for (auto _ : state) benchmark::DoNotOptimize(ServerSignatureHolds(key, position, signature));
}
BENCHMARK(BM_VerifySignedPosition)->Unit(benchmark::kMicrosecond);

// A 20 MiB model goes from one user to another through the server (arg 1;
// none with 0) while 48 others chat, each a line every 200 ms. Reports how
// long the model took from being worn to being whole at the other end and
// the chatters' latency, whose p99 with the transfer is to stay within 1.2
// times that without. The read limits are raised for 50 users.
void BM_ModelWhileOthersChat(benchmark::State& state) {
  Keys();
  ServerProcess server;
  ClientPool pool;
  constexpr int kChatters = 48;
  if (!pool.Connect(server.port(), kChatters + 2)) {
    state.SkipWithError("handshake timed out");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto uploader = pool.clients()[kChatters];
  auto downloader = pool.clients()[kChatters + 1];
  std::string bundle(20 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : bundle) c = static_cast<char>(random());
  const std::string hash = ModelHash(bundle);
  std::mutex mutex;
  std::string received;
  std::uint32_t asked = 0;
  Clock::time_point worn, whole;
  std::atomic<bool> done{false};
  const auto ask = [&] {  // mutex held
    while (asked < bundle.size() && asked < received.size() + 4 * network::kModelPieceBytes) {
      downloader->Send(network::BuildClientModelRequest(hash, asked));
      asked += network::kModelPieceBytes;
    }
  };
  uploader->SetOther([&](const network::Command& command) {
    if (command.header != network::ServerModelWant) return;
    std::string wanted;
    std::uint32_t offset = 0;
    network::ParseModelOffset(command.body, wanted, offset);
    uploader->Send(network::BuildClientModelPiece(
        {hash, static_cast<std::uint32_t>(bundle.size()), offset,
         bundle.substr(offset, network::kModelPieceBytes)}));
    if (offset == 0) {
      std::lock_guard<std::mutex> lock(mutex);
      ask();  // it is on its way now: the server answers once it is whole
    }
  });
  downloader->SetOther([&](const network::Command& command) {
    if (command.header != network::ServerModelPiece) return;
    network::ModelPiece piece;
    network::ParseModelPiece(command.body, piece);
    std::lock_guard<std::mutex> lock(mutex);
    if (piece.offset != received.size()) return;
    received += piece.bytes;
    if (received.size() == bundle.size()) {
      whole = Clock::now();
      done = true;
      return;
    }
    ask();
  });
  for (auto& client : pool.clients()) client->TakeLatencies();
  pool.delivered().Reset();
  const bool transfer = state.range(0) != 0;
  std::vector<double> latencies;
  for (auto _ : state) {
    if (transfer) {
      uploader->Send(network::BuildClientModelSharing());
      downloader->Send(network::BuildClientModelSharing());
      worn = Clock::now();
      uploader->Send(network::BuildClientAccountField(network::FieldModelHash, hash));
    }
    // Ten seconds of chat, the time the model is given.
    const auto end = Clock::now() + std::chrono::seconds(10);
    long expected = 0;
    while (Clock::now() < end) {
      for (int i = 0; i < kChatters; ++i) pool.clients()[i]->SendJSON();
      expected += static_cast<long>(kChatters) * (kChatters + 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!pool.delivered().WaitFor(expected)) state.SkipWithError("relay timed out");
    for (int i = 0; i < kChatters; ++i) {
      auto some = pool.clients()[i]->TakeLatencies();
      latencies.insert(latencies.end(), some.begin(), some.end());
    }
  }
  state.counters["chat_p50_us"] = Percentile(latencies, 0.50);
  state.counters["chat_p99_us"] = Percentile(latencies, 0.99);
  if (transfer) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!done || received != bundle) {
      state.SkipWithError("the model did not arrive within the 10 s");
      return;
    }
    state.counters["model_seconds"] = std::chrono::duration<double>(whole - worn).count();
  }
}
BENCHMARK(BM_ModelWhileOthersChat)->ArgName("transfer")->Arg(0)->Arg(1)->UseRealTime()
    ->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
