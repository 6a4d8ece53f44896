// The AMBREL_ switches of the core's diagnostics and tuning, read from the
// process environment.
#pragma once

#include <cstdint>
#include <optional>

namespace ambrel {

// True when the variable is set, to any value.
bool switch_set(const char* name);

// An unsigned number in C notation (decimal, 0x hexadecimal, leading-0 octal)
// that makes up the whole text; no sign and no leading blanks, which strtoull
// alone would accept. Nothing for a null text or a value past 64 bits.
std::optional<uint64_t> parse_c_unsigned(const char* text);

// The variable's number, or the fallback when it is unset or not a number.
uint64_t number_switch(const char* name, uint64_t fallback);

}  // namespace ambrel
