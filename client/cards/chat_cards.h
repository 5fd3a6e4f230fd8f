// The cards as the chat box sees them: a tab for every card that takes
// typed text, and the console card "iqln" in which the script tab's text
// runs. The console card joins the card list, so it is sorted, driven and
// given events like any card.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/cards/card.h"
#include "client/ui/input_box.h"

class CardManager;

class ChatCards : public InputBox::Cards {
 public:
  explicit ChatCards(const std::shared_ptr<CardManager>& card_manager);

  std::vector<InputBox::TabCard> TabCards() override;
  // "=> " and the result as a string, empty for undefined, or the error.
  std::wstring RunConsole(const std::string& text) override;
  // Errors and stops of every card, and what reloading did.
  std::vector<std::wstring> TakeConsoleLines() override;
  void ReloadCards() override;
  bool TabsChanged() override;

  const CardPtr& console() const { return console_; }
  // The console card has no folder; a loaded card of that name is another.
  static constexpr char kConsoleName[] = "iqln";

 private:
  // Filled on the cards' threads, read on the main thread; shared, as the
  // cards may outlive the chat box.
  struct Notice {
    std::mutex mutex;
    std::vector<std::string> lines;  // the latest InputBox::kConsoleLines
  };
  std::weak_ptr<CardManager> card_manager_;
  CardPtr console_;
  std::shared_ptr<Notice> notice_ = std::make_shared<Notice>();
  // The card list's generation the tabs were built from.
  int tabs_generation_ = -1;
};
