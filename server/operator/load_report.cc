/*
 * Samples the number of logged-in users on a one-second timer and turns the samples, the process's
 * CPU time and the server's traffic counters into a log line once enough have gathered. Start sets
 * the baselines and arms the timer; Log moves the baselines on and clears the samples, so a call
 * between two ticks also restarts the interval.
 */
#include "server/operator/load_report.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>

#include "network/logger.h"

namespace {

// This process's CPU time so far, its own and the system's for it.
std::chrono::microseconds CpuTime() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // 2 s and 500000 us become 2500000 us.
  const auto of = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return of(usage.ru_utime) + of(usage.ru_stime);
}

}  // namespace

LoadReport::LoadReport(network::Server& server, World& world)
    : server_(server),
      world_(world),
      timer_(server.io_context()),
      since_(std::chrono::steady_clock::now()),
      cpu_since_(CpuTime()) {}

void LoadReport::Start() {
  // Taken again, so that time and CPU spent between construction and Start stay out of the first
  // line.
  since_ = std::chrono::steady_clock::now();
  cpu_since_ = CpuTime();
  Arm();
}

void LoadReport::Arm() {
  timer_.expires_after(kCount);
  timer_.async_wait([this](const boost::system::error_code& error) {
    // A cancelled timer ends the chain, since Arm is not called again.
    if (error) return;
    user_seconds_ += world_.users_logged_in();
    ++counts_;
    // With one-second samples and a 60-second interval this is true at the 60th sample; Log sets
    // counts_ back to 0.
    if (counts_ * kCount >= kInterval) Log();
    Arm();
  });
}

void LoadReport::Log() {
  const auto now = std::chrono::steady_clock::now();
  // A stop right after a line must not divide by almost nothing.
  const double seconds = std::max(1.0, std::chrono::duration<double>(now - since_).count());
  since_ = now;
  const auto cpu = CpuTime();
  const double cpu_us = static_cast<double>((cpu - cpu_since_).count());
  cpu_since_ = cpu;
  const network::Server::Load load = server_.TakeLoad();
  const auto per_second = [seconds](std::uint64_t bytes) {
    return static_cast<long long>(std::llround(static_cast<double>(bytes) / seconds));
  };
  // What one user costs this server (or front), so fronts of different
  // sizes compare.
  const int users = world_.users_logged_in();
  // Two users for 30 samples and none for the next 30 give 60 / 60 = 1. Without a sample yet, the
  // present number stands in.
  const double mean_users = counts_ > 0 ? user_seconds_ / counts_ : users;
  user_seconds_ = 0;
  counts_ = 0;
  if (mean_users > 0) {
    const auto per_user = [mean_users](double per_second) {
      return static_cast<long long>(std::llround(per_second / mean_users));
    };
    // 6000000 us of CPU in 60 s is 100000 us/s; with a mean of 2 users that is 50000 for each.
    per_user_cpu_ = per_user(cpu_us / seconds);
    per_user_in_ = per_user(load.bytes_read / seconds);
    per_user_out_ = per_user(load.bytes_written / seconds);
  }
  Logger::Info(
      "Load: %d sessions open, %d users logged in, %d bytes/s read, %d bytes/s written, "
      "%d sessions refused, %d banished in the last %d s; per user %d us CPU/s, "
      "%d bytes/s in, %d bytes/s out",
      load.sessions_open, users, per_second(load.bytes_read), per_second(load.bytes_written),
      load.refused, load.banished, static_cast<long long>(std::llround(seconds)),
      per_user_cpu_, per_user_in_, per_user_out_);
  const World::VoiceCounts voice = world_.TakeVoiceCounts();
  if (voice.in + voice.over_budget > 0) {
    Logger::Info("Voice: %d frames in, %d forwarded, %d over budget in the last %d s", voice.in,
                 voice.forwarded, voice.over_budget, static_cast<long long>(std::llround(seconds)));
  }
}
