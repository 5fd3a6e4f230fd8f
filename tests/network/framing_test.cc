#include "network/framing.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <random>
#include <vector>

#include "network/encrypter.h"
#include "network/header.h"

namespace network {
namespace {

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// The packet inside a frame: delimiter off, unstuffed.
std::string Packet(const std::string& frame) {
  EXPECT_FALSE(frame.empty());
  EXPECT_EQ(frame.back(), kDelimiter);
  return Unstuff(frame.substr(0, frame.size() - 1));
}

TEST(Stuffing, EscapesDelimiterAndEscapeBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"~", "}^"},
      {"}", "}]"},
      {"a~}b", "a}^}]b"},
      {"~~", "}^}^"},
      {"^]", "^]"},
  };
  for (const auto& [packet, stuffed] : cases) {
    EXPECT_EQ(Stuff(packet), stuffed);
    EXPECT_EQ(Unstuff(stuffed), packet);
  }
  EXPECT_EQ(Unstuff("ab}"), "ab");  // a trailing lone escape is dropped
}

// Every body survives the trip in both modes, and no frame carries the
// delimiter inside.
TEST(Framing, RoundTripsPlainAndEncrypted) {
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  const std::vector<std::string> bodies = {
      "", std::string("~}~}\0", 5), all_bytes, std::string(99, '~'), std::string(100, 'a'),
      RandomBytes(5000, 1), std::string(70000, 'z')};
  Encrypter encrypter;  // its two ciphers start from the same key and IV
  for (const bool encrypted : {false, true}) {
    for (const std::string& body : bodies) {
      const Command command(21, body);
      const std::string frame = SerializeFrame(command, encrypted ? &encrypter : nullptr);
      EXPECT_EQ(frame.find(kDelimiter), frame.size() - 1);
      const Command decoded = DeserializeFrame(frame.substr(0, frame.size() - 1), encrypter);
      EXPECT_EQ(decoded.header, 21);
      EXPECT_EQ(decoded.body, body);
      EXPECT_EQ(decoded.encrypted, encrypted);
      EXPECT_TRUE(decoded.session.expired());
    }
  }
}

TEST(Framing, StuffedBytesCostTwoOnTheWire) {
  const std::string frame = SerializeFrame(Command(7, std::string("~}x")), nullptr);
  EXPECT_EQ(frame, std::string("\x07}^}]x~"));
}

TEST(Framing, CompressesFromOneHundredBodyBytesWhenItPays) {
  struct Case {
    std::string body;
    bool compressed;
  };
  const std::vector<Case> cases = {
      {std::string(99, 'a'), false},
      {std::string(100, 'a'), true},
      {RandomBytes(100, 2), false},     // incompressible
      {std::string(65534, 'a'), true},  // header + body = 65,535: fits the length field
      {std::string(65535, 'a'), false}, // 65,536 bytes: the length would wrap
  };
  for (const Case& c : cases) {
    const std::string packet = Packet(SerializeFrame(Command(20, c.body), nullptr));
    const std::string message = "\x14" + c.body;
    if (c.compressed) {
      ASSERT_EQ(static_cast<std::uint8_t>(packet[0]), kCompressedMarker) << c.body.size();
      std::string length = packet.substr(1, 2);
      EXPECT_EQ(TakeU16(length), message.size());
      EXPECT_LT(packet.size(), message.size() + 2);
    } else {
      EXPECT_EQ(packet, message) << c.body.size();
    }
  }
}

TEST(Framing, EncryptsAfterCompressing) {
  Encrypter sender;  // its decrypting cipher mirrors the encrypting one
  const std::string frame = SerializeFrame(Command(20, std::string(500, 'a')), &sender);
  const std::string packet = Packet(frame);
  ASSERT_EQ(static_cast<std::uint8_t>(packet[0]), kEncryptedMarker);
  const std::string inner = sender.Decrypt(packet.substr(1));
  EXPECT_EQ(static_cast<std::uint8_t>(inner[0]), kCompressedMarker);
  EXPECT_EQ(inner.size(), packet.size() - 1);
}

// Version 2: the marker, then the sealed message (compressed first when that
// pays) and its 16-byte tag. A frame that does not open, and a plain frame
// once sealed ones have come, end the session.
TEST(Framing, SealedFramesCarryATagAndRefuseTampering) {
  Encrypter server, client;
  server.SetPublicKey(client.GetPublicKey());
  client.SetCryptedKey(server.GetCryptedKey());
  server.DeriveFrameKeys(Encrypter::Side::kServer, "nonce");
  client.DeriveFrameKeys(Encrypter::Side::kClient, "nonce");

  for (const std::string& body : {std::string("~}"), std::string(500, 'a'), RandomBytes(70000, 2)}) {
    const std::string frame = SerializeFrame(Command(20, body), &client);
    const std::string packet = Packet(frame);
    ASSERT_EQ(static_cast<std::uint8_t>(packet[0]), kEncryptedMarker);
    const Command decoded = DeserializeFrame(frame.substr(0, frame.size() - 1), server);
    EXPECT_EQ(decoded.body, body);
    EXPECT_TRUE(decoded.encrypted);
    if (body.size() == 2) EXPECT_EQ(packet.size(), 1u + 3u + 16u);
    if (body.size() == 500) EXPECT_LT(packet.size(), 100u);  // compressed inside
  }
  const std::string plain = SerializeFrame(Command(20, "x"), nullptr);
  EXPECT_THROW(DeserializeFrame(plain.substr(0, plain.size() - 1), server), RejectedFrame);
  std::string packet = Packet(SerializeFrame(Command(20, "x"), &client));
  packet[2] ^= 0x40;
  EXPECT_THROW(DeserializeFrame(Stuff(packet), server), RejectedFrame);

  // Before any sealed frame, a plain one is still read (the handshake).
  Encrypter fresh;
  fresh.UseAuthenticatedFrames();
  EXPECT_EQ(DeserializeFrame(plain.substr(0, plain.size() - 1), fresh).body, "x");
  EXPECT_THROW(DeserializeFrame(Stuff(packet), fresh), RejectedFrame);
}

// Frames that pass the cutter but cannot become a command are refused.
TEST(Framing, RejectsMalformedFrames) {
  const auto block = [](const std::string& message) {
    std::string out(LZ4_compressBound(static_cast<int>(message.size())), '\0');
    out.resize(LZ4_compress_default(message.data(), out.data(), static_cast<int>(message.size()),
                                    static_cast<int>(out.size())));
    return out;
  };
  const std::string message = "\x14" + std::string(300, 'q');
  const std::string good = block(message);
  const auto compressed = [](std::uint16_t length, const std::string& data) {
    std::string packet("\xF0");
    AppendU16(packet, length);
    return Stuff(packet + data);
  };
  // The block itself decodes.
  Encrypter encrypter;
  EXPECT_EQ(DeserializeFrame(compressed(301, good), encrypter).body, message.substr(1));

  const std::vector<std::string> frames = {
      "",
      "}",                                  // empty after unstuffing
      "\xF1",                               // empty after decryption
      "\xF0",
      "\xF0\x01",
      compressed(0, ""),                    // empty after decompression
      compressed(0, good),
      compressed(300, good),                // announced too short
      compressed(302, good),                // announced too long
      compressed(301, good.substr(0, good.size() - 3)),
      compressed(65535, RandomBytes(40, 3)),
      compressed(10, std::string("\xFF\xFF\xFF\xFF\xFF", 5)),
  };
  for (const std::string& frame : frames) {
    EXPECT_THROW(DeserializeFrame(frame, encrypter), MalformedFrame)
        << testing::PrintToString(frame);
  }
}

TEST(FrameCutter, CutsFramesAcrossReads) {
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> frames;
    std::size_t left;
  };
  const std::vector<Case> cases = {
      {{"ab~cd~"}, {"ab", "cd"}, 0},         // two frames in one read
      {{"ab", "c~"}, {"abc"}, 0},            // one frame over two reads
      {{"ab~c", "d~e"}, {"ab", "cd"}, 1},
      {{"~~"}, {"", ""}, 0},                 // empty frames are handed over
      {{"x~~y~"}, {"x", "", "y"}, 0},
      {{"abc"}, {}, 3},
      {{"", "a", "", "~"}, {"a"}, 0},
  };
  for (const Case& c : cases) {
    FrameCutter cutter;
    std::vector<std::string> frames;
    for (const std::string& read : c.reads) {
      for (std::string& f : cutter.Feed(read.data(), read.size())) frames.push_back(f);
    }
    EXPECT_EQ(frames, c.frames) << testing::PrintToString(c.reads);
    EXPECT_EQ(cutter.buffered(), c.left);
    EXPECT_FALSE(cutter.overflowed());
  }
}

TEST(FrameCutter, OverflowsPastItsLimitOnly) {
  FrameCutter cutter(8);
  const std::string eight(8, 'a');
  EXPECT_TRUE(cutter.Feed(eight.data(), eight.size()).empty());
  EXPECT_FALSE(cutter.overflowed());
  // Frames completed by the same read are still returned.
  const std::string more = "~" + std::string(9, 'b');
  EXPECT_EQ(cutter.Feed(more.data(), more.size()), std::vector<std::string>{eight});
  EXPECT_TRUE(cutter.overflowed());
  EXPECT_EQ(cutter.buffered(), 0u);
}

}  // namespace
}  // namespace network
