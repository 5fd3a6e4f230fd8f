// The lists and the operator's actions on every front of a world: real
// Server programs on a real nats-server, the real qln-admin, protocol clients.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "network/command.h"
#include "network/encrypter.h"
#include "network/header.h"
#include "network/text.h"
#include "server/cluster/world_seal.h"
#include "server/world/moderation.h"
#include "tests/server/cluster_harness.h"
#include "tests/server/test_keys.h"
#include "tests/support/nats_server.h"

namespace qln::test {
namespace {

using namespace std::chrono_literals;

std::string Fingerprint(int key) {
  return Encrypter::GetHash(Base64Decode(kTestKeys[key].public_key));
}
std::string Hex(int key) { return HexEncode(Fingerprint(key)); }

void WriteText(const std::filesystem::path& path, const std::string& text) {
  // Through a rename, as editors and qln-admin write.
  const auto temporary = path.string() + ".edit";
  std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::rename(temporary, path);
}

bool FileHolds(const std::filesystem::path& path, const std::string& text) {
  return WaitFor([&] { return ReadFile(path).find(text) != std::string::npos; }, 10s);
}

class WorldListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (NatsServer::Program().empty()) {
      GTEST_SKIP() << "nats-server is not installed (scripts/install.sh installs it)";
    }
    ASSERT_TRUE(nats.running()) << "nats-server did not start";
  }

  // A front of the world "lists" once it has joined; `extra` are more keys.
  std::unique_ptr<ServerProcess> Front(const std::string& extra = R"("max_total_read_average":
      1000000, "max_session_read_average": 100000)") {
    auto front = std::make_unique<ServerProcess>(R"({"port": %PORT%, "world_name": "lists", )" +
                                                 nats.settings() + ", " + extra + "}");
    EXPECT_TRUE(front->WaitForLog("INFO: Joined world lists on NATS", 20s)) << front->Log();
    EXPECT_TRUE(SocketReady(*front));
    return front;
  }

  // Logs in `key` on `front` until the world lets it in (changes on other
  // fronts take a moment); its id, or 0.
  int LogInOnceLetIn(const ServerProcess& front, int key, std::unique_ptr<TestClient>& client,
                     const std::string& name = "bob") {
    int id = 0;
    WaitFor([&] {
      client = std::make_unique<TestClient>(front.port(), key);
      id = client->LogIn(name);
      return id > 0;
    }, 15s);
    return id;
  }

  // Whether `key` is refused on `front` with a ban, now or within a moment.
  bool Refused(const ServerProcess& front, int key) {
    return WaitFor([&] {
      TestClient client(front.port(), key);
      if (client.LogIn("user") > 0) return false;
      return client.reason().header == network::ServerReason;
    }, 15s);
  }

  NatsServer nats;
};

TEST_F(WorldListsTest, KicksMutesAndBansOnOneFrontHoldOnEveryFront) {
  auto a = Front();
  auto b = Front();
  TestClient alice(a->port(), 0);
  auto bob = std::make_unique<TestClient>(b->port(), 1);
  ASSERT_EQ(alice.LogIn("alice"), 1);
  ASSERT_EQ(bob->LogIn("bob"), 2);

  // Bob is on b; the operator of a acts on him all the same, once a has
  // heard of him.
  EXPECT_TRUE(WaitFor([&] { return Admin(*a, "mute 2 5").status == 0; }, 15s));
  std::string info, text;
  network::ParseServerJSON(bob->ReceiveHeader(network::ServerJSON).body, info, text);
  EXPECT_EQ(text, R"({"type":"chat","text":"The operator has muted you for 5 minutes: )"
                  R"(your messages are not delivered."})");
  EXPECT_TRUE(b->WaitForLog("INFO: Mute User: 2 (bob) by the operator of another front"));
  EXPECT_EQ(Admin(*b, "unmute 2").status, 0);
  network::ParseServerJSON(bob->ReceiveHeader(network::ServerJSON).body, info, text);
  EXPECT_EQ(text, R"({"type":"chat","text":"The operator has lifted your mute."})");

  EXPECT_EQ(Admin(*a, "kick 2").status, 0);
  auto [code, reason] = ReasonAndClose(*bob);
  EXPECT_EQ(code, network::kReasonKicked);
  EXPECT_EQ(reason, "You were removed from this world by its operator.");
  ASSERT_EQ(LogInOnceLetIn(*b, 1, bob), 2);  // a kick bans nobody

  // A ban by id on a takes him out of b, and b's file holds it too.
  EXPECT_EQ(Admin(*a, "ban 2").status, 0);
  std::tie(code, reason) = ReasonAndClose(*bob);
  EXPECT_EQ(code, network::kReasonBanned);
  EXPECT_TRUE(FileHolds(b->dir() / "banned_users.txt", Hex(1) + " bob\n"));
  EXPECT_TRUE(Refused(*b, 1));
  // A front that starts later refuses him from the start.
  auto c = Front();
  EXPECT_TRUE(FileHolds(c->dir() / "banned_users.txt", Hex(1) + " bob\n"));
  EXPECT_TRUE(Refused(*c, 1));

  // Lifted on b: in again on a and c.
  EXPECT_EQ(Admin(*b, "unban " + Hex(1)).status, 0);
  EXPECT_GT(LogInOnceLetIn(*c, 1, bob), 0);
  EXPECT_GT(LogInOnceLetIn(*a, 1, bob), 0);
  EXPECT_EQ(ReadFile(a->dir() / "banned_users.txt").find(Hex(1)), std::string::npos);
  // Alice was never touched.
  alice.Send(network::BuildClientJSON("{}"));
  alice.ReceiveHeader(network::ServerJSON);
}

// banned_users.txt and allowed_users.txt edited by hand on one front hold on
// the other, and the other's file follows.
TEST_F(WorldListsTest, AListEditedByHandOnOneFrontHoldsOnTheOther) {
  auto a = Front(R"("access": "invite")");
  auto b = Front(R"("access": "invite")");
  WriteText(a->dir() / "allowed_users.txt", Hex(0) + " alice\n" + Hex(1) + " bob\n");
  EXPECT_TRUE(FileHolds(b->dir() / "allowed_users.txt", Hex(1) + " bob\n"));
  std::unique_ptr<TestClient> alice, bob;
  ASSERT_GT(LogInOnceLetIn(*a, 0, alice, "alice"), 0);
  ASSERT_GT(LogInOnceLetIn(*b, 1, bob), 0);

  WriteText(a->dir() / "banned_users.txt", "# trouble\n" + Hex(1) + " bob\n");
  auto [code, reason] = ReasonAndClose(*bob);
  EXPECT_EQ(code, network::kReasonBanned);
  EXPECT_TRUE(FileHolds(b->dir() / "banned_users.txt", Hex(1) + " bob\n"));
  EXPECT_TRUE(Refused(*b, 1));

  // Taken out of b's copy: lifted on a as well, and the comment on a stays.
  WriteText(b->dir() / "banned_users.txt", "");
  ASSERT_GT(LogInOnceLetIn(*a, 1, bob), 0);
  EXPECT_EQ(ReadFile(a->dir() / "banned_users.txt"), "# trouble\n");
  // Denied on b: out of a.
  WriteText(b->dir() / "allowed_users.txt", Hex(0) + " alice\n");
  std::tie(code, reason) = ReasonAndClose(*bob);
  EXPECT_EQ(code, network::kReasonNotInvited);
  EXPECT_TRUE(a->WaitForLog("INFO: From the world: allow." + Hex(1) + " lifted"));
  alice->Send(network::BuildClientJSON("{}"));
  alice->ReceiveHeader(network::ServerJSON);
}

// The server's own bans (a key that sent too much) are bans of the world:
// refused on the other front before its proof, and lifted by unban anywhere.
TEST_F(WorldListsTest, AKeyBanishedOnOneFrontIsRefusedOnTheOtherUntilUnbanned) {
  // Default read limits, and banishments that last.
  auto a = Front(R"("ban_seconds": 300)");
  auto b = Front(R"("ban_seconds": 300)");
  TestClient greedy(a->port(), 0);
  ASSERT_GT(greedy.LogIn("greedy"), 0);
  for (int i = 0; i < 3; ++i) greedy.Send(network::BuildClientJSON(Incompressible(16000, i)));
  EXPECT_TRUE(greedy.WaitClosed());
  EXPECT_TRUE(a->WaitForLog("INFO: Banished session: 1\n"));
  EXPECT_TRUE(b->WaitForLog("INFO: From the world: banish." + Hex(0) + "\n"));
  EXPECT_TRUE(Refused(*b, 0));
  EXPECT_TRUE(b->WaitForLog("Refuse banished key from 127.0.0.1"));

  EXPECT_EQ(Admin(*b, "unban " + Hex(0)).status, 0);
  std::unique_ptr<TestClient> again;
  EXPECT_GT(LogInOnceLetIn(*a, 0, again, "greedy"), 0);
}

// Someone who reaches NATS without the world key can neither add nor lift a
// ban: his messages and bucket entries are refused and logged.
TEST_F(WorldListsTest, ForgedListChangesFromAPlainNatsClientAreRefused) {
  auto a = Front();
  auto b = Front();
  EXPECT_EQ(Admin(*a, "ban " + Hex(2)).status, 0);
  EXPECT_TRUE(FileHolds(b->dir() / "banned_users.txt", Hex(2) + "\n"));
  std::unique_ptr<TestClient> bob;
  ASSERT_GT(LogInOnceLetIn(*b, 1, bob), 0);

  // Newer than anything the fronts hold, so only the seal stops them.
  Intruder intruder(nats.url());
  Moderation::Change ban{Moderation::Change::Kind::kBan, Fingerprint(1), false, "forged"};
  ban.stamp = Moderation::StampNow() + 60000000;
  Moderation::Change lift{Moderation::Change::Kind::kBan, Fingerprint(2), true};
  lift.stamp = ban.stamp;
  for (const auto& change : {ban, lift}) intruder.Publish("qln.lists.lists", change.Encode());
  for (ServerProcess* front : {a.get(), b.get()}) {
    EXPECT_TRUE(front->WaitForLog(
        "ERROR: Refused a message on qln.lists.lists from NATS: not sealed with this world's key"));
  }
  // In the bucket: a front that starts now reads it and refuses it.
  const std::string value = ban.Encode();
  uint64_t revision = 0;
  ASSERT_EQ(kvStore_Put(&revision, intruder.Bucket("qln_lists_lists"), ban.Key().c_str(),
                        value.data(), static_cast<int>(value.size())),
            NATS_OK);
  auto c = Front();
  EXPECT_TRUE(c->WaitForLog("ERROR: Refused the entry under ban." + Hex(1).substr(0, 20)));
  // Bob is still in and gets in on c; Carol is still banned.
  bob->Send(network::BuildClientJSON("{}"));
  bob->ReceiveHeader(network::ServerJSON);
  std::unique_ptr<TestClient> bob_on_c;
  EXPECT_GT(LogInOnceLetIn(*c, 1, bob_on_c), 0);
  for (ServerProcess* front : {a.get(), b.get(), c.get()}) {
    EXPECT_EQ(ReadFile(front->dir() / "banned_users.txt").find("forged"), std::string::npos);
  }
  for (ServerProcess* front : {a.get(), b.get(), c.get()}) EXPECT_TRUE(Refused(*front, 2));
}

// A front that holds the world key and floods the others: what is beyond
// its rate is dropped, counted and logged, and the users stay.
TEST_F(WorldListsTest, AFloodingFrontIsCappedAndLoggedWhileUsersStay) {
  const std::string capped = R"("max_total_read_average": 1000000,
      "max_session_read_average": 100000, "nats_front_bytes_per_second": 20000)";
  auto a = Front(capped);
  auto b = Front(capped);
  TestClient alice(a->port(), 0), bob(b->port(), 1);
  ASSERT_EQ(alice.LogIn("alice"), 1);
  ASSERT_EQ(bob.LogIn("bob"), 2);
  Sync(alice, bob);

  // 2,000 chat lines of 2 kB, sealed as a front would seal them, at once:
  // ten times what the cap lets through, from one front or from a new name
  // in every message.
  const WorldSeal seal = WorldSeal::Load(WorldKeyFile());
  Intruder flooder(nats.url());
  const std::string line = network::BuildServerJSON(
      R"({"id":"1"})", R"({"flood":")" + std::string(2000, 'x') + R"("})").body;
  constexpr int kFlood = 2000;
  const struct {
    bool new_names;
    const char* capped;  // as the log names it
  } kFloods[] = {{false, "SHA256:flood"}, {true, "(more fronts than 64)"}};
  for (const auto& flood : kFloods) {
    SCOPED_TRACE(flood.capped);
    const uint64_t start = Moderation::StampNow();
    for (int i = 0; i < kFlood; ++i) {
      std::string envelope;
      const uint64_t stamp = start + static_cast<uint64_t>(i);
      network::AppendU32(envelope, static_cast<uint32_t>(stamp >> 32));
      network::AppendU32(envelope, static_cast<uint32_t>(stamp));
      network::AppendString(envelope, flood.new_names ? "SHA256:flood-" + std::to_string(i)
                                                      : std::string("SHA256:flood"));
      envelope += line;
      flooder.Publish("qln.lists.json", seal.Seal("qln.lists.json", envelope));
    }
    for (ServerProcess* front : {a.get(), b.get()}) {
      EXPECT_TRUE(front->WaitForLog(std::string("ERROR: Front ") + flood.capped +
                                    " sends more than nats_front_bytes_per_second (20000) allows"));
      // Counted, in a line once the first has been out for 10 s.
      if (flood.new_names) continue;
      EXPECT_TRUE(front->WaitForLog(std::string(" from front ") + flood.capped + " on NATS since ",
                                    30s));
    }
    // What got through was within the cap.
    int flooded = 0;
    for (auto command = bob.Receive(1s); command; command = bob.Receive(1s)) {
      flooded += command->header == network::ServerJSON;
    }
    EXPECT_GT(flooded, 0);
    EXPECT_LT(flooded, kFlood / 4);
  }
  // The users are still in and talk.
  for (const auto& command : Sync(alice, bob)) EXPECT_NE(command.header, network::ServerReason);
  for (const auto& command : Sync(bob, alice)) EXPECT_NE(command.header, network::ServerReason);
  EXPECT_EQ(Fields(bob, 1)[network::FieldLogin], "1");
  EXPECT_EQ(Fields(alice, 2)[network::FieldLogin], "1");
}

}  // namespace
}  // namespace qln::test
