// Arbitrary bytes through the frame cutter and the decoder, plain, keyed and
// sealed (version 2), plus round trips that must give back exactly what was
// sent, and sealed frames that must not open once a bit of them changed or
// when they come a second time.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "network/encrypter.h"
#include "network/framing.h"

namespace {

void DecodeAll(const std::uint8_t* data, std::size_t size, Encrypter& encrypter) {
  // Cut the stream at sizes taken from the data, as reads would.
  network::FrameCutter cutter(4096);
  std::size_t at = 0;
  while (at < size) {
    const std::size_t chunk = 1 + data[at] % 64;
    const std::size_t n = chunk < size - at ? chunk : size - at;
    for (const std::string& frame : cutter.Feed(reinterpret_cast<const char*>(data + at), n)) {
      try {
        const network::Command command = network::DeserializeFrame(frame, encrypter);
        if (command.header < 0 || command.header > 255) std::abort();
      } catch (const network::MalformedFrame&) {
      }
    }
    at += n;
  }
}

void RoundTrip(const std::uint8_t* data, std::size_t size, bool encrypted) {
  if (size == 0 || data[0] == 0xF0 || data[0] == 0xF1) return;
  network::Command command(data[0], std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  Encrypter encrypter;  // its decrypting cipher mirrors the encrypting one
  const std::string wire = network::SerializeFrame(command, encrypted ? &encrypter : nullptr);
  network::FrameCutter cutter;
  const auto frames = cutter.Feed(wire.data(), wire.size());
  if (frames.size() != 1 || cutter.buffered() != 0) std::abort();
  const network::Command back = network::DeserializeFrame(frames[0], encrypter);
  if (back.header != command.header || back.body != command.body ||
      back.encrypted != encrypted) {
    std::abort();
  }
}

// Both ends of a version-2 session; the RSA keys are made once.
struct SealedPair {
  SealedPair() {
    server.SetPublicKey(client.GetPublicKey());
    client.SetCryptedKey(server.GetCryptedKey());
  }
  // Fresh frame keys, so every input starts from sequence number 0.
  void Rekey() {
    client.DeriveFrameKeys(Encrypter::Side::kClient, "fuzz nonce");
    server.DeriveFrameKeys(Encrypter::Side::kServer, "fuzz nonce");
  }
  Encrypter client;
  Encrypter server;
};

SealedPair& Pair() {
  static SealedPair* pair = new SealedPair;
  return *pair;
}

void SealedRoundTrip(const std::uint8_t* data, std::size_t size) {
  if (size < 3 || data[2] == 0xF0 || data[2] == 0xF1) return;
  SealedPair& pair = Pair();
  pair.Rekey();
  const network::Command command(data[2],
                                 std::string(reinterpret_cast<const char*>(data + 3), size - 3));
  std::string wire = network::SerializeFrame(command, &pair.client);
  wire.pop_back();
  const network::Command back = network::DeserializeFrame(wire, pair.server);
  if (back.header != command.header || back.body != command.body || !back.encrypted) std::abort();

  // The next frame with one bit changed, where the input says.
  std::string next = network::SerializeFrame(command, &pair.client);
  std::string packet = network::Unstuff(next.substr(0, next.size() - 1));
  packet[data[0] % packet.size()] ^= static_cast<char>(1 << (data[1] % 8));
  for (const std::string& frame : {network::Stuff(packet), wire}) {  // then a replay
    try {
      network::DeserializeFrame(frame, pair.server);
      std::abort();
    } catch (const network::RejectedFrame&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Encrypter plain;
  static Encrypter keyed;
  if (size == 0) return 0;
  switch (data[0] % 6) {
    case 4:
      Pair().Rekey();
      DecodeAll(data + 1, size - 1, Pair().server);
      break;
    case 5:
      SealedRoundTrip(data + 1, size - 1);
      break;
    case 0:
      DecodeAll(data + 1, size - 1, plain);
      break;
    case 1:
      DecodeAll(data + 1, size - 1, keyed);
      break;
    case 2:
      RoundTrip(data + 1, size - 1, false);
      break;
    default:
      RoundTrip(data + 1, size - 1, true);
      break;
  }
  return 0;
}
