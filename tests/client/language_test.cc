// The language of the interface: which one is chosen, and that the built
// catalogues answer in it.
#include "client/base/language.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "client/scene/menu.h"

namespace {

TEST(LanguageTest, TheSettingWinsThenTheSystemsLocaleInItsOrder) {
  struct Row {
    const char* setting;
    std::map<std::string, std::string> env;
    const char* expected;
  } rows[] = {
      {"ja", {}, "ja"},
      {"en", {{"LANG", "ja_JP.UTF-8"}}, "en"},
      {"auto", {}, "en"},
      {"auto", {{"LANG", "ja_JP.UTF-8"}}, "ja"},
      {"", {{"LANG", "ja_JP.UTF-8"}}, "ja"},
      {"fr", {{"LANG", "ja_JP.UTF-8"}}, "ja"},  // no catalogue: as "auto"
      {"auto", {{"LANG", "C"}}, "en"},
      {"auto", {{"LANG", "POSIX"}}, "en"},
      {"auto", {{"LANG", "de_DE.UTF-8"}}, "en"},
      {"auto", {{"LC_MESSAGES", "ja_JP"}, {"LANG", "en_GB.UTF-8"}}, "ja"},
      {"auto", {{"LC_ALL", "en_US.UTF-8"}, {"LC_MESSAGES", "ja_JP"}}, "en"},
      {"auto", {{"LC_ALL", "ja_JP@euro"}}, "ja"},
      {"auto", {{"LANGUAGE", "ja:en"}, {"LANG", "en_US.UTF-8"}}, "ja"},
      // The first entry with a catalogue.
      {"auto", {{"LANGUAGE", "fr:de:ja"}, {"LANG", "en_US.UTF-8"}}, "ja"},
      {"auto", {{"LANGUAGE", "fr"}, {"LANG", "ja_JP.UTF-8"}}, "ja"},
      {"auto", {{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LANG", "ja_JP.UTF-8"}}, "ja"},
  };
  for (const Row& row : rows) {
    const auto getenv = [&](const char* name) -> const char* {
      const auto found = row.env.find(name);
      return found == row.env.end() ? nullptr : found->second.c_str();
    };
    std::string env;
    for (const auto& [name, value] : row.env) env += name + "=" + value + " ";
    EXPECT_EQ(ChooseLanguage(row.setting, getenv), row.expected) << row.setting << " " << env;
  }
}

// The built catalogue, with no locale of the language installed (the test
// machine has C and C.UTF-8 only).
TEST(LanguageTest, TheCatalogueOfTheRunFolderAnswersInTheChosenLanguage) {
  const std::string locale = std::string(std::getenv("QLN_RUN_DIR")) + "/resources/locale";
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  struct Row {
    const char* language;
    std::wstring connect, saved, leave;
  } rows[] = {
      {"ja", L"\u63A5\u7D9A", L"\u30B9\u30AF\u30EA\u30FC\u30F3\u30B7\u30E7\u30C3\u30C8\u3092"
                              L"\u4FDD\u5B58\u3057\u307E\u3057\u305F: a.png",
       L"\u3053\u306E\u30B5\u30FC\u30D0\u30FC\u3092\u96E2\u308C\u308B"},
      {"en", L"Connect", L"Screenshot saved: a.png", L"Leave this server"},
      // Back again: nothing of the English answers is kept.
      {"ja", L"\u63A5\u7D9A", L"\u30B9\u30AF\u30EA\u30FC\u30F3\u30B7\u30E7\u30C3\u30C8\u3092"
                              L"\u4FDD\u5B58\u3057\u307E\u3057\u305F: a.png",
       L"\u3053\u306E\u30B5\u30FC\u30D0\u30FC\u3092\u96E2\u308C\u308B"},
  };
  // Under a system locale that is there and one that is not.
  for (const char* system : {"C", "ja_JP.UTF-8"}) {
    ::setenv("LANG", system, 1);
    for (const Row& row : rows) {
      UseLanguage(row.language, locale);
      EXPECT_EQ(CurrentLanguage(), row.language);
      EXPECT_EQ(Tr("Connect"), row.connect) << row.language << " " << system;
      EXPECT_EQ(Tr("Screenshot saved: %s", L"a.png"), row.saved) << row.language << " " << system;
      // The menu draws from the same catalogue.
      EXPECT_EQ(Menu(nullptr, nullptr).Entries().back(), row.leave)
          << row.language << " " << system;
    }
  }
  // The system's language stays what it was before LANGUAGE was set.
  EXPECT_EQ(SystemLanguage(), "en");
}

}  // namespace
