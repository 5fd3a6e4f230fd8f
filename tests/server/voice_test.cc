// Voice: who hears whom in the world, and the datagram path through the real
// Server program.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "network/header.h"
#include "network/voice.h"
#include "server/accounts/account_database.h"
#include "server/net/server.h"
#include "server/world/moderation.h"
#include "server/world/world.h"
#include "tests/server/cluster_harness.h"
#include "tests/support/test_support.h"

namespace qln::test {
namespace {

namespace voice = network::voice;
using ServerSession = network::Server::ServerSession;

// Users of a world whose sessions never connect: what World sends them stays
// in their output buffers, so it can be weighed there.
struct VoiceWorld {
  // A port free for both: port 0 gives a TCP port whose UDP twin may be taken.
  network::Server server{FreeTcpAndUdpPort()};
  AccountDatabase accounts;
  TempDir dir;
  Moderation moderation{Moderation::Access::kOpen, dir.path()};
  World world{server, accounts};
  std::vector<std::shared_ptr<ServerSession>> users;
  const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();

  VoiceWorld(int radius, int max_speakers) {
    world.SetVoice(radius, max_speakers);
    world.SetModeration(&moderation);
  }

  // User `id` at (x, 0), hearing over the session.
  ServerSession& Add(int id, int16_t x) {
    auto session = std::make_shared<ServerSession>(server.io_context());
    session->set_id(id);
    session->handshake().Claim(std::string(64, static_cast<char>(id)));
    session->handshake().Prove();
    session->voice().SetMode(network::kVoiceTcp, session->encrypter().GetKeyAndIv());
    world.LogIn(session);
    world.Position(*session, network::BuildServerPlayerPosition(id, x, 0, 0, 0, 0), x, 0);
    users.push_back(session);
    return *session;
  }

  // Which users a frame of `speaker` at `level` reached, `after` the start.
  std::vector<int> Speak(ServerSession& speaker, uint8_t level,
                         std::chrono::milliseconds after = std::chrono::milliseconds(0)) {
    std::vector<std::size_t> before;
    for (const auto& user : users) before.push_back(user->queued_bytes());
    const std::string plain = voice::EncodePayload({1, level, 0, "frame"});
    // One moment for all unless told: the loudest are those heard within the last frames.
    world.Voice(speaker, *voice::DecodePayload(plain), plain, now + after);
    std::vector<int> reached;
    for (std::size_t i = 0; i < users.size(); ++i) {
      if (users[i]->queued_bytes() > before[i]) reached.push_back(users[i]->id());
    }
    return reached;
  }
};

TEST(WorldVoice, ListenersWithinTheRadiusHearTheLoudestAndNobodyHearsTheMuted) {
  VoiceWorld v(100, 2);
  ServerSession& alice = v.Add(1, 0);
  ServerSession& bob = v.Add(2, 50);
  v.Add(3, 3000);  // carol, far away
  ServerSession& dave = v.Add(4, -60);
  ServerSession& erin = v.Add(5, 30);
  v.Add(6, 20).voice().SetMode(network::kVoiceOff, "");  // frank hears nothing

  // Within 100 units, never the speaker himself.
  EXPECT_EQ(v.Speak(alice, 100), (std::vector<int>{2, 4, 5}));
  EXPECT_EQ(v.Speak(bob, 200), (std::vector<int>{1, 5}));  // Dave is 110 from him
  EXPECT_EQ(v.Speak(dave, 150), (std::vector<int>{1, 5}));
  // Two speakers at most reach a listener: Erin, who hears all three,
  // drops the quietest, Alice; the others hear her still.
  EXPECT_EQ(v.Speak(alice, 100), (std::vector<int>{2, 4}));
  // Erin, quieter still, is dropped by Alice, who hears Bob and Dave.
  EXPECT_EQ(v.Speak(erin, 90), (std::vector<int>{2, 4}));
  // Muted, she reaches nobody.
  v.moderation.Mute(alice.handshake().fingerprint(), 5);
  EXPECT_TRUE(v.Speak(alice, 255).empty());
}

// Twenty speakers in a crowd whose levels jump from frame to frame, so the
// four loudest change all the time: what the listener receives stays within
// four streams, eight frames at most in any 20 ms.
TEST(WorldVoice, ACrowdOfSpeakersReachesEachListenerAsFourAtATime) {
  VoiceWorld v(0, 4);
  ServerSession& listener = v.Add(1, 0);
  std::vector<ServerSession*> speakers;
  for (int id = 2; id < 22; ++id) speakers.push_back(&v.Add(id, static_cast<int16_t>(id)));
  constexpr int kFrames = 500;  // 10 s
  int forwarded = 0, most_in_a_frame = 0;
  for (int frame = 0; frame < kFrames; ++frame) {
    int in_this_frame = 0;
    for (std::size_t s = 0; s < speakers.size(); ++s) {
      // Each speaker's frame at its own moment within the 20 ms, louder and
      // quieter by up to 10 dB as speech is.
      const auto at = std::chrono::milliseconds(frame * 20 + static_cast<int>(s));
      const auto level = static_cast<uint8_t>(120 + (s * 37 + frame * 53) % 41);
      const auto reached = v.Speak(*speakers[s], level, at);
      if (std::find(reached.begin(), reached.end(), listener.id()) != reached.end()) ++in_this_frame;
    }
    forwarded += in_this_frame;
    most_in_a_frame = std::max(most_in_a_frame, in_this_frame);
  }
  EXPECT_LE(most_in_a_frame, 8);
  EXPECT_LE(forwarded, kFrames * 4 + 8);
  // Never far below: the allowance only cuts what the changes of hands add.
  EXPECT_GE(forwarded, kFrames * 4 * 8 / 10);
}

// A client's voice socket: sealed with the keys of its session.
class Ear {
 public:
  Ear(TestClient& client, std::uint16_t server_port)
      : client_(client),
        cipher_(network::VoiceCipher::Side::kClient, client.encrypter().GetKeyAndIv()),
        socket_(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        server_(boost::asio::ip::make_address("127.0.0.1"), server_port) {
    socket_.non_blocking(true);
  }

  std::string Seal(voice::Type type, const std::string& payload) {
    return cipher_.Seal(type, static_cast<uint32_t>(client_.id()), payload);
  }
  void SendRaw(const std::string& datagram) { socket_.send_to(boost::asio::buffer(datagram), server_); }
  void Hello() { SendRaw(Seal(voice::kHello, "")); }

  // Every voice datagram that opens, within `wait`: speaker and payload.
  std::vector<std::pair<uint32_t, std::string>> Heard(std::chrono::milliseconds wait = 300ms) {
    std::vector<std::pair<uint32_t, std::string>> heard;
    const auto end = std::chrono::steady_clock::now() + wait;
    std::array<char, 2048> buffer;
    while (std::chrono::steady_clock::now() < end) {
      boost::system::error_code error;
      boost::asio::ip::udp::endpoint from;
      const std::size_t size = socket_.receive_from(boost::asio::buffer(buffer), from, 0, error);
      if (error) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      const std::string_view datagram(buffer.data(), size);
      const auto header = voice::DecodeHeader(datagram);
      if (!header || header->type != voice::kToListener) continue;
      if (auto plain = cipher_.Open(datagram, *header)) heard.emplace_back(header->id, *plain);
    }
    return heard;
  }

 private:
  TestClient& client_;
  network::VoiceCipher cipher_;
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint server_;
};

TEST(ServerVoice, DatagramsReachListenersInReachOnceAndForgeriesNobody) {
  ServerProcess server(R"({"port": %PORT%, "max_total_read_average": 1000000,
                           "max_session_read_average": 100000, "voice_radius": 100})");
  TestClient alice(server.port(), 0), bob(server.port(), 1), carol(server.port(), 2),
      dave(server.port(), 3);
  ASSERT_EQ(alice.LogIn("Alice"), 1);
  ASSERT_EQ(bob.LogIn("Bob"), 2);
  ASSERT_EQ(carol.LogIn("Carol"), 3);
  ASSERT_EQ(dave.LogIn("Dave"), 4);
  Ear alice_ear(alice, server.port()), bob_ear(bob, server.port()), carol_ear(carol, server.port());
  alice.Send(Position(0));
  bob.Send(Position(50));
  carol.Send(Position(3000));
  dave.Send(Position(-50));
  for (TestClient* client : {&alice, &bob, &carol}) {
    client->Send(network::BuildClientVoiceMode(network::kVoiceUdp));
  }
  dave.Send(network::BuildClientVoiceMode(network::kVoiceTcp));
  Sync(dave, alice);  // everyone's position and mode are in
  bob_ear.Hello();
  carol_ear.Hello();

  const std::string frame = voice::EncodePayload({7, 120, 0, "opus bytes"});
  // Until Bob's hello is in, his frames may find no address.
  ASSERT_TRUE(WaitFor([&] {
    alice_ear.SendRaw(alice_ear.Seal(voice::kToServer, frame));
    return !bob_ear.Heard(100ms).empty();
  }));
  while (!bob_ear.Heard(200ms).empty()) {
  }
  while (dave.Receive(200ms)) {
  }
  // One frame: Bob hears it once over UDP, Dave over the session, Carol (far)
  // not at all; a replay and a forgery reach nobody.
  const std::string datagram = alice_ear.Seal(voice::kToServer, frame);
  alice_ear.SendRaw(datagram);
  alice_ear.SendRaw(datagram);
  std::string forged = alice_ear.Seal(voice::kToServer, frame);
  forged.back() ^= 1;
  alice_ear.SendRaw(forged);
  EXPECT_EQ(bob_ear.Heard(), (std::vector<std::pair<uint32_t, std::string>>{{1, frame}}));
  EXPECT_TRUE(carol_ear.Heard().empty());
  const network::Command over_session = dave.ReceiveHeader(network::ServerVoice);
  uint32_t speaker = 0;
  std::string payload;
  network::ParseServerVoice(over_session.body, speaker, payload);
  EXPECT_EQ(speaker, 1u);
  EXPECT_EQ(payload, frame);
  EXPECT_FALSE(dave.Receive(300ms)) << "once";
  // Over the session, from Dave: Alice hears it as a datagram.
  dave.Send(network::BuildClientVoice(frame));
  EXPECT_EQ(alice_ear.Heard(), (std::vector<std::pair<uint32_t, std::string>>{{4, frame}}));
}

}  // namespace
}  // namespace qln::test
