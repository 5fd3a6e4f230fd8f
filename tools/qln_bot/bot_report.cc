/*
 * Turns the figures of a load run into text: a one-line progress message, a summary of several
 * lines for people, and one JSON object for programs. Nothing is measured here; the caller fills
 * the fields first and these methods only read them. Both final forms take their verdict from the
 * same pass test and append what the two phases format for themselves, so a new figure has to be
 * added to each form by hand.
 */
#include "tools/qln_bot/bot_report.h"

#include <cstdio>

namespace {

// Formats one piece through a fixed buffer. snprintf keeps at most 511 characters and the closing
// zero, so a long output has to be joined from several calls. The arguments must match the format
// exactly.
std::string Format(const char* format, auto... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

// int64_t is long on some platforms and long long on others, while %lld needs long long.
long long L(std::int64_t value) { return static_cast<long long>(value); }

std::string JsonEscaped(const std::string& text) {
  std::string out;
  // Read as unsigned, the bytes of UTF-8 text from 0x80 up pass through unchanged; as a negative
  // signed char they would be taken for control characters.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += Format("\\u%04x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string BotReport::Phase::Text(const char* name) const {
  return Format(
      "  %-10s %.1f s, bots %.2f cores; chat %lld received, p50/p95/p99 %.1f/%.1f/%.1f ms; "
      "positions %lld received, p50/p95/p99 %.1f/%.1f/%.1f ms\n",
      name, seconds, bot_cores, L(chat_received), chat_ms[0], chat_ms[1], chat_ms[2],
      L(positions), position_ms[0], position_ms[1], position_ms[2]);
}

std::string BotReport::Phase::Json() const {
  return Format(
      "{\"seconds\":%.3f,\"bot_cores\":%.3f,\"chat_received\":%lld,\"positions\":%lld,"
      "\"chat_p50_ms\":%.3f,\"chat_p95_ms\":%.3f,\"chat_p99_ms\":%.3f,"
      "\"position_p50_ms\":%.3f,\"position_p95_ms\":%.3f,\"position_p99_ms\":%.3f}",
      seconds, bot_cores, L(chat_received), L(positions), chat_ms[0], chat_ms[1], chat_ms[2],
      position_ms[0], position_ms[1], position_ms[2]);
}

// 500 logins in 4 s give 125. When nobody got in, the login span is 0 and so is the rate.
double BotReport::handshakes_per_second() const {
  return login_seconds > 0 ? logins / login_seconds : 0;
}

// Users refused, banished or failed need no test of their own, since each of them keeps logged_in
// below users. An interrupted run does not pass, whatever its counts.
bool BotReport::Passed() const {
  return !interrupted && logged_in == users && missing == 0 && duplicated == 0 &&
         out_of_order == 0 && wrong_sender == 0 && positions_unseen == 0;
}

// Meant for a tally taken mid-run, where missing holds only messages that a later one overtook;
// hence the word "skipped".
std::string BotReport::ProgressLine(double elapsed_seconds) const {
  return Format(
      "qln-bot: %5.1f s  users %d in, %d connecting, %d refused, %d banished, %d failed  "
      "chat %lld sent, %lld delivered, %lld skipped, %lld duplicated  "
      "latency p50 %.1f ms p99 %.1f ms  positions %.0f/s",
      elapsed_seconds, logged_in, connecting, refused, banished, failed, L(sent), L(delivered),
      L(missing), L(duplicated), latency_p50_ms, latency_p99_ms, positions_per_second);
}

std::string BotReport::Text() const {
  // Port 0 means that host is already a list with its ports, such as a:7000,b:7000.
  const std::string where = port ? host + ":" + std::to_string(port) : host;
  std::string text = Format("qln-bot: %d users against %s for %.1f s%s\n", users, where.c_str(),
                            seconds, interrupted ? " (interrupted)" : "");
  text += Format(
      "  users      %d logged in, %d refused, %d banished, %d failed; %d logins in %.2f s "
      "(%.1f handshakes/s)\n",
      logged_in, refused, banished, failed, logins, login_seconds,
      handshakes_per_second());
  text += Format(
      "  chat       %lld sent; %lld of %lld copies delivered, %lld missing, %lld duplicated, "
      "%lld out of order, %lld from the wrong sender\n",
      L(sent), L(delivered), L(expected), L(missing), L(duplicated), L(out_of_order),
      L(wrong_sender));
  text += Format("  latency    p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", latency_p50_ms,
                 latency_p99_ms, latency_max_ms);
  text += Format("  positions  %lld received (%.0f/s); %lld pairs of users never saw each other\n",
                 L(positions), positions_per_second, L(positions_unseen));
  if (speakers > 0) {
    text += Format(
        "  voice      %lld frames said by %d speakers (%.1f kbit/s each), %lld heard (at most "
        "%.1f kbit/s for one listener)\n",
        L(voice_sent), speakers, voice_up_kbps, L(voice_heard), voice_down_kbps_max);
  }
  text += Format("  threads    %d\n", threads);
  text += ramp.Text("ramp");
  text += steady.Text("steady");
  text += Passed() ? "  result     passed\n" : "  result     FAILED\n";
  return text;
}

// Writes the same keys for every run, with the voice figures present even without speakers, unlike
// Text. Each piece before the last ends in a comma, so a piece added at the end must move the
// closing brace.
std::string BotReport::Json() const {
  return Format(
             "{\"host\":\"%s\",\"port\":%u,\"users\":%d,\"logged_in\":%d,\"refused\":%d,"
             "\"banished\":%d,\"failed\":%d,\"logins\":%d,\"login_seconds\":%.3f,"
             "\"handshakes_per_second\":%.2f,\"seconds\":%.3f,",
             JsonEscaped(host).c_str(), static_cast<unsigned>(port), users, logged_in, refused,
             banished,
             failed, logins, login_seconds, handshakes_per_second(), seconds) +
         Format(
             "\"sent\":%lld,\"expected\":%lld,\"delivered\":%lld,\"missing\":%lld,"
             "\"duplicated\":%lld,\"out_of_order\":%lld,\"wrong_sender\":%lld,"
             "\"latency_p50_ms\":%.3f,\"latency_p99_ms\":%.3f,\"latency_max_ms\":%.3f,",
             L(sent), L(expected), L(delivered), L(missing), L(duplicated), L(out_of_order),
             L(wrong_sender), latency_p50_ms, latency_p99_ms, latency_max_ms) +
         Format(
             "\"positions\":%lld,\"positions_per_second\":%.1f,\"positions_unseen\":%lld,"
             "\"interrupted\":%s,\"passed\":%s,",
             L(positions), positions_per_second, L(positions_unseen),
             interrupted ? "true" : "false", Passed() ? "true" : "false") +
         Format(
             "\"speakers\":%d,\"voice_sent\":%lld,\"voice_heard\":%lld,\"voice_up_kbps\":%.2f,"
             "\"voice_down_kbps_max\":%.2f,",
             speakers, L(voice_sent), L(voice_heard), voice_up_kbps, voice_down_kbps_max) +
         "\"threads\":" + std::to_string(threads) + ",\"ramp\":" + ramp.Json() + ",\"steady\":" + steady.Json() + "}";
}
