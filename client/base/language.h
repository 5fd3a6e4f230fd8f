// The language of what the user reads: English texts in the code, looked up
// in a gettext catalogue of the chosen language ("resources/locale/<lang>/
// LC_MESSAGES/quillane.mo"). Log lines, file names, keys and protocol
// texts are never translated.
#pragma once

#include <functional>
#include <string>
#include <vector>

// The languages with a catalogue, English (no catalogue) first.
const std::vector<std::string>& Languages();

// The language to use: `setting` when it names one of Languages(); otherwise
// ("" or "auto") the system's: the first known entry of LANGUAGE, else the
// language of LC_ALL, LC_MESSAGES or LANG, the first one set; else English.
std::string ChooseLanguage(const std::string& setting,
                           const std::function<const char*(const char*)>& getenv);
std::string ChooseLanguage(const std::string& setting);

// Makes gettext answer in `language` from the catalogues under `folder`.
// Sets LANGUAGE in the environment, so it is called before other threads
// start; works without the system locale of that language installed.
void UseLanguage(const std::string& language, const std::string& folder = "resources/locale");
// The language UseLanguage was given ("en" before).
const std::string& CurrentLanguage();
// The system's language as it was before UseLanguage set LANGUAGE.
std::string SystemLanguage();

// The translation of an English text, as UTF-8 and as a wide string.
std::string TrUtf8(const char* text);
std::wstring Tr(const char* text);
// The same with its "%s" replaced by `value` (after translating).
std::wstring Tr(const char* text, const std::wstring& value);
// Looks `text` up in a catalogue of a folder of its own, "<folder>/<lang>/
// LC_MESSAGES/card.mo" (a card's); the text itself when there is none.
std::string TrFrom(const std::string& folder, const std::string& text);
