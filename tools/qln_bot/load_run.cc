/*
 * Runs a load test from start to end: probe the servers, load the keys, spread the bots over
 * event-loop threads, then move all of them through ramp, run, drain and stop. The calling thread
 * sets the phase in the shared state, and each group's timer pass reads it and acts on its own
 * bots. A group's mutex guards its bots and statistics, so the calling thread can count while the
 * loops go on. The last tally and the recordings come after the threads have been joined, when
 * nothing changes any more.
 */
#include "tools/qln_bot/load_run.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>

#include "network/host_port.h"
#include "tools/qln_bot/bot_accounts.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kProgressInterval = 3s;
constexpr auto kWatchStep = 20ms;
constexpr auto kPollStep = 2ms;
constexpr auto kDrainTime = 5s;
// A tally of a big run takes a while itself.
constexpr auto kDrainStep = 200ms;
constexpr auto kDrainTimeInterrupted = 1s;
constexpr auto kProbeTimeout = 5s;

double Seconds(BotClock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// CPU seconds this process has used, its own and the system's for it.
double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Dividing by a double keeps the microseconds: 2 s and 500000 us give 2.5.
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

BotReport::Phase PhaseReport(const BotPhaseStats& stats, double seconds, double cpu_seconds) {
  BotReport::Phase phase;
  phase.seconds = seconds;
  phase.bot_cores = seconds > 0 ? cpu_seconds / seconds : 0;
  phase.chat_received = stats.chat_received;
  phase.positions = stats.positions;
  const auto ms = [](const LatencyHistogram& histogram, double fraction) {
    // The histogram holds microseconds: 12345 becomes 12.345 ms.
    return histogram.Percentile(fraction) / 1000.0;
  };
  phase.chat_ms = {ms(stats.chat, 0.50), ms(stats.chat, 0.95), ms(stats.chat, 0.99)};
  phase.position_ms = {ms(stats.position, 0.50), ms(stats.position, 0.95),
                       ms(stats.position, 0.99)};
  return phase;
}

// Threads of this process, from /proc; 0 where it cannot be read.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // 8 is the length of "Threads:"; atoi skips the blanks before the number.
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// Each user holds a connection and a UDP socket: enough descriptors for all.
void RaiseDescriptorLimit(int users) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Two descriptors for each user and 256 for everything else the process opens: 10000 users want
  // 20256.
  const rlim_t wanted = static_cast<rlim_t>(users) * 2 + 256;
  if (limit.rlim_cur >= wanted) return;
  rlimit raised = limit;
  // The larger of the two, so that a hard limit above what is wanted is not lowered, which an
  // ordinary process could not undo.
  raised.rlim_cur = std::max(limit.rlim_max, wanted);
  raised.rlim_max = raised.rlim_cur;
  // Above the hard limit only for root; then as far as the hard limit.
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    raised.rlim_cur = limit.rlim_max;
    raised.rlim_max = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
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
  // This lookup blocks and is not covered by kProbeTimeout, which limits only the connecting
  // below.
  const auto endpoints = resolver.resolve(host, std::to_string(port), error);
  if (error) throw BotError("cannot resolve " + host + ": " + error.message());
  tcp::socket socket(io);
  bool done = false;
  asio::async_connect(socket, endpoints,
                      [&](const boost::system::error_code& result, const tcp::endpoint&) {
                        error = result;
                        done = true;
                      });
  // Returns as soon as the handler has run, since the loop then has no work left; the full timeout
  // passes only when nothing answers. The handler refers to locals of this function, so it must
  // not run after the return, and it cannot: the loop is driven only here.
  io.run_for(kProbeTimeout);
  if (!done) throw BotError("no server answers at " + where);
  if (error) throw BotError("cannot reach a server at " + where + ": " + error.message());
}

}  // namespace

LoadRun::LoadRun(BotOptions options) : options_(std::move(options)) {}

// A run that ends in an exception can leave threads running, and destroying a joinable std::thread
// ends the program.
LoadRun::~LoadRun() { StopGroups(); }

// The steps depend on each other: the probes and the keys come first because they may throw while
// no thread exists yet, and the shared state must be complete before the bots are built on it.
BotReport LoadRun::Run(const std::atomic<bool>& interrupted,
                       const std::function<void(const std::string&)>& progress) {
  // At least one pass, so a run without a list of hosts still probes its single server.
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
    // Callers catch BotError, so other failures of the key files are passed on as that type.
    throw BotError(e.what());
  }

  shared_ = std::make_unique<BotShared>(options_.users, options_.chat_every);
  shared_->area = options_.area;
  if (!options_.voice.empty()) {
    try {
      audio::Wav wav = audio::ReadWav(options_.voice);
      // The samples are used as they are, without resampling, so the file must already have the
      // right rate.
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
  // Fewer accounts than users means that making the keys was cut short. No group exists yet, so
  // the tally counts every user as failed.
  if (static_cast<int>(accounts.size()) < options_.users) {
    BotReport report = Tally(true);
    report.interrupted = true;
    return report;
  }
  RaiseDescriptorLimit(options_.users);
  const int threads = options_.Threads();
  key_pool_ = std::make_unique<boost::asio::thread_pool>(threads);
  for (int g = 0; g < threads; ++g) groups_.push_back(std::make_unique<Group>());
  for (int i = 0; i < options_.users; ++i) {
    // Dealt out in turn: with 4 groups, group 1 gets bots 1, 5, 9 and so on. The indices rise
    // within a group, which Drive relies on when it stops at the first bot not yet due.
    groups_[i % groups_.size()]->bots.push_back(std::make_unique<Bot>(i, accounts[i], *shared_));
  }

  // Everybody at once, or as the ramp says.
  connect_start_ = BotClock::now();
  // Taken after the keys were made, so that work is not charged to the ramp.
  const double cpu_at_start = CpuSeconds();
  for (auto& group : groups_) {
    Group* g = group.get();
    // Posted before the thread starts, so the first pass is waiting when the loop begins. Each
    // pass then arms the timer for the next.
    boost::asio::post(g->io_context, [this, g] { Drive(*g); });
    g->thread = std::thread([g] {
      auto work = boost::asio::make_work_guard(g->io_context);
      g->io_context.run();
    });
  }

  auto last_progress = connect_start_;
  std::int64_t last_positions = 0;
  // Waits until the deadline, an interrupt or done, whichever is first, and prints progress on the
  // way. The position rate covers only the time since the last line: 6000 new positions in 3 s are
  // 2000/s.
  const auto watch = [&](BotClock::time_point until, const std::function<bool()>& done) {
    for (;;) {
      const auto now = BotClock::now();
      if (interrupted || now >= until || (done && done())) return;
      if (now - last_progress >= kProgressInterval) {
        BotReport report = Tally(false);
        const std::int64_t positions = report.ramp.positions + report.steady.positions;
        report.positions_per_second = (positions - last_positions) / Seconds(now - last_progress);
        last_positions = positions;
        last_progress = now;
        progress(report.ProgressLine(Seconds(now - connect_start_)));
      }
      std::this_thread::sleep_for(kWatchStep);
    }
  };

  // The ramp: until every user has started and nobody is still in the key
  // exchange. Those in already walk and talk.
  const auto last_connect = ConnectTime(options_.users - 1);
  // 60 s, or 200 ms for each user when that is longer, which it is above 300 users: 1000 users get
  // 200 s. Bots still connecting after that do not hold up the run.
  const auto login_deadline = last_connect + std::max<BotClock::duration>(
                                                 60s, options_.users * 200ms);
  // The time is compared first, so the groups' locks are not taken while bots are still due to
  // start.
  watch(login_deadline, [&] { return BotClock::now() >= last_connect && Connecting() == 0; });

  // The run proper: everybody in walks and talks, and all of it is owed.
  {
    // With every lock held no group is in the middle of a pass, so each pass lies wholly before or
    // wholly after the switch, and run_start is set before any bot can see the new phase. Other
    // code here holds one group lock at a time, so taking them all cannot deadlock.
    std::vector<std::unique_lock<std::mutex>> locks;
    for (auto& group : groups_) locks.emplace_back(group->mutex);
    shared_->run_start = BotClock::now();
    shared_->phase.store(BotPhase::kRun, std::memory_order_release);
  }
  const auto run_start = shared_->run_start;
  ramp_seconds_ = Seconds(run_start - connect_start_);
  const double cpu_at_run = CpuSeconds();
  ramp_cpu_ = cpu_at_run - cpu_at_start;
  threads_ = ThreadCount();
  if (!interrupted) {
    watch(run_start + std::chrono::duration_cast<BotClock::duration>(
                          std::chrono::duration<double>(options_.duration)),
          {});
  }
  // Stays 0 until the run is over; Tally then leaves out the rates that divide by it.
  run_seconds_ = Seconds(BotClock::now() - run_start);
  run_cpu_ = CpuSeconds() - cpu_at_run;

  // Let what is on its way arrive.
  shared_->phase.store(BotPhase::kDrain, std::memory_order_release);
  const auto drain_until = BotClock::now() + (interrupted ? kDrainTimeInterrupted : kDrainTime);
  while (BotClock::now() < drain_until) {
    const BotReport report = Tally(true);
    // Ends the wait early once every copy owed has arrived and every pair has seen each other.
    if (report.missing == 0 && report.positions_unseen == 0) break;
    std::this_thread::sleep_for(kDrainStep);
  }
  // After this no loop runs, so the figures below are final and the recordings can be read without
  // locks.
  StopGroups();
  BotReport report = Tally(true);
  report.interrupted = interrupted;
  if (shared_->record) WriteRecordings();
  return report;
}

// Spaces the starts evenly: at a ramp of 50 users a second, bot 100 starts 2 s after the first. A
// ramp of 0 or less starts them all at once.
BotClock::time_point LoadRun::ConnectTime(int index) const {
  if (options_.ramp <= 0) return connect_start_;
  return connect_start_ + std::chrono::duration_cast<BotClock::duration>(
                              std::chrono::duration<double>(index / options_.ramp));
}

// Runs on the group's own loop and holds its lock for the whole pass, so a tally never sees a
// half-finished one. It starts the bots that are due, ticks those started, and arms the timer
// last, so two passes cannot overlap.
void LoadRun::Drive(Group& group) {
  std::lock_guard<std::mutex> lock(group.mutex);
  if (shared_->phase.load(std::memory_order_acquire) == BotPhase::kStop) {
    // The clients belong to this loop: they end on it, and so does the loop.
    for (auto& bot : group.bots) bot->Close();
    // Makes run() return, which lets StopGroups join the thread; the timer is not armed again.
    group.io_context.stop();
    return;
  }
  const network::Client::Loop loop{group.io_context, key_pool_.get()};
  auto now = BotClock::now();
  // Only a prefix of the list has been started, so connected is both the count and the next bot to
  // start.
  while (group.connected < group.bots.size() &&
         ConnectTime(group.bots[group.connected]->index()) <= now) {
    Bot& bot = *group.bots[group.connected++];
    const auto& [host, port] = options_.Front(bot.index());
    bot.Connect(host, port, options_.Source(bot.index()), loop);
  }
  // Read again, since starting many bots may have taken a while and the ticks should get the
  // current time.
  now = BotClock::now();
  for (std::size_t i = 0; i < group.connected; ++i) group.bots[i]->Tick(now, group.stats);
  group.timer.expires_after(kPollStep);
  group.timer.async_wait([this, &group](const boost::system::error_code&) { Drive(group); });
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

// May be called twice, by Run and again by the destructor: joined threads are no longer joinable.
// The pointers are null when Run failed early or was never called.
void LoadRun::StopGroups() {
  if (shared_) shared_->phase.store(BotPhase::kStop, std::memory_order_release);
  for (auto& group : groups_) {
    if (group->thread.joinable()) group->thread.join();
  }
  // Its work posts to the loops, which must still exist.
  if (key_pool_) key_pool_->join();
}

int LoadRun::Connecting() {
  int connecting = 0;
  for (auto& group : groups_) {
    std::lock_guard<std::mutex> lock(group->mutex);
    for (const auto& bot : group->bots) {
      const Bot::State state = bot->state();
      // Idle bots count too, so those whose turn in the ramp has not come keep the number above 0.
      connecting += state == Bot::State::kIdle || state == Bot::State::kConnecting;
    }
  }
  return connecting;
}

// Works in three rounds over the groups: first each bot's state and what each sender owes, then
// what is owed by senders that left, then what each receiver got. Each round needs the finished
// result of the one before, across all groups, so they cannot be merged.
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

  // One group's lock at a time, never all of them at once: with ten
  // thousand users a pass over every pair takes a while, and the groups'
  // loops must go on reading meanwhile.
  struct Sender {
    bool started = false, logged_in = false, steady = false, positions = false;
  };
  std::vector<Sender> senders(options_.users);
  std::vector<std::int64_t> owed(options_.users, 0);
  BotPhaseStats ramp, steady;
  BotClock::time_point last_login = connect_start_;
  double voice_up_bytes = 0;
  for (auto& group : groups_) {
    std::lock_guard<std::mutex> lock(group->mutex);
    ramp.Merge(group->stats.ramp);
    steady.Merge(group->stats.steady);
    report.wrong_sender += group->stats.wrong_sender;
    for (const auto& bot : group->bots) {
      Sender& sender = senders[bot->index()];
      sender.started = true;
      sender.logged_in = bot->state() == Bot::State::kLoggedIn;
      sender.steady = bot->steady();
      sender.positions = bot->positions_sent() > 0;
      switch (bot->state()) {
        case Bot::State::kIdle:
        // In a final tally a bot that never got through has failed; before that it is still
        // connecting.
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
      report.voice_sent += bot->voice_sent();
      report.voice_heard += bot->voice_heard();
      if (run_seconds_ > 0) {
        // Bytes to kbit/s: 60000 bytes in 10 s are 48. The maximum is kept for the busiest
        // listener, while the bytes sent are summed for an average.
        const double down = bot->voice_bytes_heard() * 8 / run_seconds_ / 1000;
        report.voice_down_kbps_max = std::max(report.voice_down_kbps_max, down);
        voice_up_bytes += bot->voice_bytes_sent();
      }
      // All of a sender that stayed is owed; of one that left, what anybody got.
      if (sender.logged_in) owed[bot->index()] = bot->sent();
    }
  }
  // Covers users for whom no bot was made, so the states still add up to users.
  for (const Sender& sender : senders) report.failed += !sender.started;  // never started
  report.positions = steady.positions;
  if (!options_.voice.empty()) report.speakers = std::min(options_.speakers, options_.users);
  if (report.speakers > 0 && run_seconds_ > 0) {
    report.voice_up_kbps = voice_up_bytes * 8 / run_seconds_ / 1000 / report.speakers;
  }
  // last_login began at connect_start_, so this is 0 when nobody got in.
  report.login_seconds = Seconds(last_login - connect_start_);

  for (auto& group : groups_) {
    std::lock_guard<std::mutex> lock(group->mutex);
    for (const auto& receiver : group->bots) {
      for (int s = 0; s < options_.users; ++s) {
        if (senders[s].started && !senders[s].logged_in) {
          // If a sender left and the receivers' last messages from it are 9, 12 and 11, it owes 12
          // to each steady receiver.
          owed[s] = std::max<std::int64_t>(owed[s], receiver->tracks().last(s));
        }
      }
    }
  }
  std::int64_t skipped = 0;
  for (auto& group : groups_) {
    std::lock_guard<std::mutex> lock(group->mutex);
    for (const auto& receiver : group->bots) {
      const BotTracks& tracks = receiver->tracks();
      report.duplicated += tracks.duplicated();
      report.out_of_order += tracks.out_of_order();
      // Duplicates and wrong order count for every receiver, but copies are owed only to steady
      // ones.
      if (!receiver->steady()) continue;
      skipped += tracks.gaps();
      for (int s = 0; s < options_.users; ++s) {
        // A receiver's own messages are included: 100 steady bots that sent 10 each make 100 * 100
        // * 10 = 100000 copies.
        report.expected += owed[s];
        // Capped, because the locks are taken one after another: a sender noted with 10 messages
        // may have had its 11th delivered by now, and that must not hide a missing copy from
        // another sender.
        report.delivered += std::min(tracks.received(s), owed[s]);
        // A bot need not see itself, and a sender that sent no position cannot be missed.
        if (s != receiver->index() && senders[s].steady && senders[s].positions &&
            !receiver->saw_position_of(s)) {
          ++report.positions_unseen;
        }
      }
    }
  }
  // Once all is settled, what was owed and did not come is missing: 100000 expected and 99990
  // delivered leave 10. Before that only the gaps count.
  report.missing = final ? report.expected - report.delivered : skipped;
  if (!final) report.positions_unseen = 0;  // may still be on their way

  // The headline latencies come from the steady phase alone; those of the ramp appear only in its
  // own phase report.
  report.latency_p50_ms = steady.chat.Percentile(0.50) / 1000.0;
  report.latency_p99_ms = steady.chat.Percentile(0.99) / 1000.0;
  report.latency_max_ms = steady.chat.max() / 1000.0;
  // During the run this is still 0, and Run fills in the recent rate for the progress line.
  if (run_seconds_ > 0) report.positions_per_second = report.positions / run_seconds_;
  report.threads = threads_;
  report.ramp = PhaseReport(ramp, ramp_seconds_, ramp_cpu_);
  report.steady = PhaseReport(steady, run_seconds_, run_cpu_);
  return report;
}
