// The voice datagram: its bytes, its cipher and the replay window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/encrypter.h"
#include "network/voice.h"

namespace {

using network::ReplayWindow;
using network::VoiceCipher;
namespace voice = network::voice;

TEST(VoiceDatagram, HeaderAndPayloadBytesAsDocumented) {
  const std::string header = voice::EncodeHeader({voice::kToServer, 0x01020304, 5});
  // Sixteen bytes: four leading ones, then the id in four and the counter in eight, both high byte
  // first. The explicit length keeps the zero bytes in the literal.
  EXPECT_EQ(header, std::string("\xA7\x01\x01\x00\x01\x02\x03\x04\0\0\0\0\0\0\0\x05", 16));
  const std::string payload = voice::EncodePayload({0x0102, 200, voice::kLastOfSpurt, "op"});
  // The sequence number takes two bytes, 200 is 0xC8, the flag follows, and the frame runs to the
  // end without a length of its own.
  EXPECT_EQ(payload, std::string("\x01\x02\xC8\x01op", 6));
  const auto back = voice::DecodePayload(payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sequence, 0x0102);
  EXPECT_EQ(back->level, 200);
  EXPECT_EQ(back->frame, "op");
  // What is no voice datagram of this version is nothing.
  const std::string tag(16, 'x');
  // Foreign text, a header without the 16 bytes that must follow, another version byte, and an
  // unknown third byte.
  for (const std::string& bad : {std::string("QLN UDP Test Packet"), header,
                                 "\xA7\x02" + header.substr(2) + tag,
                                 header.substr(0, 2) + "\x04" + header.substr(3) + tag}) {
    EXPECT_FALSE(voice::DecodeHeader(bad)) << bad.size();
  }
  EXPECT_TRUE(voice::DecodeHeader(header + tag));
  EXPECT_FALSE(voice::DecodePayload("abc"));
  // One byte over the largest frame behind the four fixed bytes.
  EXPECT_FALSE(voice::DecodePayload(std::string(4 + voice::kMaxFrameBytes + 1, 'x')));
}

TEST(VoiceDatagram, OnlyThePeerOpensWhatWasSealedUntouched) {
  Encrypter session;
  const std::string common = session.GetKeyAndIv();
  VoiceCipher client(VoiceCipher::Side::kClient, common);
  VoiceCipher server(VoiceCipher::Side::kServer, common);
  // It takes the same side as the real server, so only its different key can make it fail.
  VoiceCipher stranger(VoiceCipher::Side::kServer, Encrypter().GetKeyAndIv());

  const std::string datagram = client.Seal(voice::kToServer, 7, "hello voice");
  const auto header = voice::DecodeHeader(datagram);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->id, 7u);
  EXPECT_EQ(header->counter, 1u);
  EXPECT_EQ(server.Open(datagram, *header), "hello voice");
  EXPECT_FALSE(stranger.Open(datagram, *header));
  // A direction's key does not open the other direction.
  EXPECT_FALSE(client.Open(datagram, *header));
  // Any byte changed, the header's included, and it does not open.
  for (std::size_t at : {std::size_t{4}, std::size_t{12}, std::size_t{20}, datagram.size() - 1}) {
    // Offset 4 lies in the id, 12 in the counter and 20 behind the header. The forged header still
    // decodes, so the refusal has to come from Open.
    std::string forged = datagram;
    forged[at] ^= 1;
    EXPECT_FALSE(server.Open(forged, *voice::DecodeHeader(forged))) << at;
  }
  // The counter goes up with each Seal, whatever the kind and even for an empty payload.
  EXPECT_EQ(voice::DecodeHeader(client.Seal(voice::kHello, 7, ""))->counter, 2u);
}

TEST(VoiceReplayWindow, NewCountersOnceAndNotTooOld) {
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  // The steps share one window, so their order matters. Once 2000 is in, 1041 (959 behind) is
  // still accepted while 1040 (960 behind) is refused although it never came before. After 5000,
  // 2001 is too old, but 4999 passes once.
  const std::vector<Step> steps = {
      {0, false},    {1, true},    {1, false},   {3, true},    {2, true},    {2, false},
      {900, true},   {4, true},    {4, false},   {2000, true}, {900, false}, {1500, true},
      {1500, false}, {1040, false}, {1041, true},  {5000, true}, {2001, false}, {4999, true}, {4999, false},
  };
  ReplayWindow window;
  for (const Step& step : steps) {
    EXPECT_EQ(window.Accept(step.counter), step.accepted) << step.counter;
  }
}

}  // namespace
