// The formatter of the game's debug text (sceKernelPrintf): a small subset
// of printf with the PSP's argument registers as its values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/guest_memory.h"

namespace kelvane {

// The longest format and the longest %s string read from guest memory.
inline constexpr uint64_t kPrintfFormatLimit = 1024;
inline constexpr uint64_t kPrintfStringLimit = 256;

// Formats with the values in order (a conversion past the last value takes
// 0). Flags, width, precision and length are accepted and ignored; %x, %X
// and %p print "0x" and eight upper-case digits, %d and %i signed decimal,
// %u unsigned, %c one byte, %s a guest string, %% a percent sign; any other
// conversion is copied as written, and a format that ends inside a
// conversion drops it.
std::string format_guest_printf(const ambrel::GuestMemory& memory, std::string_view format,
                                std::span<const uint32_t> values);

}  // namespace kelvane
