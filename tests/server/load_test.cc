// The server under load from qln-bot, the real program against the real
// server, and the server's load line for operators.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "client/audio/voice_codec.h"
#include "tests/server/harness.h"
#include "tools/qln_bot/bot.h"

namespace qln::test {
namespace {

namespace pt = boost::property_tree;

// Every bot comes from 127.0.0.1: the per-address caps are raised unless a
// test is about them.
std::string Config(const std::string& limits) {
  return R"({"port": %PORT%, "max_sessions_per_address": 1000, "max_unproven_per_address": 1000,
             "max_connects_per_minute": 0, )" +
         limits + "}";
}

// Read limits high enough that the bots' traffic is never banished.
const char kRoomy[] =
    R"("max_total_read_average": 2000000000, "max_session_read_average": 1000000000)";

struct BotResult {
  int status = -1;
  std::string out;
  std::string err;
  std::string log;    // qln_bot_log.txt
  pt::ptree report;  // from --json
};

// Keys survive between test runs, so only the first run pays for them.
std::string KeysDir() {
  const char* run_dir = std::getenv("QLN_RUN_DIR");
  return (std::filesystem::path(run_dir ? run_dir : ".") / ".." / "test_bot_keys").string();
}

// The server keys the bots have met: every test server makes a new key,
// while ports come round again.
std::filesystem::path KnownServersFile() {
  return std::filesystem::path(KeysDir()) / "known_servers.txt";
}

BotResult RunBot(const std::string& arguments) {
  const char* run_dir = std::getenv("QLN_RUN_DIR");
  std::error_code ignored;
  std::filesystem::remove(KnownServersFile(), ignored);
  TempDir dir;
  const std::string err_file = (dir.path() / "stderr.txt").string();
  // `timeout` is the hang guard; a run itself takes a few seconds.
  const std::string command = "cd '" + dir.path().string() + "' && timeout -s INT 120 '" +
                              std::string(run_dir ? run_dir : ".") + "/qln-bot' --keys '" +
                              KeysDir() + "' " + arguments + " 2>'" + err_file + "'";
  BotResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return result;
  }
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    result.out.append(buffer, n);
  }
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.err = ReadFile(err_file);
  result.log = ReadFile(dir.path() / "qln_bot_log.txt");
  if (arguments.find("--json") != std::string::npos && !result.out.empty()) {
    std::istringstream in(result.out);
    try {
      pt::read_json(in, result.report);
    } catch (const std::exception&) {
      ADD_FAILURE() << "not JSON: " << result.out;
    }
  }
  return result;
}

long Get(const pt::ptree& report, const char* key) { return report.get<long>(key, -1); }

// The users are always somewhere.
void ExpectUsersAddUp(const pt::ptree& report) {
  EXPECT_EQ(Get(report, "logged_in") + Get(report, "refused") + Get(report, "banished") +
                Get(report, "failed"),
            Get(report, "users"));
  EXPECT_EQ(Get(report, "delivered") + Get(report, "missing"), Get(report, "expected"));
}

// The server's line at "Stop Server" after SIGTERM, as numbers.
struct LoadLine {
  long open = -1, users = -1, read = -1, written = -1, refused = -1, banished = -1;
  long per_user_cpu = -1, per_user_in = -1, per_user_out = -1;
};

LoadLine StopAndReadLoadLine(ServerProcess& server) {
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
  const std::string log = server.Log();
  static const std::regex line(
      "INFO: Load: (\\d+) sessions open, (\\d+) users logged in, (\\d+) bytes/s read, "
      "(\\d+) bytes/s written, (\\d+) sessions refused, (\\d+) banished in the last \\d+ s; "
      "per user (\\d+) us CPU/s, (\\d+) bytes/s in, (\\d+) bytes/s out\n"
      "INFO: Stop Server\n$");
  std::smatch m;
  LoadLine load;
  if (!std::regex_search(log, m, line)) {
    ADD_FAILURE() << "no load line before Stop Server:\n"
                  << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    return load;
  }
  load = {std::stol(m[1]), std::stol(m[2]), std::stol(m[3]), std::stol(m[4]), std::stol(m[5]),
          std::stol(m[6]), std::stol(m[7]), std::stol(m[8]),  std::stol(m[9])};
  return load;
}

TEST(Load, TwentyBotsGetEveryMessageOnceFromTheRightSender) {
  ServerProcess server(Config(kRoomy));
  const BotResult bot = RunBot("--port " + std::to_string(server.port()) +
                               " --users 20 --duration 3 --chat-every 0.5 --json");
  ASSERT_EQ(bot.status, 0) << bot.out << bot.err;
  const pt::ptree& r = bot.report;
  EXPECT_EQ(Get(r, "logged_in"), 20);
  EXPECT_GT(Get(r, "sent"), 20 * 4);
  // Every message to every bot, the sender included.
  EXPECT_EQ(Get(r, "expected"), 20 * Get(r, "sent"));
  EXPECT_EQ(Get(r, "delivered"), Get(r, "expected"));
  for (const char* key :
       {"missing", "duplicated", "out_of_order", "wrong_sender", "positions_unseen"}) {
    EXPECT_EQ(Get(r, key), 0) << key;
  }
  EXPECT_GT(Get(r, "positions"), 0);
  ExpectUsersAddUp(r);
  // Progress lines came on standard error.
  EXPECT_NE(bot.err.find("qln-bot: "), std::string::npos) << bot.err;
  // The bots checked the server's key and remembered it.
  const std::string log = server.Log();
  const auto key = log.find("INFO: Server key: ");
  ASSERT_NE(key, std::string::npos) << log;
  EXPECT_NE(bot.log.find("INFO: First connection to 127.0.0.1:" + std::to_string(server.port()) +
                         ", key " + log.substr(key + 18, log.find('\n', key) - key - 18) +
                         " remembered\n"),
            std::string::npos)
      << bot.log;

  // The bots have gone; what they sent and got shows as traffic.
  const LoadLine load = StopAndReadLoadLine(server);
  EXPECT_EQ(load.open, 0);
  EXPECT_EQ(load.users, 0);
  EXPECT_GT(load.read, 0);
  EXPECT_GT(load.written, load.read);  // every message went to all twenty
  EXPECT_EQ(load.refused, 0);
  EXPECT_EQ(load.banished, 0);
  // What one of them cost, though none is left at the stop.
  EXPECT_GT(load.per_user_cpu, 0);
  EXPECT_GT(load.per_user_in, 0);
  EXPECT_GT(load.per_user_out, load.per_user_in);
}

// A receiver's record of a sender's numbers: gaps filled late count as out
// of order, numbers seen twice as duplicated.
TEST(Load, ABotsTracksCountGapsLateArrivalsAndDuplicates) {
  struct Case {
    std::vector<int> seqs;
    long received, gaps, out_of_order, duplicated;
  };
  const Case cases[] = {
      {{1, 2, 3}, 3, 0, 0, 0},
      {{1, 4}, 2, 2, 0, 0},
      {{1, 4, 3, 2}, 4, 0, 2, 0},
      {{1, 2, 2, 1}, 2, 0, 0, 2},
      {{3, 1, 1}, 2, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.seqs));
    BotTracks tracks(3);
    for (int seq : c.seqs) tracks.Add(1, seq);
    EXPECT_EQ(tracks.received(1), c.received);
    EXPECT_EQ(tracks.gaps(), c.gaps);
    EXPECT_EQ(tracks.out_of_order(), c.out_of_order);
    EXPECT_EQ(tracks.duplicated(), c.duplicated);
    EXPECT_EQ(tracks.received(0), 0);
    EXPECT_EQ(tracks.received(2), 0);
  }
}

// However many users, they share the loops they are given (one per core by
// default), not a thread each; a ramp lets them in at its pace; everyone
// walks and talks from the login on and the run proper owes everything.
TEST(Load, UsersShareAFewEventLoopsAtAnyRamp) {
  ServerProcess server(Config(kRoomy));
  struct Case {
    int users, threads;
    double ramp;
  };
  const Case cases[] = {{60, 1, 0}, {60, 3, 60}, {5, 8, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.users << " users, " << c.threads << " threads, ramp "
                                      << c.ramp);
    const BotResult bot = RunBot("--port " + std::to_string(server.port()) + " --users " +
                                 std::to_string(c.users) + " --threads " +
                                 std::to_string(c.threads) + " --ramp " +
                                 std::to_string(c.ramp) + " --duration 2 --chat-every 0.5 --json");
    ASSERT_EQ(bot.status, 0) << bot.out << bot.err;
    const pt::ptree& r = bot.report;
    EXPECT_EQ(Get(r, "logged_in"), c.users);
    EXPECT_GT(Get(r, "expected"), 0);
    EXPECT_EQ(Get(r, "missing"), 0);
    // Loops and key pool of min(threads, users) each, and the watcher.
    const long loops = std::min(c.users, c.threads);
    EXPECT_GE(Get(r, "threads"), loops + 1);
    EXPECT_LE(Get(r, "threads"), 2 * loops + 2);
    if (c.ramp > 0) EXPECT_GE(r.get<double>("ramp.seconds"), (c.users - 1) / c.ramp * 0.95);
    EXPECT_GT(Get(r, "steady.positions"), 0);
    EXPECT_GT(r.get<double>("steady.position_p99_ms"), 0);
    EXPECT_GE(r.get<double>("steady.chat_p99_ms"), r.get<double>("steady.chat_p50_ms"));
  }
}

TEST(Load, AtDefaultsTheWorldTakesItsCapacityAllAtOnceAndRefusesOneMore) {
  // Every setting at its default (the harness raises the per-address ones
  // unless they are named): 49 users. The bots come from addresses of their
  // own and walk and chat at a person's pace, a position every half second
  // and a line every 5 s.
  ServerProcess server(R"({"port": %PORT%, "max_sessions_per_address": 8,
                           "max_unproven_per_address": 4, "max_connects_per_minute": 30,
                           "ban_seconds": 300})");
  const BotResult bot = RunBot("--port " + std::to_string(server.port()) +
                               " --users 50 --duration 6 --chat-every 5 --json"
                               " --source 127.0.0.2-127.0.0.200");
  EXPECT_EQ(bot.status, 1) << bot.out << bot.err;
  const pt::ptree& r = bot.report;
  EXPECT_EQ(Get(r, "logged_in"), 49) << bot.out;
  EXPECT_EQ(Get(r, "refused"), 1) << bot.out;
  EXPECT_EQ(Get(r, "banished"), 0) << bot.out;
  EXPECT_EQ(Get(r, "missing"), 0) << bot.out;
  EXPECT_GT(Get(r, "sent"), 49) << bot.out;
  ExpectUsersAddUp(r);
  const LoadLine load = StopAndReadLoadLine(server);
  EXPECT_EQ(load.banished, 0);
}

TEST(Load, ABadSourceRangeIsACommandLineError) {
  for (const char* range : {"127.0.0.9-127.0.0.2", "127.0.0-127.0.0.5", "::1-::2"}) {
    const BotResult bot = RunBot(std::string("--source ") + range);
    EXPECT_EQ(bot.status, 2) << range;
    EXPECT_EQ(bot.err.rfind("qln-bot: --source", 0), 0u) << bot.err;
  }
}

TEST(Load, WithoutAServerTheBotSaysSoInOneLineAndFails) {
  const std::uint16_t port = FreeTcpPort();  // claimed, nobody listens
  const BotResult bot = RunBot("--port " + std::to_string(port) + " --users 3 --json");
  EXPECT_EQ(bot.status, 1);
  EXPECT_EQ(bot.out, "");
  EXPECT_EQ(bot.err, "qln-bot: cannot reach a server at 127.0.0.1:" + std::to_string(port) +
                         ": Connection refused\n");
}

TEST(Load, BanishedBotsAreCountedAsBanishedNotAsLostMessages) {
  // Twenty messages a second are far above 300 bytes a second; the read
  // budget (about 4.6 kB with these settings) is gone in two seconds.
  ServerProcess server(Config(R"("max_total_read_average": 2000000000,
                                 "max_session_read_average": 300, "max_json_bytes": 500)"));
  const BotResult bot = RunBot("--port " + std::to_string(server.port()) +
                               " --users 5 --duration 6 --chat-every 0.05 --json");
  EXPECT_EQ(bot.status, 1) << bot.out << bot.err;
  const pt::ptree& r = bot.report;
  EXPECT_EQ(Get(r, "logins"), 5);
  EXPECT_EQ(Get(r, "banished"), 5);
  EXPECT_EQ(Get(r, "missing"), 0);
  EXPECT_EQ(Get(r, "duplicated"), 0);
  ExpectUsersAddUp(r);

  const LoadLine load = StopAndReadLoadLine(server);
  EXPECT_EQ(load.banished, 5);
  EXPECT_EQ(load.open, 0);
}

TEST(Load, RefusedBotsAreCountedAsRefused) {
  // Three sessions from one address; qln-bot's first look at the server may
  // still hold one of them. Every bot from that address, not one each.
  ServerProcess server(R"({"port": %PORT%, "max_sessions_per_address": 3,
                           "max_unproven_per_address": 3, "max_connects_per_minute": 0})");
  const BotResult bot = RunBot("--port " + std::to_string(server.port()) +
                               " --users 6 --duration 1 --chat-every 0 --json"
                               " --source 127.0.0.1-127.0.0.1");
  EXPECT_EQ(bot.status, 1) << bot.out << bot.err;
  const pt::ptree& r = bot.report;
  EXPECT_GE(Get(r, "refused"), 3);
  EXPECT_GE(Get(r, "logged_in"), 2);
  ExpectUsersAddUp(r);

  const LoadLine load = StopAndReadLoadLine(server);
  EXPECT_EQ(load.refused, Get(r, "refused"));
}

}  // namespace
// Words as a test can hear them: tone bursts of changing pitch, with pauses.
std::vector<int16_t> Words() {
  std::vector<int16_t> samples;
  const double pitches[] = {300, 520, 410, 760, 330, 610};
  for (double pitch : pitches) {
    for (int i = 0; i < audio::kSampleRate * 3 / 10; ++i) {
      samples.push_back(static_cast<int16_t>(9000 * std::sin(2 * M_PI * pitch * i / audio::kSampleRate)));
    }
    samples.insert(samples.end(), audio::kSampleRate / 5, 0);
  }
  return samples;
}

// The normalized cross-correlation of `heard` with `said` at the best lag
// near where the first burst begins in each.
double Likeness(const std::vector<int16_t>& said, const std::vector<int16_t>& heard) {
  auto onset = [](const std::vector<int16_t>& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (std::abs(s[i]) > 2000) return static_cast<long>(i);
    }
    return -1L;
  };
  const long from = onset(heard), at = onset(said);
  if (from < 0 || at < 0) return 0;
  const long length = std::min<long>(audio::kSampleRate * 3 / 2, static_cast<long>(heard.size()) - from - 960);
  if (length < audio::kSampleRate / 2) return 0;
  double best = 0;
  for (long shift = -960; shift <= 960; ++shift) {
    double xy = 0, xx = 0, yy = 0;
    for (long i = 0; i < length; ++i) {
      const long h = from + shift + i;
      if (h < 0 || h >= static_cast<long>(heard.size())) continue;
      const double x = said[(at + i) % said.size()], y = heard[h];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  return best;
}

// A voice through the whole chain (Opus, sealed datagrams, the server's
// forwarding, the jitter-free placing by sequence number) keeps its words:
// what the listener recorded matches what the speaker said. Unrelated sounds
// correlate near 0; the codec's own loss keeps a faithful copy above 0.8.
TEST(Load, ABotsVoiceReachesTheOtherAndKeepsItsWords) {
  ServerProcess server(Config(std::string(kRoomy) + R"(, "voice_radius": 0)"));
  TempDir dir;
  const std::vector<int16_t> said = Words();
  audio::WriteWav(dir.path() / "words.wav", {audio::kSampleRate, said});
  const BotResult bot = RunBot("--port " + std::to_string(server.port()) +
                               " --users 2 --duration 3 --chat-every 0 --voice '" +
                               (dir.path() / "words.wav").string() + "' --record '" +
                               (dir.path() / "heard").string() + "'");
  ASSERT_EQ(bot.status, 0) << bot.out << bot.err;
  const audio::Wav heard = audio::ReadWav(dir.path() / "heard" / "bot-1.wav");
  EXPECT_GT(heard.samples.size(), static_cast<std::size_t>(audio::kSampleRate * 2));
  EXPECT_GT(Likeness(said, heard.samples), 0.8);
  // The speaker hears nobody, since nobody else speaks.
  EXPECT_TRUE(audio::ReadWav(dir.path() / "heard" / "bot-0.wav").samples.empty());
}

}  // namespace qln::test
