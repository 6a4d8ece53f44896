// The small text rules of textures.ini: white space, case, booleans, numbers and comma lists.
#include "gpu/texture_pack/pack_text.h"

#include <algorithm>

namespace kelvane::gpu {

bool is_pack_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Text made only of white space comes back empty: the first loop consumes all of it and the second
// has nothing left to test.
std::string trim_view(std::string_view text) {
    while (!text.empty() && is_pack_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_pack_space(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

std::string lowercase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        // The comparison is by byte value, so the result does not depend on the locale, and bytes
        // of 0x80 and above fail the test whether char is signed or not.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

// The text is not trimmed here, so " yes" reads as false unless the caller trims it first.
bool parse_bool(std::string_view text) {
    const std::string lower = lowercase(text);
    return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

bool parse_unsigned(std::string_view text, uint32_t& out, int base) {
    size_t i = 0;
    while (i < text.size() && is_pack_space(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // A bare "0x" passes this test, leaves no digits behind it and is rejected below, while a lone
    // "0" is too short for it and parses as zero.
    if (base == 16 && i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        i += 2;
    }
    uint64_t value = 0;
    size_t digits = 0;
    for (; i < text.size(); ++i, ++digits) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'z') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'Z') {
            digit = c - 'A' + 10;
        }
        if (digit < 0 || digit >= base) {
            break;
        }
        // Clamping at each digit keeps the product far inside 64 bits however long the text is. In
        // base 10, "4294967296" reaches 429496729, then 4294967296, which is cut to 4294967295.
        value = std::min<uint64_t>(value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit), UINT32_MAX);
    }
    // Trailing white space counts as left over too: " 12" parses and "12 " does not.
    if (digits == 0 || i != text.size()) {
        return false;
    }
    // A negative number wraps as the C library's reading of it does.
    out = negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(value)) : static_cast<uint32_t>(value);
    return true;
}

std::vector<std::string> split_commas(std::string_view text) {
    std::vector<std::string> parts;
    size_t start = 0;
    // After a final comma, start equals the size, so the loop runs once more and adds nothing:
    // "a,,b," gives "a", "" and "b". An empty text gives no parts.
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            if (start < text.size()) {
                parts.push_back(trim_view(text.substr(start)));
            }
            break;
        }
        parts.push_back(trim_view(text.substr(start, comma - start)));
        start = comma + 1;
    }
    return parts;
}

}  // namespace kelvane::gpu
