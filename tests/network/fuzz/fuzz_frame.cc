// Arbitrary bytes through the frame cutter and the decoder, plain and keyed,
// plus a round trip that must give back exactly what was sent.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Encrypter plain;
  static Encrypter keyed;
  if (size == 0) return 0;
  switch (data[0] % 4) {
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
