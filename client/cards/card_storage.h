// A card's storage file: one JSON object on one line in storage/, named after
// the card. Written so that it always reads back: keys and strings escaped
// (every control character), numbers with the digits that give back the
// same double, through a temporary file renamed over the old one.
#pragma once

#include <string>

#include <v8.h>

namespace card_storage {

// "storage/<name>.json" with the name made safe: no path separators, no
// "..", no control characters, so a card cannot write outside storage/.
std::string FileName(const std::string& card_name, const std::string& directory = "storage");

// The text of the file for the own properties of `object`, as JSON:
// strings, numbers, booleans, null, and arrays and objects of them, nested.
// Empty, with `problem` saying why, when something cannot be kept: a
// function, a symbol, a cycle, nesting deeper than 100, or a text over
// `limit` bytes, which stops the writing as soon as it is reached. Nothing
// is then left out silently. Getters and proxies of the object run: call it
// under a time limit.
std::string Serialize(v8::Local<v8::Context> context, v8::Local<v8::Object> object, int limit,
                      std::string* problem = nullptr);

// A string literal with JSON escapes, quotes included.
std::string Quote(const std::string& utf8);

// Files written before keys and control characters were escaped may hold
// raw control characters inside strings; this escapes them so JSON.parse
// takes the text. Text without them comes back unchanged.
std::string EscapeRawControls(const std::string& text);

// Creates the folder when it is missing, writes a temporary file beside the
// target and renames it over. False (with a log line) when that fails.
bool WriteFileAtomically(const std::string& path, const std::string& text);

}  // namespace card_storage
