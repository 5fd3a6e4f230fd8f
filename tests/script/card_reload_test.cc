// Cards reloaded from disk while the client runs: storage kept across the
// reload, the new code's handlers, new folders, a reload asked for from the
// card's own handler, and new code that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/base/input_state.h"
#include "client/cards/card_manager.h"
#include "client/managers/player.h"
#include "client/managers/player_manager.h"
#include "client/ui/ui_base.h"
#include "kit/input.h"
#include "network/command.h"
#include "network/header.h"
#include "tests/script/script_test_support.h"

namespace {

namespace fs = std::filesystem;
using script_test::Eval;
using script_test::LibraryDir;
using script_test::ScratchDir;

std::string CardSource(const std::string& name, const std::string& body) {
  return "/***MetaData***\n{\"name\": \"" + name + "\"}\n***MetaData***/\n" + body;
}

class CardReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = std::make_shared<CardManager>(accessor_, "cards", LibraryDir());
    accessor_->set_card_manager(manager_);
    accessor_->set_player_manager(players_);
    // User 4, logged in, for balloons.
    std::string body;
    network::AppendU32(body, 4);
    network::AppendU32(body, 1);
    network::AppendU16(body, network::FieldName);
    network::AppendString(body, "frank");
    network::AppendU16(body, network::FieldLogin);
    network::AppendU8(body, 1);
    players_->ApplyUpdate(body);
    manager_->set_notice_listener([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
  }

  void Write(const std::string& folder, const std::string& source) {
    fs::create_directories(dir_.path() / "cards" / folder);
    const fs::path path = dir_.path() / "cards" / folder / "main.js";
    // A different time each write, however coarse the file system's clock.
    std::error_code error;
    const auto before = fs::last_write_time(path, error);
    std::ofstream(path, std::ios::trunc) << source;
    if (!error) fs::last_write_time(path, before + std::chrono::seconds(1));
  }

  // The card made from cards/<folder>, or nullptr.
  CardPtr Find(const std::string& folder) const {
    for (const CardPtr& card : manager_->cards()) {
      if (card->directory() == (fs::path("cards") / folder).string()) return card;
    }
    return nullptr;
  }
  std::string EvalIn(const std::string& folder, const std::string& source) {
    const CardPtr card = Find(folder);
    return card ? Eval(card->environment(), source) : "no card";
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void PressF5() {
    InputSnapshot input;
    input.keys[kit::kKeyF1 + 4] = 1;
    manager_->ProcessInput(&input);
  }

  ScratchDir dir_;
  ManagerAccessorPtr accessor_ = std::make_shared<ManagerAccessor>();
  std::shared_ptr<CardManager> manager_;
  std::shared_ptr<PlayerManager> players_ = std::make_shared<PlayerManager>(accessor_);
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(CardReloadTest, AnEditedCardKeepsItsStorageAndRunsTheNewCode) {
  const std::string v1 =
      "var version = 1;\n"
      "Card.storage.starts = (Card.storage.starts || 0) + 1;\n"
      "Card.storage.list = Card.storage.list || [];\n"
      "Card.onClose = function () { Card.storage.closed_by = version; };\n"
      "FunctionKey.F5 = function () { Card.storage.list.push('v' + version); };\n"
      "Card.board.addChild(new UI.Label({text: 'one'}));\n"
      "Player.getFromId(4).setBalloonContent(new UI.Label({text: 'v' + version}));\n";
  Write("counter", CardSource("counter", v1));
  Write("other", CardSource("other", "var ticks = 0; Network._onReceiveJSON = function () { ++ticks; };"));
  manager_->Load();
  const CardPtr other = Find("other");
  PressF5();
  ASSERT_EQ(EvalIn("counter", "JSON.stringify(Card.storage.list)"), "[\"v1\"]");
  manager_->Update();
  const PlayerPtr frank = players_->GetPlayer(4);
  ASSERT_TRUE(frank->balloon_content());
  const int generation = manager_->generation();

  std::string v2 = v1;
  v2.replace(v2.find("version = 1"), 11, "version = 2");
  Write("counter", CardSource("counter", v2));
  EXPECT_TRUE(manager_->Reload("counter"));
  // The old card's balloon went with it (nothing would take it down); the
  // new card's shows at its first frame.
  EXPECT_FALSE(frank->balloon_content());
  manager_->Update();
  EXPECT_TRUE(frank->balloon_content());

  // In place, with what the old card stored and closed with.
  ASSERT_EQ(manager_->cards().size(), 2u);
  EXPECT_EQ(manager_->cards()[0]->directory(), "cards/counter");
  EXPECT_GT(manager_->generation(), generation);
  EXPECT_EQ(EvalIn("counter", "version"), "2");
  EXPECT_EQ(EvalIn("counter", "[Card.storage.starts, Card.storage.closed_by].join()"), "2,1");
  PressF5();
  EXPECT_EQ(EvalIn("counter", "JSON.stringify(Card.storage.list)"), "[\"v1\",\"v2\"]");
  // The other card was not touched.
  EXPECT_EQ(Find("other"), other);
  manager_->OnReceiveJSON("{}", "{}");
  EXPECT_EQ(EvalIn("other", "ticks"), "1");
  EXPECT_EQ(Lines(), std::vector<std::string>{"Card \"counter\" reloaded"});
}

TEST_F(CardReloadTest, NewFoldersAndChangedCardsArePickedUp) {
  Write("a", CardSource("a", "var version = 1;"));
  Write("b", CardSource("b", "var version = 1;"));
  manager_->Load();
  const CardPtr b = Find("b");
  manager_->ReloadChanged();
  EXPECT_EQ(Lines().back(), "No card changed in cards");

  Write("a", CardSource("a", "var version = 2;"));
  Write("new_folder", CardSource("fresh", "var version = 1;"));
  Write("named", CardSource("by_name", "var version = 1;"));
  Write("later", CardSource("later", "var version = 1;"));
  // By folder or by the name in its metadata, before anything else sees it.
  EXPECT_TRUE(manager_->Reload("by_name"));
  EXPECT_EQ(EvalIn("named", "version"), "1");
  EXPECT_FALSE(manager_->Reload("nobody"));
  EXPECT_EQ(Lines().back(), "Card \"nobody\" not reloaded: no card of that name or folder in cards");

  // F12's way: what changed and what is new, asked for from a script thread.
  std::thread([this] { manager_->RequestReloadChanged(); }).join();
  EXPECT_EQ(manager_->cards().size(), 3u);
  manager_->Update();
  EXPECT_EQ(manager_->cards().size(), 5u);
  EXPECT_EQ(EvalIn("a", "version"), "2");
  EXPECT_EQ(Find("b"), b);
  EXPECT_EQ(EvalIn("new_folder", "version"), "1");
  EXPECT_EQ(Find("later")->name(), "later");
}

TEST_F(CardReloadTest, ACardReloadsItselfFromItsOwnHandlerAfterTheCall) {
  Write("self", CardSource("self", "var version = 1, after = false;\n"
                             "Network._onReceiveJSON = function () {\n"
                             "  Card.reload('self'); after = true; Card.storage.after = after; };\n"));
  manager_->Load();
  manager_->OnReceiveJSON("{}", "{}");
  // Still the same engine: the call ran to its end.
  EXPECT_EQ(EvalIn("self", "[version, after].join()"), "1,true");
  Write("self", CardSource("self", "var version = 2;"));
  manager_->Update();
  EXPECT_EQ(EvalIn("self", "[version, Card.storage.after].join()"), "2,true");
  // One reload, not one per frame.
  manager_->Update();
  EXPECT_EQ(Lines(), std::vector<std::string>{"Card \"self\" reloaded"});
}

TEST_F(CardReloadTest, BrokenNewCodeIsReportedAndTheOthersGoOn) {
  ScriptEnvironment::SetTimeLimit(std::chrono::milliseconds(100));
  Write("broken", CardSource("broken", "Card.storage.kept = 'yes';\n"
                                 "Network._onReceiveJSON = function () { for (;;) {} };"));
  Write("fine", CardSource("fine", "var got = 0; Network._onReceiveJSON = function () { ++got; };"));
  manager_->Load();
  // Stopped at the time limit: a reload gives it a fresh start.
  manager_->OnReceiveJSON("{}", "{}");
  manager_->OnReceiveJSON("{}", "{}");
  ScriptEnvironment::SetTimeLimit(std::chrono::milliseconds(ScriptEnvironment::kTimeLimitMilliseconds));
  ASSERT_TRUE(Find("broken")->environment().stopped());

  Write("broken", CardSource("broken", "var x = 1;\nfunction (\n"));
  EXPECT_TRUE(manager_->Reload("broken"));
  EXPECT_EQ(Lines().back(),
            "Error in card \"broken\" at cards/broken/main.js:5: SyntaxError: Function statements "
            "require a function name");
  EXPECT_FALSE(Find("broken")->environment().stopped());
  EXPECT_EQ(EvalIn("broken", "Card.storage.kept"), "yes");
  manager_->OnReceiveJSON("{}", "{}");
  EXPECT_EQ(EvalIn("fine", "got"), "3");

  // Metadata that cannot be read: the card runs on as it was.
  const ::Card* before = Find("broken").get();
  Write("broken", "var no_metadata = true;");
  EXPECT_FALSE(manager_->Reload("broken"));
  EXPECT_EQ(Find("broken").get(), before);
  EXPECT_EQ(Lines().back(),
            "Card \"broken\" not reloaded: cannot read the metadata of cards/broken/main.js");

  Write("broken", CardSource("broken", "var fixed = Card.storage.kept;"));
  EXPECT_TRUE(manager_->Reload("broken"));
  EXPECT_EQ(EvalIn("broken", "fixed"), "yes");
}

}  // namespace
