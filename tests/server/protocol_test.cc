// The sealed protocol against the real Server: frames that are not the
// sender's next sealed frame end the session, and versions 1 and 2 are
// spoken only behind their settings.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "network/header.h"
#include "network/key_exchange.h"
#include "tests/server/harness.h"

namespace qln::test {
namespace {

// Large averages for a server that takes eight further logins beside Alice's and Dave's:
// 1000000000 in total, a thousand times what the version tests below set, with a tenth of the
// total for one session in both.
const char kRoomyConfig[] =
    R"({"port": %PORT%, "max_total_read_average": 1000000000,
        "max_session_read_average": 100000000})";

// The packet of a frame (delimiter off, unstuffed), changed, framed again.
std::string Tampered(const std::string& frame, const std::function<void(std::string&)>& change) {
  // Takes exactly one frame, since only the last character is cut off as the delimiter. Unstuffing
  // first means that an index used by `change` counts packet bytes, not escape sequences.
  std::string packet = network::Unstuff(frame.substr(0, frame.size() - 1));
  change(packet);
  // Stuffing again keeps a changed byte that happens to equal the delimiter from splitting the
  // frame in two.
  return network::Stuff(packet) + "~";
}

// The search resumes one character past each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Drops the info JSON with the sender's id and the time, so expectations can compare the bare
// text.
std::string Json(const network::Command& command) {
  std::string info, json;
  network::ParseServerJSON(command.body, info, json);
  return json;
}

// Alice and Dave stay logged in through all cases as witnesses of what the server relays, while a
// fresh Carol is sacrificed in each one.
class ServerFrames : public ::testing::Test {
 protected:
  void SetUp() override { LogInTwo(alice, "Alice", dave, "Dave"); }

  // Must stay above the clients: members are initialised in order of declaration, and both clients
  // need the port of a started server.
  ServerProcess server{kRoomyConfig};
  TestClient alice{server.port(), 0};
  TestClient dave{server.port(), 3};
};

// Each case is one logged-in session of Carol's that sends `bytes`; what
// Alice hears of it is `delivered`.
TEST_F(ServerFrames, TamperedReplayedReorderedCutOrForeignFramesCloseTheSession) {
  const auto json = [](const char* text) { return network::BuildClientJSON(text); };
  // The bytes come from functions because a frame can be sealed only once that case's Carol has
  // logged in.
  const struct {
    const char* what;
    std::function<std::string(TestClient& carol)> bytes;
    std::vector<std::string> delivered;
    const char* log;
  } cases[] = {
      {"flipped bit in the marker",
       [&](TestClient& carol) {
         // Byte 0 is the marker that tells sealed from plain, so the server reports a plain frame
         // here and not a failed authentication.
         return Tampered(carol.Frame(json("{\"a\":1}")), [](std::string& p) { p[0] ^= 0x01; });
       },
       {}, "Plain frame on an authenticated session"},
      {"flipped bit in the ciphertext",
       [&](TestClient& carol) {
         return Tampered(carol.Frame(json("{\"a\":2}")), [](std::string& p) { p[3] ^= 0x80; });
       },
       {}, "Frame failed authentication"},
      {"flipped bit in the tag",
       [&](TestClient& carol) {
         return Tampered(carol.Frame(json("{\"a\":3}")),
                         [](std::string& p) { p[p.size() - 1] ^= 0x01; });
       },
       {}, "Frame failed authentication"},
      {"cut by one byte",
       [&](TestClient& carol) {
         // The delimiter is put back after the cut, so the server gets a complete but short frame
         // instead of waiting for more bytes.
         return Tampered(carol.Frame(json("{\"a\":4}")), [](std::string& p) { p.pop_back(); });
       },
       {}, "Frame failed authentication"},
      {"replayed",
       [&](TestClient& carol) {
         // Sealed once and sent twice: the first copy is the next expected frame and is delivered,
         // the second is then out of sequence.
         const std::string frame = carol.Frame(json("{\"a\":5}"));
         return frame + frame;
       },
       {"{\"a\":5}"}, "Frame failed authentication"},
      {"reordered",
       [&](TestClient& carol) {
         // The frame for 6 has to be sealed before the one for 7, as each call to Frame takes the
         // next place in the sequence. Frame 7 then arrives while 6 is due, and the session ends
         // before 6 is looked at.
         const std::string first = carol.Frame(json("{\"a\":6}"));
         return carol.Frame(json("{\"a\":7}")) + first;
       },
       {}, "Frame failed authentication"},
      {"moved from another session",
       [&](TestClient&) { return dave.Frame(json("{\"a\":8}")); },
       {}, "Frame failed authentication"},
      {"plain after a sealed one",
       [&](TestClient& carol) {
         // A null encrypter gives a plain frame. The sealed one before it is in order, so 9 is
         // still delivered.
         return carol.Frame(json("{\"a\":9}")) +
                network::SerializeFrame(json("{\"a\":10}"), nullptr);
       },
       {"{\"a\":9}"}, "Plain frame on an authenticated session"},
  };
  // Carol gets id 3 in every case and the log keeps growing, so finding a logout line is not
  // enough: the third case must wait for three of them.
  size_t closed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestClient carol(server.port(), 2);
    ASSERT_EQ(carol.LogIn("Carol"), 3);
    carol.ReceiveHeader(network::ServerAccountRevision);
    alice.ReceiveHeader(network::ServerAccountRevision);  // Carol is here
    carol.SendRaw(c.bytes(carol));
    EXPECT_TRUE(carol.WaitClosed());
    ++closed;
    EXPECT_TRUE(WaitFor([&] {
      return Count(server.Log(), "INFO: Logout User: 3 ") == closed;
    })) << server.Log();
    EXPECT_NE(server.Log().find(std::string("ERROR: ") + c.log + ", closing session: 3\n"),
              std::string::npos);
    // Alice hears what was genuine, then Carol leaving.
    std::vector<std::string> heard;
    // The first revision seen here ends the loop, which is right only because the one for Carol's
    // login was read above. Text relayed before her logout is thus collected in full.
    for (;;) {
      const auto command = alice.Receive();
      ASSERT_TRUE(command);
      if (command->header == network::ServerAccountRevision) break;
      if (command->header == network::ServerJSON) heard.push_back(Json(*command));
    }
    EXPECT_EQ(heard, c.delivered);
  }
  // Everyone else is served as before and heard only the genuine frames.
  alice.Send(network::BuildClientJSON("{\"still\":1}"));
  // Dave has read nothing since the cases began, so all they delivered is still queued ahead of
  // Alice's last message. A wrongly relayed {"a":7} would take one of the three places and push
  // "still" out.
  std::vector<std::string> heard;
  while (heard.size() < 3) heard.push_back(Json(dave.ReceiveHeader(network::ServerJSON)));
  EXPECT_EQ(heard, (std::vector<std::string>{"{\"a\":5}", "{\"a\":9}", "{\"still\":1}"}));
}

TEST(ServerProtocolV1, SpokenOnlyBehindItsSettingWithAWarning) {
  ServerProcess server(
      R"({"port": %PORT%, "max_total_read_average": 1000000, "max_session_read_average": 100000,
          "allow_protocol_v1": true})");
  // Read without waiting, so the warning has to be in the log by the time the server object is
  // constructed.
  const std::string log = server.Log();
  EXPECT_NE(log.find("\nINFO: Stand-alone Mode\nERROR: allow_protocol_v1 is on: protocol "
                     "version 1 logins can be impersonated"),
            std::string::npos)
      << log;

  // A version-1 client: command 5 without a nonce, an empty command 2, and
  // the same unauthenticated stream both ways.
  TestClient old(server.port(), 0);
  // Has to precede LogIn, which runs the handshake in the chosen version.
  old.set_protocol_version(network::kProtocolVersion1);
  std::vector<int> seen;
  ASSERT_EQ(old.LogIn("Old", &seen), 1);
  // The login ends with ServerStartEncryption; the exact list also shows that no further request
  // comes in between.
  EXPECT_EQ(seen, (std::vector<int>{network::ServerRequestFingerprint, network::ServerReadLimit,
                                    network::ServerRequestPublicKey, network::ServerCryptedKey,
                                    network::ServerStartEncryption}));
  // The signature is the server key's (64 bytes), as in every version.
  EXPECT_EQ(old.common_key().body.size(), 4u + 384 + 4 + 64 + 4);
  old.ReceiveHeader(network::ServerAccountRevision);

  // It chats with a client of the current version.
  TestClient current(server.port(), 1);
  ASSERT_EQ(current.LogIn("Current"), 2);
  current.ReceiveHeader(network::ServerAccountRevision);
  old.Send(network::BuildClientJSON("{\"from\":\"v1\"}"));
  // Waiting for this message before answering fixes the order in which Old hears the two.
  EXPECT_EQ(Json(current.ReceiveHeader(network::ServerJSON)), "{\"from\":\"v1\"}");
  current.Send(network::BuildClientJSON("{\"from\":\"v3\"}"));
  // Old gets its own message back as well, because JSON is relayed to the sender too.
  std::vector<std::string> heard;
  while (heard.size() < 2) heard.push_back(Json(old.ReceiveHeader(network::ServerJSON)));
  EXPECT_EQ(heard, (std::vector<std::string>{"{\"from\":\"v1\"}", "{\"from\":\"v3\"}"}));
}

TEST(ServerProtocolV2, SpokenOnlyBehindItsSettingWithAWarning) {
  ServerProcess server(
      R"({"port": %PORT%, "max_total_read_average": 1000000, "max_session_read_average": 100000,
          "allow_protocol_v2": true})");
  const std::string log = server.Log();
  EXPECT_NE(log.find("\nINFO: Stand-alone Mode\nERROR: allow_protocol_v2 is on: protocol "
                     "version 2 clients cannot tell this server from an impostor"),
            std::string::npos)
      << log;
  // Each setting warns for itself alone: turning on version 2 must not bring up the version 1
  // warning.
  EXPECT_EQ(log.find("allow_protocol_v1"), std::string::npos) << log;

  // Command 5 without the server key; the signature in its place is the
  // server's over the same transcript, and the proof is version 2's.
  TestClient old(server.port(), 0);
  old.set_protocol_version(network::kProtocolVersion2);
  ASSERT_EQ(old.LogIn("Old"), 1);
  // The sum is 496 bytes, 36 more than the 460 of version 1, which lacks the final 4 + 32.
  EXPECT_EQ(old.common_key().body.size(), 4u + 384 + 4 + 64 + 4 + 4 + 32);
  old.ReceiveHeader(network::ServerAccountRevision);

  TestClient current(server.port(), 1);
  ASSERT_EQ(current.LogIn("Current"), 2);
  current.ReceiveHeader(network::ServerAccountRevision);
  // Old's offer came without the server key, so the copy borrows it from the offer Current
  // received from the same server. Current must therefore have logged in first.
  network::CommonKeyOffer signed_for_v2 = old.offer();
  signed_for_v2.server_key = current.offer().server_key;
  // Checked with Old's own fingerprint, as the signature belongs to Old's handshake; only the key
  // is taken from Current's.
  EXPECT_TRUE(network::OfferSignatureHolds(old.fingerprint(), signed_for_v2));

  old.Send(network::BuildClientJSON("{\"from\":\"v2\"}"));
  EXPECT_EQ(Json(current.ReceiveHeader(network::ServerJSON)), "{\"from\":\"v2\"}");
  current.Send(network::BuildClientJSON("{\"from\":\"v3\"}"));
  std::vector<std::string> heard;
  while (heard.size() < 2) heard.push_back(Json(old.ReceiveHeader(network::ServerJSON)));
  EXPECT_EQ(heard, (std::vector<std::string>{"{\"from\":\"v2\"}", "{\"from\":\"v3\"}"}));

  // A version-2 proof is no version-3 proof: the labels differ.
  EXPECT_NE(network::KeyProofMessage(network::kProtocolVersion2, old.fingerprint(), old.offer())
                .substr(0, 14),
            network::KeyProofMessage(network::kProtocolVersion, old.fingerprint(), old.offer())
                .substr(0, 14));
}

}  // namespace
}  // namespace qln::test
