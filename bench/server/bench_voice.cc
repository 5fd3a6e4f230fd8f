// What the server spends on voice: one AES-GCM seal of a 20 ms frame, and
// one frame forwarded to a crowd (200 listeners in one place, 20 speaking,
// the 4 loudest reaching each), per copy sent.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <memory>
#include <string>
#include <vector>

#include "network/encrypter.h"
#include "network/header.h"
#include "network/voice.h"
#include "server/accounts/account_database.h"
#include "server/net/server.h"
#include "server/world/world.h"

namespace {

namespace voice = network::voice;
using ServerSession = network::Server::ServerSession;

const std::string kFrame(80, 'o');  // 32 kbit/s of Opus in 20 ms

void BM_VoiceSealOneFrame(benchmark::State& state) {
  network::VoiceCipher cipher(network::VoiceCipher::Side::kServer, Encrypter().GetKeyAndIv());
  const std::string payload = voice::EncodePayload({1, 100, 0, kFrame});
  for (auto _ : state) benchmark::DoNotOptimize(cipher.Seal(voice::kToListener, 1, payload));
}
BENCHMARK(BM_VoiceSealOneFrame);

void BM_VoiceForwardToACrowd(benchmark::State& state) {
  const int listeners = static_cast<int>(state.range(0));
  const int speakers = static_cast<int>(state.range(1));
  network::Server server(0);
  AccountDatabase accounts;
  World world(server, accounts);
  world.SetVoice(0, 4);
  std::vector<std::shared_ptr<ServerSession>> users;
  // Nobody listens on the discard port: the datagrams are sent and dropped.
  const boost::asio::ip::udp::endpoint nowhere(boost::asio::ip::make_address("127.0.0.1"), 9);
  for (int id = 1; id <= listeners; ++id) {
    auto session = std::make_shared<ServerSession>(server.io_context());
    session->set_id(id);
    session->handshake().Prove();
    session->voice().SetMode(network::kVoiceUdp, session->encrypter().GetKeyAndIv());
    session->voice().set_endpoint(nowhere);
    world.LogIn(session);
    users.push_back(session);
  }
  std::vector<std::string> plain;
  for (int s = 0; s < speakers; ++s) {
    plain.push_back(voice::EncodePayload({1, static_cast<uint8_t>(100 + s), 0, kFrame}));
  }
  long copies = 0;
  int next = 0;
  for (auto _ : state) {
    const int s = next++ % speakers;
    const auto now = std::chrono::steady_clock::now();
    world.Voice(*users[s], *voice::DecodePayload(plain[s]), plain[s], now);
    // A speaker among the 4 loudest reaches everyone else.
    copies += s >= speakers - 4 ? listeners - 1 : 0;
    server.io_context().poll();
  }
  state.counters["copies_per_second"] =
      benchmark::Counter(static_cast<double>(copies), benchmark::Counter::kIsRate);
  state.counters["ns_per_copy"] = benchmark::Counter(
      static_cast<double>(copies), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VoiceForwardToACrowd)->Args({200, 20})->Unit(benchmark::kMicrosecond);

}  // namespace
