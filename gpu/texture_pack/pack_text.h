// The small text rules of textures.ini, shared by the pack reader and the
// review: white space, ASCII case, booleans, numbers and comma lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::gpu {

// Space, tab, line feed, vertical tab, form feed and carriage return.
bool is_pack_space(char c);
std::string trim_view(std::string_view text);
// ASCII letters only; other bytes of UTF-8 names stay as they are.
std::string lowercase(std::string_view text);
// "1", "on", "yes" or "true" in any case; anything else is false.
bool parse_bool(std::string_view text);
// An unsigned number with optional leading white space and sign (and "0x"
// for base 16); false when empty or when characters are left over. Values
// beyond 32 bits saturate; `out` is written only on success.
bool parse_unsigned(std::string_view text, uint32_t& out, int base);
// Every comma splits; parts are trimmed; nothing after a final comma.
std::vector<std::string> split_commas(std::string_view text);

}  // namespace kelvane::gpu
