/*
 * Times the network layer's work in memory, with no socket: framing a command and reading it back,
 * the signatures and key steps of the handshake, making an Encrypter, and preparing log text.
 * Where two sides are needed, both live in the benchmark. The server's Encrypter takes the
 * client's public key first, and only then can its crypted key be handed to the client; for sealed
 * frames both finally derive their keys from one nonce. Most fixtures are built before the timed
 * loop, so the loops hold mainly the operation being measured.
 */
#include <benchmark/benchmark.h>

#include <random>

#include "network/encrypter.h"
#include "network/header.h"
#include "network/key_exchange.h"
#include "network/server_signer.h"
#include "network/logger.h"
#include "network/session.h"

namespace {

// Lets a Session be made without a connection: Start does nothing, and the benchmark calls
// Serialize and Deserialize directly.
class BenchSession : public network::Session {
 public:
  using Session::Session;
  void Start() override {}
};

// The values double as the benchmark's second argument. Plain and compressed differ only in the
// body Body makes; encrypted uses the compressible body and also turns encryption on.
enum Mode { kPlain, kCompressed, kEncrypted };

// Plain bodies are random (offered to the compressor from 100 bytes on, but
// it gains nothing); the others are repetitive text like JSON traffic.
std::string Body(std::size_t size, Mode mode) {
  std::string body(size, '\0');
  if (mode == kPlain) {
    // The fixed seed gives the same bytes on every run, so results stay comparable.
    std::mt19937 random(1);
    for (char& c : body) c = static_cast<char>(random());
  } else {
    const std::string text = "{\"type\":\"chat\",\"text\":\"hello there\",\"seq\":12}";
    // The 45-byte text is repeated and cut to size: a 20-byte body holds part of one copy, a
    // 300-byte body six copies and 30 bytes more.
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
    // Deserialize takes the frame without its last byte. The wire size is read before this, so it
    // includes that byte.
    frame.pop_back();
    network::Command back = session->Deserialize(frame);
    benchmark::DoNotOptimize(back);
  }
  state.counters["wire_bytes"] = static_cast<double>(wire);
  // Throughput counts body bytes, not wire bytes, and counts them once for a whole round trip, so
  // compression does not lower the figure.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SerializeDeserialize)
    ->ArgNames({"body", "mode"})
    ->ArgsProduct({{20, 300, 4000}, {kPlain, kCompressed, kEncrypted}});

// A version-2 frame from the client's encrypter through the server's: GCM
// seal and open with the tag, against the CFB stream of "mode 2" above.
void BM_SealedSerializeDeserialize(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Encrypter client, server;
  // The order matters: the server encrypts the common key for the client's public key, so it needs
  // that key before GetCryptedKey.
  server.SetPublicKey(client.GetPublicKey());
  client.SetCryptedKey(server.GetCryptedKey());
  const std::string nonce = network::MakeNonce();
  // Both sides must use the same nonce and opposite roles, or the server could not open what the
  // client sealed.
  client.DeriveFrameKeys(Encrypter::Side::kClient, nonce);
  server.DeriveFrameKeys(Encrypter::Side::kServer, nonce);
  const network::Command command = network::BuildClientJSON(Body(size, kEncrypted));
  std::size_t wire = 0;
  for (auto _ : state) {
    std::string frame = network::SerializeFrame(command, &client);
    wire = frame.size();
    frame.pop_back();
    network::Command back = network::DeserializeFrame(frame, server);
    benchmark::DoNotOptimize(back);
  }
  state.counters["wire_bytes"] = static_cast<double>(wire);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SealedSerializeDeserialize)->ArgName("body")->Arg(20)->Arg(300)->Arg(4000);

// The key proof: the client signs once (RSASSA-PSS, its 3072-bit key) and
// the server verifies once; the whole client step on command 5 also checks
// the server's signature, decrypts the common key and derives the frame keys.
network::CommonKeyOffer SomeOffer() {
  // Filler with plausible lengths; 384 bytes is one 3072-bit RSA block. The key and signature do
  // not verify, so benchmarks that check an offer replace them. The nonce is made anew on each
  // call, so two offers are not interchangeable.
  network::CommonKeyOffer offer;
  offer.crypted_key = std::string(384, 'k');
  offer.server_key = std::string(32, 'p');
  offer.server_signature = std::string(64, 's');
  offer.id = 7;
  offer.nonce = network::MakeNonce();
  return offer;
}

void BM_KeyProofSign(benchmark::State& state) {
  Encrypter client;
  const std::string message =
      network::KeyProofMessage(network::kProtocolVersion, std::string(64, 'f'), SomeOffer());
  for (auto _ : state) benchmark::DoNotOptimize(client.SignProof(message));
}
BENCHMARK(BM_KeyProofSign)->Unit(benchmark::kMillisecond);

void BM_KeyProofVerify(benchmark::State& state) {
  Encrypter client, server;
  server.SetPublicKey(client.GetPublicKey());
  const std::string message =
      network::KeyProofMessage(network::kProtocolVersion, std::string(64, 'f'), SomeOffer());
  // Signed over the very string that is verified below; a second SomeOffer would bring another
  // nonce and the proof would not match.
  const std::string proof = client.SignProof(message);
  for (auto _ : state) benchmark::DoNotOptimize(server.VerifyProof(message, proof));
}
BENCHMARK(BM_KeyProofVerify)->Unit(benchmark::kMicrosecond);

// The server's signature of command 5 and the client's check of it.
void BM_ServerKeySign(benchmark::State& state) {
  const ServerSigner signer;
  const network::CommonKeyOffer offer = SomeOffer();
  for (auto _ : state) {
    // The transcript is rebuilt in each iteration, so its cost is part of the signing figure.
    benchmark::DoNotOptimize(signer.Sign(network::ServerKeyTranscript(
        std::string(64, 'f'), offer.crypted_key, offer.id, offer.nonce)));
  }
}
BENCHMARK(BM_ServerKeySign)->Unit(benchmark::kMicrosecond);

void BM_ServerKeyVerify(benchmark::State& state) {
  const ServerSigner signer;
  network::CommonKeyOffer offer = SomeOffer();
  const std::string fingerprint(64, 'f');
  offer.server_key = signer.GetPublicKey();
  // Signed last, because the signature covers the crypted key, id and nonce; changing one of them
  // afterwards would make the check fail.
  offer.server_signature = signer.Sign(
      network::ServerKeyTranscript(fingerprint, offer.crypted_key, offer.id, offer.nonce));
  for (auto _ : state) benchmark::DoNotOptimize(network::OfferSignatureHolds(fingerprint, offer));
}
BENCHMARK(BM_ServerKeyVerify)->Unit(benchmark::kMicrosecond);

void BM_ClientAnswersCommonKey(benchmark::State& state) {
  Encrypter client, server;
  server.SetPublicKey(client.GetPublicKey());
  const std::string fingerprint = Encrypter::GetHash(client.GetPublicKey());
  const ServerSigner signer;
  network::CommonKeyOffer offer = SomeOffer();
  // The real crypted key replaces the filler before signing, since the client has to decrypt it in
  // AnswerCommonKey.
  offer.crypted_key = server.GetCryptedKey();
  offer.server_key = signer.GetPublicKey();
  offer.server_signature = signer.Sign(
      network::ServerKeyTranscript(fingerprint, offer.crypted_key, offer.id, offer.nonce));
  const std::string body =
      network::BuildCommonKeyOffer(network::kProtocolVersion, offer).body;
  // Each iteration starts from the message body, as a client receiving it would: parse, check the
  // server's signature, then answer. The same client answers the same offer again and again.
  for (auto _ : state) {
    const network::CommonKeyOffer read =
        network::ParseCommonKeyOffer(network::kProtocolVersion, body);
    if (!network::OfferSignatureHolds(fingerprint, read)) state.SkipWithError("bad signature");
    benchmark::DoNotOptimize(
        network::AnswerCommonKey(client, network::kProtocolVersion, fingerprint, read));
  }
}
BENCHMARK(BM_ClientAnswersCommonKey)->Unit(benchmark::kMillisecond);

// Construction alone, with no key asked for; the difference from the next benchmark is the cost of
// obtaining the public key.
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
// The count is fixed at five because generating an RSA key is slow and its time varies with the
// search for primes.
BENCHMARK(BM_EncrypterConstructionWithKeyGeneration)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// The log text of a 64 KiB message of control bytes, as the server logs a
// JSON body: cut to 200 bytes and escaped without a formatter.
void BM_LogTextOfControlBytes(benchmark::State& state) {
  const std::string body(65000, '\x01');
  for (auto _ : state) benchmark::DoNotOptimize(LogText(body));
}
BENCHMARK(BM_LogTextOfControlBytes)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
