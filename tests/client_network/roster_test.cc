// The roster and the command handling: account data applied field by field,
// the revision rule, positions both ways, the drain of queued commands and
// the reconnect, against a scripted server end and against the real server.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/managers/card_events.h"
#include "client/managers/command_manager.h"
#include "client/managers/player_manager.h"
#include "client/network/client.h"
#include "network/encrypter.h"
#include "network/header.h"
#include "network/logger.h"
#include "network/text.h"
#include "tests/client_network/client_test_util.h"
#include "tests/support/client_world.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qln::test::WaitFor;

class RecordingCards : public CardEvents {
 public:
  void OnLogin(const std::shared_ptr<Player>& player) override {
    events.push_back("login " + player->name());
  }
  void OnLogout(const std::shared_ptr<Player>& player) override {
    events.push_back("logout " + player->name());
  }
  void OnUpdate(const std::shared_ptr<Player>& player) override {
    events.push_back("update " + player->name() + " " + player->model_name());
  }
  void OnReceiveJSON(const std::string& info, const std::string& json) override {
    events.push_back(json);
    last_info = info;
  }
  std::vector<std::string> events;
  std::string last_info;
};

// Account data entries, each a u16 type and its value.
std::string Login(bool on) {
  std::string e;
  network::AppendU16(e, network::FieldLogin);
  network::AppendU8(e, on ? 1 : 0);
  return e;
}
std::string Text(std::uint16_t type, const std::string& value) {
  std::string e;
  network::AppendU16(e, type);
  network::AppendString(e, value);
  return e;
}
std::string Type(std::uint16_t type) {
  std::string e;
  network::AppendU16(e, type);
  return e;
}
std::string AccountData(std::uint32_t id, std::uint32_t revision,
                        std::initializer_list<std::string> entries) {
  std::string body;
  network::AppendU32(body, id);
  network::AppendU32(body, revision);
  for (const auto& e : entries) body += e;
  return body;
}

constexpr char kVelloa[] = "char:Velloa";
constexpr char kTavrine[] = "char:アンノウン:Tavrine式";

// A login with everything a character needs, as the first 11 of a user brings.
std::string LoggedInWithModel(std::uint32_t id, const std::string& name) {
  return AccountData(id, 3, {Login(true), Text(network::FieldName, name),
                             Text(network::FieldModelName, kVelloa)});
}

// One client's managers, with the card events recorded.
struct Side : qln::test::ClientWorld {
  explicit Side(std::chrono::microseconds budget = CommandManager::kDefaultBudget)
      : ClientWorld(budget), cards(std::make_shared<RecordingCards>()) {
    accessor->set_card_events(cards);
  }
  std::shared_ptr<RecordingCards> cards;
};

class RosterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qln::test::UseRunFolderResources(dir_.path())) << "the run folder is not built";
  }

  // A client session on the scripted peer, past its handshake as user `id`.
  void ConnectToPeer(Side& side, FakePeer& peer, std::uint32_t id) {
    const TestKeys& keys = SharedKeys();
    side.commands->SetClient(std::make_unique<network::Client>(
        keys.public_key, keys.private_key, "127.0.0.1", peer.port(), qln::test::FreeUdpPort()));
    ASSERT_TRUE(WaitFor([&] { return peer.accepted(); }));
    peer.Handshake(keys.public_key, id);
    ASSERT_TRUE(WaitFor([&] {
      side.commands->Update();
      return side.commands->connected();
    }));
    EXPECT_EQ(side.commands->local_user_id(), id);
    // It reads a tick's positions as one frame, then sends its account.
    const network::Command batches = peer.Next();
    EXPECT_EQ(batches.header, network::ClientPositionBatches);
    EXPECT_EQ(batches.body, std::string(1, '\x01'));
    EXPECT_EQ(peer.Next().header, network::ClientAccountUpdate);
    // Then it says it shares models, and names its own by its hash.
    EXPECT_EQ(peer.Next().header, network::ClientModelSharing);
    if (!side.commands->model_sharing()->HashOfInstalled(side.account->GetModelName()).empty()) {
      EXPECT_EQ(peer.Next().header, network::ClientAccountField);
    }
  }

  qln::test::TempDir dir_{true};
};

TEST_F(RosterTest, AccountDataFiresEachLoginOnceAndKeepsTheCharacterInStep) {
  Side side;
  struct Step {
    std::string body;
    std::vector<std::string> events;  // fired by this step
    bool character;
  };
  const std::vector<Step> steps = {
      // Logged in before the name is known: no event, and no model yet.
      {AccountData(7, 1, {Login(true)}), {}, false},
      {AccountData(7, 2, {Text(network::FieldName, "alice")}), {"login alice"}, false},
      // Changes after the login are updates, told once per command with
      // every new value in place; a login in the same command tells no update.
      {AccountData(7, 3, {Text(network::FieldModelName, kVelloa)}),
       {std::string("update alice ") + kVelloa}, true},
      {AccountData(7, 4, {Text(network::FieldName, "alicia"), Text(network::FieldTrip, "t")}),
       {std::string("update alicia ") + kVelloa}, true},
      {AccountData(7, 5, {Text(network::FieldName, "alicia")}), {}, true},
      {AccountData(7, 6, {Login(false)}), {"logout alicia"}, false},
      {AccountData(7, 7, {Login(true)}), {"login alicia"}, true},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    side.cards->events.clear();
    side.players->ApplyUpdate(steps[i].body);
    EXPECT_EQ(side.cards->events, steps[i].events) << "step " << i;
    EXPECT_EQ(side.HasCharacter(7), steps[i].character) << "step " << i;
    EXPECT_EQ(side.players->states().count(7), steps[i].character ? 1u : 0u) << "step " << i;
    EXPECT_EQ(side.players->GetRevision(7), i + 1);
  }

  // A model change replaces the character within the same update.
  const auto before = side.players->character_manager()->Get(7);
  side.players->ApplyUpdate(AccountData(7, 8, {Text(network::FieldModelName, kTavrine)}));
  const auto after = side.players->character_manager()->Get(7);
  ASSERT_TRUE(after);
  EXPECT_NE(before, after);
  EXPECT_EQ(side.players->GetPlayer(7)->model_name(), kTavrine);

  side.players->ApplyUpdate(AccountData(3, 1, {Login(true), Text(network::FieldName, "carol")}));
  std::vector<std::uint32_t> logged_in;
  for (const auto& player : side.players->GetLoggedInPlayers()) logged_in.push_back(player->id());
  EXPECT_EQ(logged_in, (std::vector<std::uint32_t>{3, 7}));
  EXPECT_EQ(side.players->GetRevision(99), 0u);
  EXPECT_FALSE(side.players->GetPlayer(99));
}

TEST_F(RosterTest, OutOfReachHidesACharacterUntilHisNextPositionAndLogsNobodyOut) {
  Side side;
  side.players->ApplyUpdate(LoggedInWithModel(5, "eve"));
  side.cards->events.clear();
  side.commands->Handle(network::BuildServerOutOfReach(5));
  ASSERT_TRUE(side.HasCharacter(5));
  EXPECT_TRUE(side.players->states().at(5).hidden);
  EXPECT_TRUE(side.players->GetPlayer(5)->login());
  const auto character = side.players->character_manager()->Get(5);
  character->Update();

  // His next position shows him there at once, not walking in from where he
  // was last seen.
  side.commands->Handle(network::BuildServerPlayerPosition(5, 10, 0, 20, 0, 0));
  EXPECT_FALSE(side.players->states().at(5).hidden);
  character->Update();
  EXPECT_EQ(side.players->states().at(5).position, glm::vec3(10.0f, 0.0f, 20.0f));

  // Hidden before his character is made (at his login): made hidden.
  side.commands->Handle(network::BuildServerOutOfReach(8));
  side.players->ApplyUpdate(LoggedInWithModel(8, "dave"));
  ASSERT_TRUE(side.HasCharacter(8));
  EXPECT_TRUE(side.players->states().at(8).hidden);
  side.commands->Handle(network::BuildServerPlayerPosition(8, 1, 2, 3, 0, 0));
  EXPECT_FALSE(side.players->states().at(8).hidden);
  // Cards heard of nobody leaving.
  EXPECT_EQ(side.cards->events, std::vector<std::string>{"login dave"});
  EXPECT_EQ(side.players->GetLoggedInPlayers().size(), 2u);
}

// A world that sends positions only from within reach says so once (23 for
// id 0): who has not sent one since his login is hidden, whenever he came.
TEST_F(RosterTest, OutOfReachForIdZeroHidesEveryoneUntilHisFirstPosition) {
  Side side;
  side.players->ApplyUpdate(LoggedInWithModel(5, "eve"));
  side.players->ApplyUpdate(LoggedInWithModel(6, "ann"));
  // Ann's position came before the 23: she stays shown.
  side.commands->Handle(network::BuildServerPlayerPosition(6, 1, 0, 1, 0, 0));
  side.commands->Handle(network::BuildServerOutOfReach(0));
  ASSERT_TRUE(side.HasCharacter(5));
  EXPECT_TRUE(side.players->states().at(5).hidden);
  EXPECT_FALSE(side.players->states().at(6).hidden);
  EXPECT_FALSE(side.players->hidden(side.players->local_user_id()));

  side.players->ApplyUpdate(LoggedInWithModel(8, "dave"));
  ASSERT_TRUE(side.HasCharacter(8));
  EXPECT_TRUE(side.players->states().at(8).hidden);
  side.commands->Handle(network::BuildServerPlayerPosition(8, 1, 2, 3, 0, 0));
  EXPECT_FALSE(side.players->states().at(8).hidden);

  // Out and in again: hidden until his first position of the new login.
  side.players->ApplyUpdate(AccountData(8, 4, {Login(false)}));
  side.players->ApplyUpdate(AccountData(8, 5, {Login(true)}));
  ASSERT_TRUE(side.HasCharacter(8));
  EXPECT_TRUE(side.players->states().at(8).hidden);
}

TEST_F(RosterTest, UnknownFieldTypesConsumeOnlyTheirTypeBytes) {
  Side side;
  std::string port;
  network::AppendU16(port, network::FieldUdpPort);
  network::AppendU16(port, 50000);
  side.players->ApplyUpdate(AccountData(
      4, 9,
      {Type(77), Text(network::FieldName, "bob"), Type(0), Type(1),
       Text(network::FieldTrip, "0123456789abcdefghij"), Text(network::FieldIpAddress, "10.0.0.2"),
       port, Type(300)}));
  const PlayerPtr bob = side.players->GetPlayer(4);
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->name(), "bob");
  EXPECT_EQ(bob->trip(), "0123456789abcdefghij");
  EXPECT_EQ(bob->ip_address(), "10.0.0.2");
  EXPECT_EQ(bob->udp_port(), 50000);
  EXPECT_FALSE(bob->login());

  // A value cut short throws; what came before it is kept.
  std::string cut = AccountData(4, 10, {Text(network::FieldName, "robert")});
  cut.resize(cut.size() - 2);
  EXPECT_THROW(side.players->ApplyUpdate(cut), network::MalformedBody);
  EXPECT_EQ(side.players->GetRevision(4), 10u);
}

// Names and trips are shown over heads and by cards; the JSON goes to the
// log. Neither may bring a line feed or a terminal escape along.
TEST_F(RosterTest, TextsFromTheServerReachTheScreenAndTheLogWithoutControls) {
  Side side;
  const struct {
    const char* what;
    std::string name, trip;
    std::string shown_name, shown_trip;
  } cases[] = {
      {"plain", "ann", "t1", "ann", "t1"},
      {"escapes and line feeds", "al\x1b[2Jice\nINFO: x", "\a\tt\x7f", "al[2JiceINFO: x", "t"},
      {"C1 controls, other text kept", "\xc2\x9b" "31m名前\xc2\xa0", "\xc2\x85", "31m名前\xc2\xa0", ""},
  };
  std::uint32_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    side.commands->Handle(network::BuildServerAccountData(AccountData(
        ++id, 1,
        {Login(true), Text(network::FieldName, c.name), Text(network::FieldTrip, c.trip)})));
    const PlayerPtr player = side.players->GetPlayer(id);
    ASSERT_TRUE(player);
    EXPECT_EQ(player->name(), c.shown_name);
    EXPECT_EQ(player->trip(), c.shown_trip);
  }
  // The cards get the message as sent; the log line is escaped.
  const std::string json = "{\"text\": \"hi\\n\"}\nINFO: forged \x1b]0;t\x07";
  side.commands->Handle(network::BuildServerJSON("{\"id\": \"11\"}", json));
  EXPECT_EQ(side.cards->events.back(), json);
  const std::string log = qln::test::ReadFile("qln_log.txt");
  EXPECT_NE(log.find("INFO: Receive JSON: {\"id\": \"11\"} {\"text\": \"hi\\n\"}\\x0aINFO: "
                     "forged \\x1b]0;t\\x07\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\nINFO: forged"), std::string::npos) << log;
}

TEST_F(RosterTest, RevisionsPositionsAndBadBodiesOverTheSession) {
  Side side;
  FakePeer peer;
  ASSERT_NO_FATAL_FAILURE(ConnectToPeer(side, peer, 2));
  const auto frame = [&] { side.commands->Update(); };
  auto update_until = [&](auto done) {
    return WaitFor([&] {
      side.commands->Update();
      return done();
    });
  };

  // Unknown user at revision 5: asked for from revision 0.
  peer.session().Send(network::BuildServerAccountRevision(5, 5));
  network::Command request = peer.Next(frame);
  ASSERT_EQ(request.header, network::ClientRequestAccountData);
  std::uint32_t id = 0, known = 99;
  network::ParseClientRequestAccountData(request.body, id, known);
  EXPECT_EQ(id, 5u);
  EXPECT_EQ(known, 0u);

  // A body cut short costs that command only.
  peer.session().Send(network::BuildServerAccountData(AccountData(5, 5, {}).substr(0, 6)));
  peer.session().Send(network::BuildServerAccountData(
      AccountData(5, 5, {Login(true), Text(network::FieldName, "eve"),
                         Text(network::FieldModelName, kVelloa)})));
  ASSERT_TRUE(update_until([&] { return side.HasCharacter(5); }));
  // Account data about ourselves never makes a second character.
  peer.session().Send(network::BuildServerAccountData(
      AccountData(2, 1, {Login(true), Text(network::FieldName, "me"),
                         Text(network::FieldModelName, kVelloa)})));
  ASSERT_TRUE(update_until([&] { return side.players->GetPlayer(2) != nullptr; }));
  EXPECT_FALSE(side.HasCharacter(2));

  // Known at 5: nothing for 5, a request from 5 for 6.
  peer.session().Send(network::BuildServerAccountRevision(5, 5));
  peer.session().Send(network::BuildServerAccountRevision(5, 6));
  request = peer.Next(frame);
  ASSERT_EQ(request.header, network::ClientRequestAccountData);
  network::ParseClientRequestAccountData(request.body, id, known);
  EXPECT_EQ(known, 5u);

  // Positions are signed; our own echo and unknown ids change nothing.
  peer.session().Send(network::BuildServerPlayerPosition(5, -5, -1, 300, 9, -2));
  peer.session().Send(network::BuildServerPlayerPosition(2, 111, 111, 111, 0, 0));
  peer.session().Send(network::BuildServerPlayerPosition(6, 1, 2, 3, 0, 0));
  ASSERT_TRUE(update_until([&] { return side.players->states().at(5).target.x == -5.0f; }));
  const CharacterState& state = side.players->states().at(5);
  EXPECT_EQ(state.target, glm::vec3(-5.0f, -1.0f, 300.0f));
  EXPECT_EQ(state.vertical_speed, -2.0f);
  EXPECT_EQ(side.players->states().at(0).target, glm::vec3(0.0f));
  EXPECT_EQ(side.players->states().count(6), 0u);

  // Our position goes out on the 1st call and then on the 31st.
  auto positions_before_marker = [&](const std::string& marker) {
    side.commands->SendJSON(marker);
    int count = 0;
    for (network::Command c = peer.Next(frame); c.header != network::ClientJSON;
         c = peer.Next(frame)) {
      count += c.header == network::ClientPlayerPosition;
      if (c.header == 0) break;  // nothing came
    }
    return count;
  };
  side.players->Update();
  EXPECT_EQ(positions_before_marker("a"), 1);
  for (int i = 2; i <= 30; ++i) side.players->Update();
  EXPECT_EQ(positions_before_marker("b"), 0);
  side.players->Update();
  EXPECT_EQ(positions_before_marker("c"), 1);
}

TEST_F(RosterTest, QueuedCommandsAreHandledInOrderManyPerFrameWithinTheBudget) {
  struct Case {
    std::chrono::microseconds budget;
    int burst;
    bool one_per_frame;
  };
  for (const Case& c : {Case{10s, 1000, false}, Case{0us, 3, true}}) {
    Side side(c.budget);
    FakePeer peer;
    ASSERT_NO_FATAL_FAILURE(ConnectToPeer(side, peer, 2));
    for (int i = 0; i < c.burst; ++i) {
      peer.session().Send(network::BuildServerJSON("{}", std::to_string(i)));
    }
    std::size_t most_in_one_frame = 0;
    ASSERT_TRUE(WaitFor([&] {
      const std::size_t before = side.cards->events.size();
      side.commands->Update();
      most_in_one_frame = std::max(most_in_one_frame, side.cards->events.size() - before);
      return side.cards->events.size() >= std::size_t(c.burst);
    }, 30s));
    std::vector<std::string> expected;
    for (int i = 0; i < c.burst; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(side.cards->events, expected);
    if (c.one_per_frame) {
      EXPECT_EQ(most_in_one_frame, 1u);
    } else {
      EXPECT_GT(most_in_one_frame, 1u);
    }
  }
}

TEST(ServerAddressFromTest, ATypedPortWinsOverTheConfiguredOne) {
  struct Case {
    std::string typed, host;
    std::uint16_t port;
    std::string remembered;
  };
  const Case cases[] = {
      {"example.org", "example.org", 39390, "example.org"},
      {" 127.0.0.1:39790 ", "127.0.0.1", 39790, "127.0.0.1:39790"},
      {"[::1]:5", "::1", 5, "[::1]:5"},
      {"::1", "::1", 39390, "::1"},
      // What an older client saved: tried as it is, never kept.
      {"127.0.0.1:39790:39690", "127.0.0.1:39790:39690", 39390, ""},
      {"", "", 39390, ""},
  };
  for (const Case& c : cases) {
    const ServerAddress address = ServerAddressFrom(c.typed, 39390);
    EXPECT_EQ(address.host, c.host) << c.typed;
    EXPECT_EQ(address.port, c.port) << c.typed;
    EXPECT_EQ(address.remembered, c.remembered) << c.typed;
  }
}

TEST(RetryDelayTest, DoublesFromOneSecondUpToThirty) {
  const std::vector<int> expected = {1, 2, 4, 8, 16, 30, 30, 30};
  for (std::size_t attempt = 0; attempt < expected.size(); ++attempt) {
    EXPECT_EQ(CommandManager::RetryDelay(static_cast<int>(attempt)).count(), expected[attempt]);
  }
}

TEST_F(RosterTest, ReconnectsWithBackOffAndHoldsTheRosterForTheNewConnection) {
  Side side;
  side.commands->set_hold_after_reconnect(1s);
  const TestKeys& keys = SharedKeys();
  const std::uint16_t port = qln::test::FreeTcpPort();
  side.commands->Connect(
      {keys.public_key, keys.private_key, "127.0.0.1", port, qln::test::FreeUdpPort()});
  const std::wstring where = L"127.0.0.1:" + std::to_wstring(port);
  auto status_until = [&](const std::wstring& status) {
    return WaitFor([&] {
      side.commands->Update();
      side.players->Update();
      return side.commands->StatusLine() == status;
    }, 30s);
  };
  // Nobody listens: one second, then two.
  auto retrying = [&](const std::wstring& cause, int seconds) {
    return L"Not connected to " + where + L" (" + cause + L"), retrying in " +
           std::to_wstring(seconds) + L" s";
  };
  EXPECT_TRUE(status_until(retrying(L"connection refused", 1)));
  EXPECT_TRUE(status_until(retrying(L"connection refused", 2)));

  auto serve = [&](FakePeer& peer, std::initializer_list<std::uint32_t> ids) {
    EXPECT_TRUE(WaitFor([&] {
      side.commands->Update();
      return peer.accepted();
    }, 30s));
    peer.Handshake(keys.public_key, 2);
    for (const std::uint32_t id : ids) {
      peer.session().Send(network::BuildServerAccountData(
          LoggedInWithModel(id, id == 5 ? "eve" : "frank")));
    }
    return WaitFor([&] {
      side.commands->Update();
      for (const std::uint32_t id : ids) {
        if (!side.HasCharacter(id)) return false;
      }
      return true;
    });
  };
  {
    FakePeer peer(port);
    ASSERT_TRUE(serve(peer, {5, 6}));
    EXPECT_TRUE(side.commands->connected());
    // Connected: only the first contact with the server is said for a while.
    EXPECT_EQ(side.commands->StatusLine().rfind(L"First connection to " + where + L", key ", 0),
              0u);

    // Lost after a good connection: the back-off starts again at one second;
    // the others stay logged in, their characters gone until they are seen.
    side.cards->events.clear();
    peer.Disconnect();
    EXPECT_TRUE(status_until(retrying(L"connection lost", 1)));
  }
  EXPECT_TRUE(side.cards->events.empty());
  for (const std::uint32_t id : {5u, 6u}) {
    EXPECT_FALSE(side.HasCharacter(id));
    ASSERT_TRUE(side.players->GetPlayer(id));
    EXPECT_TRUE(side.players->GetPlayer(id)->login());
    EXPECT_TRUE(side.players->held(id));
    EXPECT_EQ(side.players->GetRevision(id), 0u) << "asked for again";
  }
  EXPECT_TRUE(side.HasCharacter(0));

  // The new connection shows eve again without an event and says once that
  // it is back; frank, whom it does not show, logs out when the hold ends.
  FakePeer peer(port);
  ASSERT_TRUE(serve(peer, {5}));
  EXPECT_EQ(side.commands->StatusLine(), L"Connected again to " + where);
  EXPECT_TRUE(side.cards->events.empty());
  EXPECT_FALSE(side.players->held(5));
  EXPECT_TRUE(WaitFor([&] {
    side.commands->Update();
    side.players->Update();
    return !side.players->GetPlayer(6);
  }, 30s));
  EXPECT_EQ(side.cards->events, (std::vector<std::string>{"logout frank"}));
  EXPECT_TRUE(side.HasCharacter(5));
  EXPECT_NE(qln::test::ReadFile("qln_log.txt").find("INFO: Connected again to " +
                                                    WideToUtf8(where)),
            std::string::npos);
}

// Kicked or banned by a server whose key was checked: the client stays out
// until the user asks, and then connects at once.
TEST_F(RosterTest, SentAwayStaysOutUntilTryAgain) {
  struct Case {
    network::ReasonCode code;
    const char* text;
    bool retried;
  } cases[] = {
      {network::kReasonKicked, "You were removed from this world by its operator.", false},
      {network::kReasonBanned, "You are banned from this world.", false},
      {network::kReasonOther, "The server is going down.", true},
  };
  const TestKeys& keys = SharedKeys();
  for (const Case& c : cases) {
    Side side;
    const std::uint16_t port = qln::test::FreeTcpPort();
    auto peer = std::make_unique<FakePeer>(port);
    side.commands->Connect(
        {keys.public_key, keys.private_key, "127.0.0.1", port, qln::test::FreeUdpPort()});
    ASSERT_TRUE(WaitFor([&] {
      side.commands->Update();
      return peer->accepted();
    }, 30s));
    peer->Handshake(keys.public_key, 2);
    peer->session().Send(network::BuildServerAccountData(LoggedInWithModel(5, "eve")));
    ASSERT_TRUE(WaitFor([&] {
      side.commands->Update();
      return side.HasCharacter(5);
    }));
    peer->session().Send(network::BuildServerReason(c.code, c.text));
    peer->Disconnect();
    ASSERT_TRUE(WaitFor([&] {
      side.commands->Update();
      return !side.commands->connected() && !side.commands->client();
    }, 30s)) << c.text;
    peer.reset();
    const std::wstring where = L"127.0.0.1:" + std::to_wstring(port);
    EXPECT_EQ(side.commands->sent_away(), !c.retried) << c.text;
    if (c.retried) {
      EXPECT_NE(side.commands->StatusLine().find(L"retrying in"), std::wstring::npos);
      continue;
    }
    EXPECT_EQ(side.commands->StatusLine(), L"Not connected to " + where + L": " +
                                               Utf8ToWide(c.text));
    // Everyone is gone for him, with the events.
    EXPECT_EQ(side.cards->events.back(), "logout eve") << c.text;
    EXPECT_FALSE(side.players->GetPlayer(5));
    // Past the first retry's second, nothing was tried.
    std::this_thread::sleep_for(1500ms);
    side.commands->Update();
    EXPECT_FALSE(side.commands->client()) << c.text;

    FakePeer again(port);
    side.commands->TryAgain();
    EXPECT_FALSE(side.commands->sent_away());
    EXPECT_TRUE(WaitFor([&] {
      side.commands->Update();
      return again.accepted();
    }, 30s)) << c.text;
  }
}

// A server that accepts but never answers the key exchange: after the
// handshake deadline the client gives up on it and retries as after a
// failed connection.
TEST_F(RosterTest, AHandshakeThatNeverFinishesIsRetried) {
  Side side;
  side.commands->set_handshake_timeout(300ms);
  FakePeer silent;
  const TestKeys& keys = SharedKeys();
  side.commands->Connect(
      {keys.public_key, keys.private_key, "127.0.0.1", silent.port(), qln::test::FreeUdpPort()});
  const std::wstring where = L"127.0.0.1:" + std::to_wstring(silent.port());
  EXPECT_EQ(side.commands->StatusLine(), L"Connecting to " + where + L" ...");
  EXPECT_TRUE(WaitFor([&] {
    side.commands->Update();
    return side.commands->StatusLine() ==
           L"Not connected to " + where + L" (timed out), retrying in 1 s";
  }, 30s));
  EXPECT_TRUE(WaitFor([&] { return silent.accepted(); }));
  const std::string log = qln::test::ReadFile("qln_log.txt");
  EXPECT_NE(log.find("INFO: Handshake with 127.0.0.1:" + std::to_string(silent.port()) +
                     " did not finish in time"),
            std::string::npos)
      << log;
  EXPECT_FALSE(side.commands->client()) << "the stalled session is closed";
  EXPECT_FALSE(side.commands->connected());
}

// Out of file descriptors, the client cannot even make its sockets: a cause
// of this machine, shown and never retried.
TEST_F(RosterTest, ALocalCauseIsShownAndNotRetried) {
  Side side;
  const TestKeys& keys = SharedKeys();
  const std::uint16_t port = qln::test::FreeTcpPort();
  const std::uint16_t udp_port = qln::test::FreeUdpPort();
  {
    // Every descriptor below a low limit taken, so the next socket fails;
    // the log is opened before.
    Logger::Info("Taking every file descriptor");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> taken;
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
    side.commands->Connect({keys.public_key, keys.private_key, "127.0.0.1", port, udp_port});
    for (int fd : taken) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
  for (int frame = 0; frame < 5; ++frame) side.commands->Update();
  EXPECT_TRUE(side.commands->given_up());
  const std::wstring status = side.commands->StatusLine();
  EXPECT_EQ(status.rfind(L"Not connected to 127.0.0.1:" + std::to_wstring(port) + L" (", 0), 0u)
      << WideToUtf8(status);
  EXPECT_NE(status.find(L"Too many open files)"), std::wstring::npos) << WideToUtf8(status);
  EXPECT_EQ(status.find(L"retrying"), std::wstring::npos) << WideToUtf8(status);
  // Long after the first back-off would have passed: still no new session.
  std::this_thread::sleep_for(1500ms);
  side.commands->Update();
  EXPECT_FALSE(side.commands->client());
  const std::string log = qln::test::ReadFile("qln_log.txt");
  EXPECT_EQ(log.find("retrying in"), std::string::npos) << log;
  EXPECT_NE(log.find(", not retrying\n"), std::string::npos) << log;
}

// The address the user typed becomes the account's host only once a session
// on it is encrypted; one that fails leaves the last good host.
TEST_F(RosterTest, OnlyAnEncryptedSessionMakesTheAddressTheAccountsHost) {
  Side side;
  const TestKeys& keys = SharedKeys();
  side.account->SetHost("good.example:39390");
  const std::uint16_t closed = qln::test::FreeTcpPort();
  side.commands->Connect({keys.public_key, keys.private_key, "127.0.0.1", closed,
                          qln::test::FreeUdpPort(), "127.0.0.1:" + std::to_string(closed)});
  ASSERT_TRUE(WaitFor([&] {
    side.commands->Update();
    return side.commands->StatusLine().find(L"retrying") != std::wstring::npos;
  }, 30s));
  EXPECT_EQ(side.account->GetHost(), "good.example:39390");

  FakePeer peer;
  const std::string typed = "127.0.0.1:" + std::to_string(peer.port());
  side.commands->Connect({keys.public_key, keys.private_key, "127.0.0.1", peer.port(),
                          qln::test::FreeUdpPort(), typed});
  ASSERT_TRUE(WaitFor([&] {
    side.commands->Update();
    return peer.accepted();
  }, 30s));
  EXPECT_EQ(side.account->GetHost(), "good.example:39390");
  peer.Handshake(keys.public_key, 3);
  ASSERT_TRUE(WaitFor([&] {
    side.commands->Update();
    return side.commands->connected();
  }));
  EXPECT_EQ(side.account->GetHost(), typed);
}

// Two sessions on the real server see each other log in with name and
// model, and the one that stays sees the other's character go.
TEST_F(RosterTest, TwoSessionsOnTheRealServerSeeEachOtherComeAndGo) {
  ServerProcess server(dir_.path() / "server_folder",
                       "\"max_total_read_average\": 100000, \"max_session_read_average\": 50000, ");
  ASSERT_TRUE(server.ready());
  Side alice, bob;
  alice.account->SetName("alice");
  alice.account->SetModelName(kVelloa);
  bob.account->SetName("bob");
  bob.account->SetModelName(kTavrine);
  Encrypter other;
  const TestKeys& keys = SharedKeys();
  alice.commands->Connect(
      {keys.public_key, keys.private_key, "127.0.0.1", server.port(), qln::test::FreeUdpPort()});
  bob.commands->Connect({other.GetPublicKey(), other.GetPrivateKey(), "127.0.0.1", server.port(),
                         qln::test::FreeUdpPort()});

  auto sees = [](Side& viewer, Side& seen, const std::string& name, const std::string& model) {
    const std::uint32_t id = seen.commands->local_user_id();
    const PlayerPtr player = id ? viewer.players->GetPlayer(id) : nullptr;
    return player && player->login() && player->name() == name &&
           player->model_name() == model && viewer.HasCharacter(id);
  };
  ASSERT_TRUE(WaitFor([&] {
    alice.commands->Update();
    bob.commands->Update();
    return sees(alice, bob, "bob", kTavrine) && sees(bob, alice, "alice", kVelloa);
  }, 60s)) << server.Log();
  EXPECT_NE(std::find(alice.cards->events.begin(), alice.cards->events.end(), "login bob"),
            alice.cards->events.end());
  // Nobody gets a character for themselves besides the local one.
  EXPECT_FALSE(alice.HasCharacter(alice.commands->local_user_id()));

  const std::uint32_t bob_id = bob.commands->local_user_id();
  bob.commands.reset();
  ASSERT_TRUE(WaitFor([&] {
    alice.commands->Update();
    return !alice.HasCharacter(bob_id);
  }, 30s)) << server.Log();
  EXPECT_FALSE(alice.players->GetPlayer(bob_id)->login());
  EXPECT_EQ(alice.cards->events.back(), "logout bob");
}

}  // namespace

namespace {

// A server whose key is not the remembered one: the status line says what
// happened and how to accept the new key, nothing is retried until the
// user deletes the line, and then the key is remembered anew.
TEST_F(RosterTest, AChangedServerKeyIsNotRetriedUntilItsLineIsDeleted) {
  Side side;
  const TestKeys& keys = SharedKeys();
  const std::uint16_t port = qln::test::FreeTcpPort();
  const std::string name = "127.0.0.1:" + std::to_string(port);
  const std::string old_key = ServerSigner().Fingerprint();
  std::ofstream(network::Client::kKnownServersFile) << "# mine\n" << name << " " << old_key << "\n";
  const std::string refusal = "The key of " + name + " has changed (was " + old_key + ", now " +
                              FakePeer::TestServerKey().Fingerprint() +
                              "). If its operator changed it, delete its line in known_servers.txt";
  {
    FakePeer peer(port);
    side.commands->Connect({keys.public_key, keys.private_key, "127.0.0.1", port,
                            qln::test::FreeUdpPort()});
    ASSERT_TRUE(WaitFor([&] { return peer.accepted(); }));
    peer.session().Send(network::BuildServerRequestFingerprint());
    EXPECT_EQ(peer.Next().header, network::ClientFingerprint);
    peer.SendOffer(keys.public_key, 7);
    ASSERT_TRUE(WaitFor([&] {
      side.commands->Update();
      return side.commands->StatusLine() == Utf8ToWide(refusal);
    }, 30s)) << WideToUtf8(side.commands->StatusLine());
  }
  EXPECT_EQ(side.commands->key_refusal(), refusal);

  // Longer than the first back-off and the file check: nobody calls.
  FakePeer again(port);
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    side.commands->Update();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(again.accepted());
  EXPECT_EQ(side.commands->StatusLine(), Utf8ToWide(refusal));

  // The user deletes the line: the next look at the file connects, and the
  // key is a first contact, said on the status line.
  std::ofstream(network::Client::kKnownServersFile, std::ios::trunc) << "# mine\n";
  ASSERT_TRUE(WaitFor([&] {
    side.commands->Update();
    return again.accepted();
  }, 30s));
  again.session().Send(network::BuildServerRequestFingerprint());
  EXPECT_EQ(again.Next([&] { side.commands->Update(); }).header, network::ClientFingerprint);
  again.Handshake(keys.public_key, 7);
  const std::string key = FakePeer::TestServerKey().Fingerprint();
  ASSERT_TRUE(WaitFor([&] {
    side.commands->Update();
    return side.commands->connected();
  }));
  EXPECT_EQ(side.commands->key_refusal(), "");
  EXPECT_EQ(side.commands->StatusLine(),
            Utf8ToWide("First connection to " + name + ", key " + key + " remembered"));
  EXPECT_EQ(qln::test::ReadFile(network::Client::kKnownServersFile),
            "# mine\n" + name + " " + key + "\n");
}

}  // namespace
