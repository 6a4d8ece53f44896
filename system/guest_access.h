// How the system services touch guest memory on the game's behalf. The game
// hands these services addresses of its own records and strings; an address
// outside guest memory is the game's mistake, answered with an error or a
// skipped write and never an exception that would end the run.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/guest_memory.h"

namespace kelvane {

// The kernel's answer to an address it cannot use.
inline constexpr uint32_t kErrorIllegalAddress = 0x800200D3;

// Whether an output of `size` bytes may be written at the address: not 0,
// and the whole range in guest memory. A non-zero address outside guest
// memory is reported once per function, under the log tag.
bool output_fits(const ambrel::GuestMemory& memory, uint32_t address, uint64_t size,
                 std::string_view tag, std::string_view function);
// Writes the bytes when the address is not 0 and the whole range lies in
// guest memory, and answers whether it wrote. A non-zero address outside
// guest memory is reported once per function, under the log tag.
bool store_out(ambrel::GuestMemory& memory, uint32_t address, std::span<const uint8_t> bytes,
               std::string_view tag, std::string_view function);
bool store_out32(ambrel::GuestMemory& memory, uint32_t address, uint32_t value,
                 std::string_view tag, std::string_view function);
// Low word first.
bool store_out64(ambrel::GuestMemory& memory, uint32_t address, uint64_t value,
                 std::string_view tag, std::string_view function);

// The word at the address; 0 when it is not all in guest memory.
uint32_t guest_word(const ambrel::GuestMemory& memory, uint32_t address);

// The text with every control character written out (\n, \r, \t, \xHH), so
// that text from the game cannot start a line of its own in the log.
std::string escape_control(std::string_view text);

}  // namespace kelvane
