/*
 * Connects the chat box to the card list: it offers tabs that pass typed text to cards, runs
 * script text in a console card, and hands over the lines cards report. Those lines collect in a
 * mutex-guarded buffer until the box takes them. The manager is held weakly, so once it is gone
 * there are no tabs and reload requests do nothing, while the console card is owned here.
 */
#include "client/cards/chat_cards.h"

#include <algorithm>

#include "client/cards/card_manager.h"
#include "network/text.h"

ChatCards::ChatCards(const std::shared_ptr<CardManager>& card_manager)
    : card_manager_(card_manager) {
  // Back in the world after the title: the console card is there already.
  for (const CardPtr& card : card_manager->cards()) {
    if (card->name() == kConsoleName && card->directory().empty()) console_ = card;
  }
  if (!console_) {
    CardMetadata metadata;
    metadata.name = kConsoleName;
    metadata.autorun = false;
    console_ = std::make_shared<Card>(card_manager->manager_accessor(), "", metadata,
                                      std::vector<std::string>{}, card_manager->library_dir());
    card_manager->AddCard(console_);
  }
  card_manager->set_notice_listener([notice = notice_](const std::string& line) {
    std::lock_guard<std::mutex> lock(notice->mutex);
    // A timer failing at every tick keeps only the latest.
    if (notice->lines.size() == InputBox::kConsoleLines) notice->lines.erase(notice->lines.begin());
    notice->lines.push_back(line);
  });
}

void ChatCards::ReloadCards() {
  if (const auto card_manager = card_manager_.lock()) card_manager->RequestReloadChanged();
}

bool ChatCards::TabsChanged() {
  const auto card_manager = card_manager_.lock();
  // The stored value starts at -1 and the manager counts up from 0, so this holds until TabCards
  // first runs.
  return card_manager && card_manager->generation() != tabs_generation_;
}

std::vector<std::wstring> ChatCards::TakeConsoleLines() {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(notice_->mutex);
    // Swapping empties the buffer, so each line is returned once, and the slower conversion runs
    // without blocking a script thread that reports.
    lines.swap(notice_->lines);
  }
  std::vector<std::wstring> wide;
  for (const std::string& line : lines) wide.push_back(Utf8ToWide(line));
  return wide;
}

std::vector<InputBox::TabCard> ChatCards::TabCards() {
  std::vector<InputBox::TabCard> tabs;
  const auto card_manager = card_manager_.lock();
  if (!card_manager) return tabs;
  tabs_generation_ = card_manager->generation();
  std::vector<CardPtr> takers;
  for (const CardPtr& card : card_manager->cards()) {
    if (card->AcceptsInput()) takers.push_back(card);
  }
  // The box opens on its first tab: what is typed first is meant for people.
  std::stable_partition(takers.begin(), takers.end(),
                        [](const CardPtr& card) { return card->name() == "chat"; });
  for (const CardPtr& card : takers) {
    // A strong pointer in the tab would keep a replaced card alive.
    const std::weak_ptr<Card> weak = card;
    tabs.push_back({Utf8ToWide(card->Translate(card->name())), [weak](const std::string& text) {
                      if (const auto card = weak.lock()) card->OnEnter(text);
                    }});
  }
  return tabs;
}

std::wstring ChatCards::RunConsole(const std::string& text) {
  std::string prompt;
  console_->EvaluateInput(text, "qln", [&](v8::Local<v8::Value> value, const std::string& error) {
    if (!error.empty()) {
      prompt = error;
    } else if (!value->IsUndefined()) {
      v8::String::Utf8Value result(console_->environment().isolate(), value);
      // The text is null when conversion throws, as for a symbol; the line is then just the arrow.
      prompt = "=> " + std::string(*result ? *result : "", *result ? result.length() : 0);
    }
  });
  return Utf8ToWide(prompt);
}
