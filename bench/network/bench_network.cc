#include <benchmark/benchmark.h>

#include <random>

#include "network/encrypter.h"
#include "network/header.h"
#include "network/session.h"

namespace {

class BenchSession : public network::Session {
 public:
  using Session::Session;
  void Start() override {}
};

enum Mode { kPlain, kCompressed, kEncrypted };

// Plain bodies are random (offered to the compressor from 100 bytes on, but
// it gains nothing); the others are repetitive text like JSON traffic.
std::string Body(std::size_t size, Mode mode) {
  std::string body(size, '\0');
  if (mode == kPlain) {
    std::mt19937 random(1);
    for (char& c : body) c = static_cast<char>(random());
  } else {
    const std::string text = "{\"type\":\"chat\",\"text\":\"hello there\",\"seq\":12}";
    for (std::size_t i = 0; i < size; ++i) body[i] = text[i % text.size()];
  }
  return body;
}

void BM_SerializeDeserialize(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto mode = static_cast<Mode>(state.range(1));
  boost::asio::io_context io;
  auto session = std::make_shared<BenchSession>(io);
  if (mode == kEncrypted) session->EnableEncryption();  // decrypts with its twin cipher
  const network::Command command = network::BuildClientJSON(Body(size, mode));
  std::size_t wire = 0;
  for (auto _ : state) {
    std::string frame = session->Serialize(command);
    wire = frame.size();
    frame.pop_back();
    network::Command back = session->Deserialize(frame);
    benchmark::DoNotOptimize(back);
  }
  state.counters["wire_bytes"] = static_cast<double>(wire);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SerializeDeserialize)
    ->ArgNames({"body", "mode"})
    ->ArgsProduct({{20, 300, 4000}, {kPlain, kCompressed, kEncrypted}});

void BM_EncrypterConstruction(benchmark::State& state) {
  for (auto _ : state) {
    Encrypter encrypter;
    benchmark::DoNotOptimize(encrypter);
  }
}
BENCHMARK(BM_EncrypterConstruction);

void BM_EncrypterConstructionWithKeyGeneration(benchmark::State& state) {
  for (auto _ : state) {
    Encrypter encrypter;
    benchmark::DoNotOptimize(encrypter.GetPublicKey());
  }
}
BENCHMARK(BM_EncrypterConstructionWithKeyGeneration)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
