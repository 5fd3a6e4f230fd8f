/*
 * Turns the command line into a BotOptions and derives from it the local address and thread count
 * that depend on several fields at once. Arguments are read left to right over the struct's
 * defaults, so a repeated option replaces its earlier value. Bad input leaves as
 * std::invalid_argument, and no partly filled result reaches the caller. Source and Threads
 * compute afresh on each call, from the fields as they then stand.
 */
#include "tools/qln_bot/bot_options.h"

#include <boost/asio/ip/address_v4.hpp>
#include <algorithm>
#include <sstream>
#include <thread>
#include <string_view>

#include "network/host_port.h"
#include "network/text.h"

const char kBotUsage[] =
    "usage: qln-bot [--host H] [--port P] [--users N] [--duration S] [--chat-every S]\n"
    "               [--keys DIR] [--json] [--hosts H:P,H:P,...] [--source FIRST-LAST]\n"
    "               [--threads N] [--ramp USERS_PER_S] [--area HALF_WIDTH]\n"
    "               [--voice WAV] [--speakers N] [--record DIR]";

namespace {

// Both bounds are inclusive. The option's name is passed in only so that the error can say which
// argument was wrong.
template <class T>
T Number(std::string_view name, const char* text, T low, T high) {
  const auto value = ParseNumber<T>(text);
  if (!value || *value < low || *value > high) {
    std::ostringstream message;
    // The unary plus promotes the bounds, so a one-byte T would print as a number and not as a
    // character.
    message << name << " wants a number from " << +low << " to " << +high << ", not '" << text
            << "'";
    throw std::invalid_argument(message.str());
  }
  return *value;
}

// The result is in host byte order, so addresses can be compared, subtracted and counted up as
// plain integers.
std::uint32_t Ipv4(const std::string& text) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address_v4(text, error);
  if (error) {
    throw std::invalid_argument("--source wants IPv4 addresses FIRST-LAST, not '" + text + "'");
  }
  return address.to_uint();
}

}  // namespace

std::string BotOptions::Source(int index) const {
  if (source_count == 0) {
    // Only a literal address passes this test: a host name such as "localhost" fails to parse and
    // leaves the choice to the system.
    boost::system::error_code error;
    const auto server = boost::asio::ip::make_address_v4(Front(index).first, error);
    if (error || !server.is_loopback()) return {};
    // The sum carries across octets: index 300 gives 127.1.1.45.
    return boost::asio::ip::address_v4(
               boost::asio::ip::make_address_v4("127.1.0.1").to_uint() +
               static_cast<std::uint32_t>(index))
        .to_string();
  }
  return boost::asio::ip::address_v4(source_first + static_cast<std::uint32_t>(index) % source_count)
      .to_string();
}

int BotOptions::Threads() const {
  // hardware_concurrency may return 0 when the number is not known, hence the floor of one.
  const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  // Capped at the users so that no thread is left without one; parsing keeps users at 1 or more,
  // so the result is too.
  return std::min(threads > 0 ? threads : cores, users);
}

BotOptions ParseBotOptions(int argc, char** argv) {
  BotOptions options;
  std::vector<network::HostPort> fronts;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--json") {
      options.json = true;
      continue;
    }
    // The last argument lands here whether it is unknown or lacks its value, so the message covers
    // both.
    if (i + 1 >= argc) {
      throw std::invalid_argument("unknown or incomplete argument " + std::string(name));
    }
    const char* value = argv[++i];
    if (name == "--host") {
      options.host = value;
      if (options.host.empty()) throw std::invalid_argument("--host wants a name or address");
    } else if (name == "--port") {
      options.port = Number<std::uint16_t>(name, value, 1, 65535);
    } else if (name == "--users") {
      options.users = Number<int>(name, value, 1, 10000);
    } else if (name == "--duration") {
      options.duration = Number<double>(name, value, 0.1, 1e6);
    } else if (name == "--chat-every") {
      options.chat_every = Number<double>(name, value, 0, 1e6);
      // Number checks one unbroken range, so the gap between 0 and 0.01 is refused here.
      if (options.chat_every > 0 && options.chat_every < 0.01) {
        throw std::invalid_argument("--chat-every wants 0 (no chat) or at least 0.01");
      }
    } else if (name == "--threads") {
      options.threads = Number<int>(name, value, 1, 1024);
    } else if (name == "--ramp") {
      options.ramp = Number<double>(name, value, 0, 1e6);
    } else if (name == "--area") {
      options.area = Number<double>(name, value, 1, 30000);
    } else if (name == "--hosts") {
      fronts.clear();
      std::istringstream list(value);
      for (std::string item; std::getline(list, item, ',');) {
        try {
          fronts.push_back(network::ParseHostPort(item));
        } catch (const std::invalid_argument& e) {
          throw std::invalid_argument("--hosts: " + std::string(e.what()));
        }
      }
      if (fronts.empty()) throw std::invalid_argument("--hosts wants H:P,H:P,...");
    } else if (name == "--source") {
      const std::string range = value;
      const auto dash = range.find('-');
      // Without a dash, substr takes the whole text, and a single address becomes a range of one.
      const std::uint32_t first = Ipv4(range.substr(0, dash));
      const std::uint32_t last = dash == std::string::npos ? first : Ipv4(range.substr(dash + 1));
      if (last < first) throw std::invalid_argument("--source: " + range + " runs backwards");
      options.source_first = first;
      options.source_count = last - first + 1;
    } else if (name == "--voice") {
      options.voice = value;
      if (options.voice.empty()) throw std::invalid_argument("--voice wants a WAV file");
    } else if (name == "--speakers") {
      options.speakers = Number<int>(name, value, 1, 10000);
    } else if (name == "--record") {
      options.record = value;
      if (options.record.empty()) throw std::invalid_argument("--record wants a folder");
    } else if (name == "--keys") {
      options.keys = value;
      if (options.keys.empty()) throw std::invalid_argument("--keys wants a folder");
    } else {
      throw std::invalid_argument("unknown argument " + std::string(name));
    }
  }
  // Done after the loop so that --port also fills in fronts without a port when it comes after
  // --hosts.
  for (const network::HostPort& front : fronts) {
    options.hosts.emplace_back(front.host, front.port.value_or(options.port));
  }
  return options;
}
