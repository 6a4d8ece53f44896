/*
 * Reads settings from environment variables on each call, with nothing cached, and turns their
 * text into numbers under strict rules.
 */
#include "core/env_switch.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace ambrel {

bool switch_set(const char* name) { return std::getenv(name) != nullptr; }

std::optional<uint64_t> parse_c_unsigned(const char* text) {
    if (text == nullptr || !std::isdigit(static_cast<unsigned char>(text[0]))) {
        return std::nullopt;
    }
    // strtoull sets errno on overflow but does not clear it, so a stale ERANGE would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 0);
    if (errno == ERANGE || end == text || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

uint64_t number_switch(const char* name, uint64_t fallback) {
    return parse_c_unsigned(std::getenv(name)).value_or(fallback);
}

}  // namespace ambrel
