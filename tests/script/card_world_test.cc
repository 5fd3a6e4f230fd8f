// Cards with the rest of the client: the roster behind Player and its
// events, the model table, boards in z-order, speech balloons, the chat
// box's tabs and console, and what qln.js gives card authors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/base/input_state.h"
#include "client/base/resource_manager.h"
#include "client/cards/card.h"
#include "client/cards/card_manager.h"
#include "client/cards/chat_cards.h"
#include "client/managers/account_manager.h"
#include "client/managers/player.h"
#include "client/managers/player_manager.h"
#include "client/ui/ui_base.h"
#include "network/command.h"
#include "network/header.h"
#include "tests/script/script_test_support.h"
#include "tests/support/client_world.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using script_test::Eval;
using script_test::LibraryDir;
using script_test::ScratchDir;

// A body of command 11: a user with a name, logged in or out.
std::string AccountData(std::uint32_t id, const std::string& name, bool login) {
  std::string body;
  network::AppendU32(body, id);
  network::AppendU32(body, 1);
  network::AppendU16(body, network::FieldName);
  network::AppendString(body, name);
  network::AppendU16(body, network::FieldLogin);
  network::AppendU8(body, login ? 1 : 0);
  return body;
}

class CardWorldTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  ManagerAccessorPtr accessor_ = std::make_shared<ManagerAccessor>();
  std::shared_ptr<CardManager> cards_ =
      std::make_shared<CardManager>(accessor_, "cards", LibraryDir());
  std::shared_ptr<PlayerManager> players_ = std::make_shared<PlayerManager>(accessor_);

  void SetUp() override {
    accessor_->set_card_manager(cards_);
    accessor_->set_player_manager(players_);
  }

  CardPtr Add(const std::string& name, const std::string& script) {
    CardMetadata metadata;
    metadata.name = name;
    auto card = std::make_shared<Card>(accessor_, "", metadata, std::vector<std::string>{},
                                       LibraryDir());
    Eval(card->environment(), script);
    cards_->AddCard(card);
    return card;
  }

  // One frame of mouse input: the pointer at (x, y), the left button down
  // or up.
  void Frame(int x, int y, bool down) {
    RawInput raw;
    raw.mouse_x = x;
    raw.mouse_y = y;
    raw.mouse_buttons = down ? 1 : 0;
    InputState::Global().Apply(raw);
    InputSnapshot input = InputState::Global().Snapshot();
    cards_->ProcessInput(&input);
    cards_->Update();
  }

  std::vector<std::string> Order() const {
    std::vector<std::string> names;
    for (const CardPtr& card : cards_->cards()) names.push_back(card->name());
    return names;
  }
};

TEST_F(CardWorldTest, PlayerObjectsAndRosterEvents) {
  CardPtr card = Add("roster",
                     "var seen = [];"
                     // The handlers see the login flag and Player.all as they are now.
                     "function note(what, p) { seen.push([what, p.id(), p.name(), p.login(),"
                     "  Player.all().length].join(' ')); }"
                     "Player.onLogin = function (p) { note('in', p); };"
                     "Player.onLogout = function (p) { note('out', p); };");
  CardPtr quiet = Add("quiet", "var seen = [];");
  players_->ApplyUpdate(AccountData(7, "carol", true));
  players_->ApplyUpdate(AccountData(3, "dave", true));
  players_->ApplyUpdate(AccountData(9, "erin", false));
  auto& env = card->environment();
  EXPECT_EQ(Eval(env, "seen.join()"), "in 7 carol true 1,in 3 dave true 2");
  EXPECT_EQ(Eval(quiet->environment(), "seen.length"), "0");

  const std::pair<const char*, const char*> rows[] = {
      {"Player.all().map(function (p) { return p.id() + p.name(); }).join()", "3dave,7carol"},
      {"var p = Player.getFromId('7'); [p.id(), p.name(), p.login(), typeof p.trip()].join()",
       "7,carol,true,undefined"},
      {"Player.getFromId(9).login()", "false"},
      {"typeof Player.getFromId(8)", "undefined"},
      {"typeof Player.getFromId()", "undefined"},
      {"p.constructor.name", "Player"},
      {"Object.getPrototypeOf(p).name.call({})", "error: TypeError: Illegal invocation"},
      {"p.id.call(Network)", "error: TypeError: Illegal invocation"},
      // No session: no own id, no own name.
      {"Account.id() + ' ' + typeof Account.name() + ' ' + typeof Account.trip()",
       "0 undefined undefined"},
      {"typeof Player.me()", "undefined"},
      // Without the world the field player's calls do nothing.
      {"typeof Player.escape() + typeof Player.playMotion('wave') + typeof Account.modelName()",
       "undefinedundefinedundefined"},
  };
  for (const auto& [expression, expected] : rows) {
    EXPECT_EQ(Eval(env, expression), expected) << expression;
  }

  // An object kept by the script follows the roster.
  players_->ApplyUpdate(AccountData(7, "carol", false));
  EXPECT_EQ(Eval(env, "seen.join()"),
            "in 7 carol true 1,in 3 dave true 2,out 7 carol false 1");
  EXPECT_EQ(Eval(env, "p.login()"), "false");
}

TEST_F(CardWorldTest, BalloonsChangeAtTheCardsNextFrame) {
  players_->ApplyUpdate(AccountData(4, "frank", true));
  CardPtr card = Add("balloons", "var p = Player.getFromId(4);"
                                 "p.setBalloonContent(new UI.Label({text: 'hi'}));");
  const PlayerPtr player = players_->GetPlayer(4);
  EXPECT_FALSE(player->balloon_content());
  card->Update();
  ASSERT_TRUE(player->balloon_content());
  EXPECT_EQ(player->balloon_text(), L"hi");  // what the character's mouth says
  for (const char* clear : {"p.setBalloonContent()", "p.setBalloonContent({})"}) {
    Eval(card->environment(), "p.setBalloonContent(new UI.Label({text: 'again'}))");
    card->Update();
    ASSERT_TRUE(player->balloon_content()) << clear;
    Eval(card->environment(), clear);
    card->Update();
    EXPECT_FALSE(player->balloon_content()) << clear;
  }

  // Content the script no longer references keeps its tree until it shows.
  Eval(card->environment(), "(function () { var g = new UI.Group();"
                            "  g.addChild(new UI.Label({text: 'kept'})); p.setBalloonContent(g); })()");
  script_test::CollectGarbage(card->environment());
  card->Update();
  ASSERT_TRUE(player->balloon_content());
  std::size_t children = 0;
  player->balloon_content()->RunInScript(
      [&] { children = player->balloon_content()->children().size(); });
  EXPECT_EQ(children, 1u);
  EXPECT_EQ(player->balloon_text(), L"");  // only a label's text is said

  // A balloon is its card's: another card's clearing leaves it up.
  CardPtr other = Add("other", "var q = Player.getFromId(4);");
  Eval(other->environment(), "q.setBalloonContent()");
  other->Update();
  EXPECT_TRUE(player->balloon_content());
  Eval(card->environment(), "p.setBalloonContent()");
  card->Update();
  EXPECT_FALSE(player->balloon_content());
}

// Model.all lists what a player can wear: the stage and the sky dome of the
// run folder are models too, but no characters.
TEST_F(CardWorldTest, ModelTableIsListedAndRebuilt) {
  fs::create_directory_symlink(script_test::RunDir() / "resources", dir_.path() / "resources");
  CardPtr card = Add("models", "");
  Eval(card->environment(), "Model.rebuild()");
  std::string expected;
  for (const std::string& name : ResourceManager::GetModelNames()) {
    if (name.rfind("stage:", 0) == 0 || name.rfind("skydome:", 0) == 0) continue;
    expected += (expected.empty() ? "" : ",") + name;
  }
  EXPECT_NE(expected.find("char:Velloa"), std::string::npos) << expected;
  EXPECT_GT(ResourceManager::GetModelNames().size(), ResourceManager::GetCharacterNames().size());
  EXPECT_EQ(Eval(card->environment(), "Model.all().join()"), expected);
}

// The local field player behind Player.escape and the Account model calls.
TEST(CardFieldPlayerTest, EscapeAndModelCalls) {
  ScratchDir dir;
  ASSERT_TRUE(qln::test::UseRunFolderResources(dir.path()));
  qln::test::ClientWorld world;
  const auto field_player = world.world->GetFieldPlayer();
  ASSERT_TRUE(field_player);
  field_player->SetModel(L"char:Velloa");
  CardMetadata metadata;
  metadata.name = "field";
  Card card(world.accessor, "", metadata, {}, LibraryDir());
  auto& env = card.environment();

  EXPECT_EQ(Eval(env, "Account.modelName()"), field_player->model().name);
  EXPECT_EQ(Eval(env, "Account.updateModelName('char:アンノウン:Tavrine式'); 1"), "1");
  EXPECT_EQ(world.account->GetModelName(), "char:アンノウン:Tavrine式");
  EXPECT_EQ(Eval(env, "typeof Account.updateModelName(3)"), "undefined");
  EXPECT_EQ(world.account->GetModelName(), "char:アンノウン:Tavrine式");

  // Far off the town, escape puts the player on the nearest start point.
  field_player->mutable_state().position = glm::vec3(2000.0f, 500.0f, 500.0f);
  EXPECT_EQ(Eval(env, "Player.escape(); Player.playMotion('wave'); Player.playMotion(1); 1"), "1");
  const glm::vec3 at = field_player->position();
  EXPECT_FLOAT_EQ(at.x, 300.0f);
  EXPECT_FLOAT_EQ(at.z, 100.0f);
}

TEST_F(CardWorldTest, ClickedBoardsComeToTheFrontAndTakeInputFirst) {
  // Three boards side by side; over the first one a board without children
  // and one with a child.
  const char* const cards[][2] = {
      {"a", "12"}, {"b", "200"}, {"c", "400"}, {"empty", "12"}, {"under", "12"}};
  for (const auto& [name, left] : cards) {
    Add(name, std::string("Card.board.left = ") + left +
                  "; Card.board.top = 12; Card.board.width = 150; Card.board.height = 150;" +
                  (std::string(name) == "empty" ? "" : "Card.board.addChild(new UI.Label());"));
  }
  auto click = [&](int x, int y) {
    Frame(x, y, true);
    Frame(x, y, false);
  };
  auto z_of = [&](const std::string& name) {
    for (const CardPtr& card : cards_->cards()) {
      if (card->name() == name) return card->GetZOrder();
    }
    return -2;
  };
  Frame(0, 0, false);  // lays the boards out
  click(450, 50);
  Frame(0, 0, false);  // sorted again
  EXPECT_EQ(Order(), (std::vector<std::string>{"a", "b", "empty", "under", "c"}));
  click(250, 50);
  Frame(0, 0, false);
  EXPECT_EQ(Order(), (std::vector<std::string>{"a", "empty", "under", "c", "b"}));

  // Where three boards overlap, input goes from the front: "under" comes
  // later in the list than "a" and takes the press (it starts a drag, which
  // hides the press from the boards behind); the empty board takes none.
  for (int i = 0; i < 2; ++i) {
    click(50, 50);
    Frame(0, 0, false);
    EXPECT_EQ(Order().back(), "under");
    EXPECT_EQ(z_of("a"), 0);
    EXPECT_EQ(z_of("empty"), 0);
  }
}

TEST_F(CardWorldTest, ChatBoxTabsAndConsole) {
  CardPtr typed = Add("typed", "var got = []; InputBox.onEnter = function (t) { got.push(t); };");
  Add("no_handler", "");
  Add("disabled", "InputBox.onEnter = function () {}; InputBox.enable = false;");
  Add("chat", "InputBox.onEnter = function () {};");
  ChatCards chat(cards_);
  EXPECT_EQ(cards_->cards().back(), chat.console());
  EXPECT_EQ(chat.console()->name(), "iqln");

  // The chat card's tab comes first, where the box opens, whatever the card order.
  const std::vector<InputBox::TabCard> tabs = chat.TabCards();
  ASSERT_EQ(tabs.size(), 2u);
  EXPECT_EQ(tabs[0].label, L"chat");
  EXPECT_EQ(tabs[1].label, L"typed");
  tabs[1].on_enter("こんにちは");
  EXPECT_EQ(Eval(typed->environment(), "got.join()"), "こんにちは");

  const std::pair<const char*, const wchar_t*> rows[] = {
      {"1 + 1", L"=> 2"},
      {"undefined", L""},
      {"x = 'text'", L"=> text"},
      {"throw new Error 'no'", L"Error: no"},
  };
  for (const auto& [text, prompt] : rows) EXPECT_EQ(chat.RunConsole(text), prompt) << text;
  // The console card keeps what was typed into it.
  EXPECT_EQ(chat.RunConsole("x"), L"=> text");
}

TEST_F(CardWorldTest, LibraryScriptForCardAuthors) {
  CardPtr card = Add("library",
                     "var got = [];"
                     "Network.onReceiveJSON = function (info, data, raw) {"
                     "  got.push([info.id, data && data.n, typeof data, raw.data].join('|')); };"
                     "var label = new UI.Label({text: 'hello', width: 0, color: '#102030'});"
                     "var list = new UI.List({items: [new UI.Label(), new UI.Label()]});"
                     "var board = new UI.Board({children: [label], left: 40});");
  CardPtr other = Add("other", "");
  cards_->OnReceiveJSON("{\"id\":\"5\",\"time\":\"t\"}", "{\"n\": 3}");
  cards_->OnReceiveJSON("{\"id\":\"6\",\"time\":\"t\"}", "not json");
  auto& env = card->environment();
  EXPECT_EQ(Eval(env, "got.join()"), "5|3|object|{\"n\": 3},6||undefined|not json");
  EXPECT_EQ(Eval(env, "[label.text, label.width, label.color, board.left,"
                      " label.parent() === board].join()"),
            "hello,0,#102030ff,40,true");
  // A card that never set Network.onReceiveJSON has no JSON handler.
  EXPECT_EQ(Eval(other->environment(), "typeof Network._onReceiveJSON"), "undefined");
  // Card.get and Card.set keep values in the storage file.
  Eval(env, "Card.set('score', 12); Card.set('who', 'me')");
  EXPECT_EQ(Eval(env, "Card.get('score', 0) + Card.get('missing', 5)"), "17");
}

}  // namespace

namespace {

// The shipped chat card: "/name ..." renames the own user instead of being
// sent to everyone.
TEST_F(CardWorldTest, ShippedChatCardSetsTheOwnNameFromSlashName) {
  auto account = std::make_shared<AccountManager>(accessor_);
  accessor_->set_account_manager(account);
  fs::create_directories("cards/chat");
  // The run folder's copy: the source path a test is built with may be relative.
  fs::copy_file(script_test::RunDir() / "cards" / "chat" / "main.js", "cards/chat/main.js");
  cards_->Load();
  ASSERT_EQ(cards_->cards().size(), 1u);
  auto& env = cards_->cards()[0]->environment();
  EXPECT_EQ(Eval(env, "var sent = []; Network._sendJSONAll = function (t) { sent.push(t); };"
                      "InputBox.onEnter('/name  Alice Liddell '); sent.length"),
            "0");
  EXPECT_EQ(account->GetName(), "Alice Liddell");
  EXPECT_EQ(Eval(env, "InputBox.onEnter('/names are fine'); sent.length"), "1");
}

// Messages under id 0 are the operator's (qln-admin say); nobody has that id.
TEST_F(CardWorldTest, ShippedChatCardShowsTheServersMessages) {
  fs::create_directories("cards/chat");
  fs::copy_file(script_test::RunDir() / "cards" / "chat" / "main.js", "cards/chat/main.js");
  cards_->Load();
  ASSERT_EQ(cards_->cards().size(), 1u);
  cards_->OnReceiveJSON(R"({"id":"0","time":"2026-12-26T01:00:00"})",
                        R"({"type":"chat","text":"Closing at ten"})");
  EXPECT_EQ(Eval(cards_->cards()[0]->environment(), "lines[lines.length - 1].text"),
            "[server] Closing at ten");
}

}  // namespace
