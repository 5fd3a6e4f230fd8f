#include "client/base/language.h"

#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "network/text.h"

extern "C" int _nl_msg_cat_cntr;

namespace {

constexpr char kDomain[] = "quillane";

std::string& System() {
  static std::string language;
  return language;
}

std::string& Current() {
  static std::string language = "en";
  return language;
}

// "ja_JP.UTF-8" -> "ja"; "C" and "POSIX" are English.
std::string LanguageOf(const std::string& locale) {
  const std::string code = locale.substr(0, locale.find_first_of("_.@"));
  return code == "C" || code == "POSIX" ? "en" : code;
}

bool Known(const std::string& language) {
  for (const std::string& known : Languages()) {
    if (known == language) return true;
  }
  return false;
}

}  // namespace

const std::vector<std::string>& Languages() {
  static const std::vector<std::string> languages = {"en", "ja"};
  return languages;
}

std::string ChooseLanguage(const std::string& setting,
                           const std::function<const char*(const char*)>& getenv) {
  if (Known(setting)) return setting;
  const auto value = [&](const char* name) {
    const char* text = getenv(name);
    return std::string(text ? text : "");
  };
  // LANGUAGE is a list of preferences, "ja:en".
  const std::string list = value("LANGUAGE");
  for (std::size_t at = 0; at <= list.size();) {
    std::size_t end = list.find(':', at);
    if (end == std::string::npos) end = list.size();
    const std::string language = LanguageOf(list.substr(at, end - at));
    if (Known(language)) return language;
    at = end + 1;
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string locale = value(name);
    if (locale.empty()) continue;
    const std::string language = LanguageOf(locale);
    return Known(language) ? language : "en";
  }
  return "en";
}

std::string ChooseLanguage(const std::string& setting) {
  return ChooseLanguage(setting, [](const char* name) { return std::getenv(name); });
}

void UseLanguage(const std::string& language, const std::string& folder) {
  if (System().empty()) System() = ChooseLanguage("");
  Current() = Known(language) ? language : "en";
  ::setenv("LANGUAGE", Current().c_str(), 1);
  // gettext ignores LANGUAGE in the "C" locale; C.UTF-8 is always there and
  // keeps the rest of the program as it was. Only the messages category is
  // touched: numbers keep their "." for the JSON writers.
  const char* locale = std::setlocale(LC_MESSAGES, "");
  if (!locale || std::strcmp(locale, "C") == 0 || std::strcmp(locale, "POSIX") == 0) {
    std::setlocale(LC_MESSAGES, "C.UTF-8");
  }
  ::bindtextdomain(kDomain, folder.c_str());
  ::bind_textdomain_codeset(kDomain, "UTF-8");
  // gettext keeps what it has looked up until told that the language
  // changed (the way its manual gives for a new LANGUAGE).
  ++_nl_msg_cat_cntr;
  // The system's error texts stay English: they go into log lines, which
  // are English and in the C locale's character set.
  ::bindtextdomain("libc", folder.c_str());
}

const std::string& CurrentLanguage() { return Current(); }

std::string SystemLanguage() { return System().empty() ? ChooseLanguage("") : System(); }

std::string TrUtf8(const char* text) { return ::dgettext(kDomain, text); }

std::wstring Tr(const char* text) { return Utf8ToWide(TrUtf8(text)); }

std::wstring Tr(const char* text, const std::wstring& value) {
  std::wstring out = Tr(text);
  const std::size_t at = out.find(L"%s");
  if (at != std::wstring::npos) out.replace(at, 2, value);
  return out;
}

std::string TrFrom(const std::string& folder, const std::string& text) {
  if (text.empty()) return text;  // "" would give the catalogue's header
  // Every card's file has the one domain name "card", bound to the folder
  // of the card asking; cards ask from their own threads.
  static std::mutex mutex;
  const std::lock_guard<std::mutex> lock(mutex);
  ::bindtextdomain("card", folder.c_str());
  ::bind_textdomain_codeset("card", "UTF-8");
  return ::dgettext("card", text.c_str());
}
