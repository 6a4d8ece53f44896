/*
 * Turns a guest format string and a list of register values into host text in one pass from left
 * to right. Plain characters are copied, and conversions draw their values through one running
 * index, so a conversion must take its value even when it cannot print it.
 */
#include "system/guest_printf.h"

#include <cstdio>

#include "kernel/registrar.h"
#include "system/guest_access.h"

namespace kelvane {

namespace {

constexpr std::string_view kIgnoredSpecifiers = "-+ #0123456789.lhz";

}  // namespace

std::string format_guest_printf(const ambrel::GuestMemory& memory, std::string_view format,
                                std::span<const uint32_t> values) {
    std::string out;
    size_t next_value = 0;
    auto take = [&]() -> uint32_t {
        const size_t index = next_value++;
        return index < values.size() ? values[index] : 0;
    };
    size_t i = 0;
    while (i < format.size()) {
        const char c = format[i];
        if (c != '%' || i + 1 == format.size()) {
            out.push_back(c);
            ++i;
            continue;
        }
        const size_t start = i;
        ++i;
        // For "%08lx" this skips '0', '8' and 'l' and leaves 'x' as the conversion.
        while (i < format.size() && kIgnoredSpecifiers.find(format[i]) != std::string_view::npos) {
            ++i;
        }
        if (i == format.size()) {
            break;
        }
        const char conversion = format[i++];
        // The longest text put here is "0x", eight digits and the terminator, 11 bytes.
        char number[16];
        switch (conversion) {
        case '%': out.push_back('%'); break;
        case 'x':
        case 'X':
        case 'p':
            std::snprintf(number, sizeof number, "0x%08X", take());
            out += number;
            break;
        case 'd':
        case 'i':
            out += std::to_string(static_cast<int32_t>(take()));
            break;
        case 'u': out += std::to_string(take()); break;
        case 'c': out.push_back(static_cast<char>(take() & 0xFF)); break;
        case 's': out += read_cstring(memory, take(), kPrintfStringLimit, PastMemory::cut); break;
        default:
            // An unsupported conversion such as %f still uses up one value, which keeps the later
            // conversions matched to theirs.
            take();
            out.append(format.substr(start, i - start));
            break;
        }
    }
    return out;
}

}  // namespace kelvane
