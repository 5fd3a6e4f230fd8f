#include "tools/qln_bot/load_run.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <cstdio>
#include <filesystem>

#include "network/host_port.h"
#include "tools/qln_bot/bot_accounts.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kProgressInterval = 3s;
constexpr auto kWatchStep = 20ms;
constexpr auto kPollStep = 1ms;
constexpr auto kDrainTime = 5s;
constexpr auto kDrainTimeInterrupted = 1s;
constexpr auto kProbeTimeout = 5s;

double Seconds(BotClock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// network::Client does not report a failed connect, so ask once ourselves:
// an operator who mistyped the port should hear so at once.
void CheckReachable(const std::string& host, std::uint16_t port) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  const std::string where = host + ":" + std::to_string(port);
  asio::io_context io;
  boost::system::error_code error;
  tcp::resolver resolver(io);
  const auto endpoints = resolver.resolve(host, std::to_string(port), error);
  if (error) throw BotError("cannot resolve " + host + ": " + error.message());
  tcp::socket socket(io);
  bool done = false;
  asio::async_connect(socket, endpoints,
                      [&](const boost::system::error_code& result, const tcp::endpoint&) {
                        error = result;
                        done = true;
                      });
  io.run_for(kProbeTimeout);
  if (!done) throw BotError("no server answers at " + where);
  if (error) throw BotError("cannot reach a server at " + where + ": " + error.message());
}

}  // namespace

LoadRun::LoadRun(BotOptions options) : options_(std::move(options)) {}

LoadRun::~LoadRun() { StopGroups(); }

BotReport LoadRun::Run(const std::atomic<bool>& interrupted,
                       const std::function<void(const std::string&)>& progress) {
  for (int i = 0; i < std::max<int>(1, options_.hosts.size()); ++i) {
    const auto& [host, port] = options_.Front(i);
    CheckReachable(host, port);
  }
  std::vector<std::shared_ptr<AccountManager>> accounts;
  try {
    accounts = LoadBotAccounts(options_.keys, options_.users, interrupted, [&](int making) {
      progress("qln-bot: making " + std::to_string(making) + " keys in " + options_.keys +
               " (kept for later runs)");
    });
  } catch (const std::runtime_error& e) {
    throw BotError(e.what());
  }

  shared_ = std::make_unique<BotShared>(options_.users, options_.chat_every);
  if (!options_.voice.empty()) {
    try {
      audio::Wav wav = audio::ReadWav(options_.voice);
      if (wav.sample_rate != audio::kSampleRate || wav.samples.empty()) {
        throw std::runtime_error(options_.voice + ": wants 48000 Hz, not " +
                                 std::to_string(wav.sample_rate));
      }
      shared_->voice = std::move(wav.samples);
      shared_->speakers = options_.speakers;
    } catch (const std::runtime_error& e) {
      throw BotError(e.what());
    }
  }
  shared_->record = !options_.record.empty();
  shared_->known_servers = std::make_shared<network::KnownServers>(
      (std::filesystem::path(options_.keys) / network::Client::kKnownServersFile).string());
  if (static_cast<int>(accounts.size()) < options_.users) {
    BotReport report = Tally(true);
    report.interrupted = true;
    return report;
  }
  const int group_count =
      std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 8);
  for (int g = 0; g < std::min(group_count, options_.users); ++g) {
    groups_.push_back(std::make_unique<Group>());
  }
  for (int i = 0; i < options_.users; ++i) {
    groups_[i % groups_.size()]->bots.push_back(std::make_unique<Bot>(i, accounts[i], *shared_));
  }

  // Everybody arrives at once.
  connect_start_ = BotClock::now();
  for (auto& group : groups_) group->thread = std::thread([this, &group] { Drive(*group); });

  auto last_progress = connect_start_;
  std::int64_t last_positions = 0;
  const auto watch = [&](BotClock::time_point until, const std::function<bool()>& done) {
    for (;;) {
      const auto now = BotClock::now();
      if (interrupted || now >= until || (done && done())) return;
      if (now - last_progress >= kProgressInterval) {
        BotReport report = Tally(false);
        report.positions_per_second =
            (report.positions - last_positions) / Seconds(now - last_progress);
        last_positions = report.positions;
        last_progress = now;
        progress(report.ProgressLine(Seconds(now - connect_start_)));
      }
      std::this_thread::sleep_for(kWatchStep);
    }
  };

  // Log in: until nobody is still in the key exchange.
  const auto login_deadline = connect_start_ + std::max<BotClock::duration>(
                                                   60s, options_.users * 200ms);
  watch(login_deadline, [this] { return Tally(false).connecting == 0; });

  // Walk and chat.
  {
    std::vector<std::unique_lock<std::mutex>> locks;
    for (auto& group : groups_) locks.emplace_back(group->mutex);
    for (auto& group : groups_) {
      for (auto& bot : group->bots) {
        if (bot->state() == Bot::State::kLoggedIn) {
          shared_->index_of[shared_->ids[bot->index()]] = bot->index();
        }
      }
    }
    shared_->run_start = BotClock::now();
    shared_->phase.store(BotPhase::kRun, std::memory_order_release);
  }
  const auto run_start = shared_->run_start;
  if (!interrupted) {
    watch(run_start + std::chrono::duration_cast<BotClock::duration>(
                          std::chrono::duration<double>(options_.duration)),
          {});
  }
  run_seconds_ = Seconds(BotClock::now() - run_start);

  // Let what is on its way arrive.
  shared_->phase.store(BotPhase::kDrain, std::memory_order_release);
  const auto drain_until = BotClock::now() + (interrupted ? kDrainTimeInterrupted : kDrainTime);
  while (BotClock::now() < drain_until) {
    const BotReport report = Tally(true);
    if (report.missing == 0 && report.positions_unseen == 0) break;
    std::this_thread::sleep_for(kWatchStep);
  }
  StopGroups();
  BotReport report = Tally(true);
  report.interrupted = interrupted;
  if (shared_->record) WriteRecordings();
  return report;
}

void LoadRun::Drive(Group& group) {
  {
    std::lock_guard<std::mutex> lock(group.mutex);
    for (auto& bot : group.bots) {
      const auto& [host, port] = options_.Front(bot->index());
      bot->Connect(host, port, options_.Source(bot->index()));
    }
  }
  while (shared_->phase.load(std::memory_order_acquire) != BotPhase::kStop) {
    {
      std::lock_guard<std::mutex> lock(group.mutex);
      const auto now = BotClock::now();
      for (auto& bot : group.bots) bot->Tick(now, group.stats);
    }
    std::this_thread::sleep_for(kPollStep);
  }
  std::lock_guard<std::mutex> lock(group.mutex);
  for (auto& bot : group.bots) bot->Close();
}

void LoadRun::WriteRecordings() {
  try {
    std::filesystem::create_directories(options_.record);
    for (auto& group : groups_) {
      for (auto& bot : group->bots) {
        audio::WriteWav(std::filesystem::path(options_.record) /
                            ("bot-" + std::to_string(bot->index()) + ".wav"),
                        {audio::kSampleRate, bot->recording()});
      }
    }
  } catch (const std::exception& e) {
    throw BotError(std::string("--record: ") + e.what());
  }
}

void LoadRun::StopGroups() {
  if (shared_) shared_->phase.store(BotPhase::kStop, std::memory_order_release);
  for (auto& group : groups_) {
    if (group->thread.joinable()) group->thread.join();
  }
}

BotReport LoadRun::Tally(bool final) {
  BotReport report;
  report.host = options_.host;
  report.port = options_.port;
  if (!options_.hosts.empty()) {
    // "against H:P,H:P", with no port of its own.
    report.host.clear();
    for (const auto& [host, port] : options_.hosts) {
      report.host += (report.host.empty() ? "" : ",") + network::FormatHostPort(host, port);
    }
    report.port = 0;
  }
  report.users = options_.users;
  report.seconds = run_seconds_;

  std::vector<std::unique_lock<std::mutex>> locks;
  for (auto& group : groups_) locks.emplace_back(group->mutex);
  std::vector<const Bot*> bots(options_.users, nullptr);
  LatencyHistogram latency;
  for (auto& group : groups_) {
    for (auto& bot : group->bots) bots[bot->index()] = bot.get();
    latency.Merge(group->stats.latency);
    report.positions += group->stats.positions;
    report.wrong_sender += group->stats.wrong_sender;
  }
  BotClock::time_point last_login = connect_start_;
  for (const Bot* bot : bots) {
    if (!bot) {
      ++report.failed;  // never started
      continue;
    }
    switch (bot->state()) {
      case Bot::State::kIdle:
      case Bot::State::kConnecting: ++(final ? report.failed : report.connecting); break;
      case Bot::State::kLoggedIn: ++report.logged_in; break;
      case Bot::State::kRefused: ++report.refused; break;
      case Bot::State::kBanished: ++report.banished; break;
      case Bot::State::kFailed: ++report.failed; break;
    }
    if (bot->ever_logged_in()) {
      ++report.logins;
      last_login = std::max(last_login, bot->login_time());
    }
    report.sent += bot->sent();
  }
  report.login_seconds = Seconds(last_login - connect_start_);

  // The messages of each sender that every staying bot should have: all of
  // a sender that stayed, and of one that left those that anybody got.
  std::vector<std::int64_t> owed(options_.users, 0);
  for (int s = 0; s < options_.users; ++s) {
    if (!bots[s]) continue;
    if (bots[s]->state() == Bot::State::kLoggedIn) {
      owed[s] = bots[s]->sent();
    } else {
      for (const Bot* receiver : bots) {
        if (receiver) owed[s] = std::max<std::int64_t>(owed[s], receiver->tracks()[s].last);
      }
    }
  }
  std::int64_t skipped = 0;
  for (const Bot* receiver : bots) {
    if (!receiver) continue;
    for (int s = 0; s < options_.users; ++s) {
      const BotTrack& track = receiver->tracks()[s];
      report.duplicated += track.duplicated;
      report.out_of_order += track.out_of_order;
      if (!receiver->steady()) continue;
      report.expected += owed[s];
      report.delivered += std::min(track.received(), owed[s]);
      skipped += static_cast<std::int64_t>(track.gaps.size());
      if (s != receiver->index() && bots[s] && bots[s]->steady() &&
          bots[s]->positions_sent() > 0 && !receiver->saw_position_of(s)) {
        ++report.positions_unseen;
      }
    }
  }
  report.missing = final ? report.expected - report.delivered : skipped;
  if (!final) report.positions_unseen = 0;  // may still be on their way

  report.latency_p50_ms = latency.Percentile(0.50) / 1000.0;
  report.latency_p99_ms = latency.Percentile(0.99) / 1000.0;
  report.latency_max_ms = latency.max() / 1000.0;
  if (run_seconds_ > 0) report.positions_per_second = report.positions / run_seconds_;
  return report;
}
