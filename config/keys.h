// The table that ties each member of the settings record to its key in
// settings.ini and, for some, to an environment variable. Private to the
// settings module; the store walks it to load and to save.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/settings.h"

namespace kelvane::settings {

struct Field {
    std::string key;
    std::string env;  // without the profile prefix; empty for none
    // False when the text is rejected; the record is then unchanged.
    std::function<bool(Settings&, std::string_view)> parse;
    std::function<std::string(const Settings&)> format;
    // Never rejects: each key has its own rule for values that fit nothing.
    std::function<void(Settings&, std::string_view)> from_env;
    // A key binding: without the input layer's codec it is neither read
    // nor written.
    bool binding = false;
};

// The fixed entries, one per key binding, then one per game option of the
// profile; built on first use.
std::span<const Field> fields();
const Field* find_field(std::string_view key);

// The value syntaxes the entries share, for the file's text.
std::optional<bool> parse_boolean(std::string_view text);
// Decimal with an optional sign; minus wraps modulo 2^32, too large gives
// 4294967295.
std::optional<uint32_t> parse_unsigned(std::string_view text);
// Decimal floating point, exponent allowed; the whole text must be used.
std::optional<float> parse_number(std::string_view text);
// The longest leading part that reads as a number, or nothing.
std::optional<float> parse_leading_number(std::string_view text);
// "%.2f"
std::string format_number(float value);
// The environment's switch rule: off for exactly "0", "no", "off", "false".
bool switch_on(std::string_view value);

}  // namespace kelvane::settings
