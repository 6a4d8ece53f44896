// Diagnostic lines of the GE emulation: the switches that turn traces on
// (each read once) and hexadecimal formatting for their texts.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane::gpu {

// Whether the VESK_ switch named is set; the caller keeps the answer.
bool ge_switch(const char* name);

// "%x" and "0x%08X" as text.
std::string hex_lower(uint32_t value);
std::string hex_upper8(uint32_t value);

// Writes the line to the error stream the first time its key is seen; for
// guest-data problems that could repeat every frame.
void ge_warn_once(const std::string& key, const std::string& text);

}  // namespace kelvane::gpu
