// A program's settings as one table: each row a top-level key of its
// config.json and the field of the program's settings object it sets. The
// defaults are the fields' initial values. Reading goes through the table,
// and the tests hold the shipped config.json and the docs' settings tables
// to it, so a key is added in one row and the struct.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "network/text.h"

namespace network {

template <class Config>
struct Setting {
  using Field = std::variant<bool& (*)(Config&), int& (*)(Config&), std::uint16_t& (*)(Config&),
                             std::uint64_t& (*)(Config&), float& (*)(Config&),
                             double& (*)(Config&), std::string& (*)(Config&)>;
  const char* key;
  Field field;
};

template <class Config>
using SettingsTable = std::vector<Setting<Config>>;

template <class>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
};

// A row's field: the member First of the settings object, or a member of
// that member (Field<&Config::detail_, &Detail::near>).
template <auto First, auto... Rest>
auto& Field(typename MemberOf<decltype(First)>::Class& config) {
  return ((config.*First).*....*Rest);
}

// A value's text as a setting of type T: the text itself for a string,
// "true"/"false"/"1"/"0" for a flag, the whole text as a number in range
// otherwise; nothing when it does not convert.
template <class T>
std::optional<T> SettingValue(std::string_view text) {
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string(text);
  } else if constexpr (std::is_same_v<T, bool>) {
    return ParseBool(text);
  } else {
    return ParseNumber<T>(text);
  }
}

// Sets the field of every row whose key is a top-level leaf of `tree` that
// converts to the field's type; objects, arrays and values that do not
// convert leave the field as it was, silently.
template <class Config>
void ReadSettings(const boost::property_tree::ptree& tree, const SettingsTable<Config>& table,
                  Config& config) {
  for (const Setting<Config>& row : table) {
    const auto child =
        tree.get_child_optional(boost::property_tree::ptree::path_type(row.key, '\0'));
    if (!child || !child->empty()) continue;
    std::visit(
        [&](auto field) {
          auto& target = field(config);
          using T = std::remove_reference_t<decltype(target)>;
          if (auto value = SettingValue<T>(child->data())) target = *value;
        },
        row.field);
  }
}

}  // namespace network
