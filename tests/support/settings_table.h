// Checks of a program's settings table (network/settings.h) against what is
// written elsewhere: the shipped config.json, the docs' settings table, and
// the reading of each key into its own field.
#pragma once

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "network/settings.h"
#include "tests/support/test_support.h"

namespace qln::test {

template <class Config>
std::vector<std::string> SettingKeys(const network::SettingsTable<Config>& table) {
  std::vector<std::string> keys;
  for (const auto& row : table) keys.push_back(row.key);
  return keys;
}

// Whether `text`, read as the row's config.json value, is the row's field in `config`.
template <class Config>
bool ReadsAs(const network::Setting<Config>& row, const std::string& text, Config config) {
  return std::visit(
      [&](auto field) {
        using T = std::remove_reference_t<decltype(field(config))>;
        const auto value = network::SettingValue<T>(text);
        return value && *value == field(config);
      },
      row.field);
}

// Whether the row's field is the same in both.
template <class Config>
bool SameField(const network::Setting<Config>& row, Config a, Config b) {
  return std::visit([&](auto field) { return field(a) == field(b); }, row.field);
}

// The shipped file holds the table's keys in its order, each at its default.
template <class Config>
void ExpectShippedFileIsTheTable(const network::SettingsTable<Config>& table, const Config& defaults,
                                 const std::filesystem::path& shipped) {
  EXPECT_EQ(JsonFileKeys(shipped), SettingKeys(table));
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(shipped.string(), tree);
  for (const auto& row : table) {
    EXPECT_TRUE(ReadsAs(row, tree.get<std::string>(row.key, "(missing)"), defaults))
        << row.key << " in " << shipped << " is not its default";
  }
}

// The docs' table under `heading` lists the table's keys in its order, and
// its second column reads as each default (a string in double quotes).
template <class Config>
void ExpectDocsTableIsTheTable(const network::SettingsTable<Config>& table, const Config& defaults,
                               const std::string& doc, const std::string& heading) {
  const auto rows = DocTableRows(doc, heading);
  std::vector<std::string> keys;
  for (const auto& [key, cell] : rows) keys.push_back(key);
  EXPECT_EQ(keys, SettingKeys(table)) << doc << ", " << heading;
  for (const auto& row : table) {
    for (const auto& [key, cell] : rows) {
      if (key != row.key) continue;
      std::string text = cell;
      if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
      }
      EXPECT_TRUE(ReadsAs(row, text, defaults))
          << doc << " gives " << key << " the default " << cell << ", the code another";
    }
  }
}

// A value of the row's type other than its default, as config.json text.
template <class Config>
std::string OtherValue(const network::Setting<Config>& row, Config defaults) {
  return std::visit(
      [&](auto field) -> std::string {
        using T = std::remove_reference_t<decltype(field(defaults))>;
        const T value = field(defaults);
        std::ostringstream text;
        if constexpr (std::is_same_v<T, std::string>) {
          text << '"' << value << "x\"";
        } else if constexpr (std::is_same_v<T, bool>) {
          text << (value ? "false" : "true");
        } else if constexpr (std::is_integral_v<T>) {
          text << +(value == std::numeric_limits<T>::max() ? value - 1 : value + 1);
        } else {
          text << value + 1;
        }
        return text.str();
      },
      row.field);
}

// A config.json with one key at another value than its default changes that
// field and no other, for every row: no key reads into a neighbour's field.
template <class Config, class Load>
void ExpectEachKeySetsItsOwnField(const network::SettingsTable<Config>& table,
                                   const Config& defaults, const std::filesystem::path& dir,
                                   Load load) {
  const auto path = dir / "config.json";
  for (const auto& row : table) {
    const std::string value = OtherValue(row, defaults);
    std::ofstream(path) << "{\"" << row.key << "\": " << value << "}";
    const Config loaded = load(path.string());
    for (const auto& other : table) {
      const bool same = SameField(other, loaded, defaults);
      if (&other == &row) {
        EXPECT_FALSE(same) << row.key << " = " << value << " was not read";
      } else {
        EXPECT_TRUE(same) << row.key << " = " << value << " also set " << other.key;
      }
    }
  }
}

}  // namespace qln::test
