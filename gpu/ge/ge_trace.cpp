#include "gpu/ge/ge_trace.h"

#include <cstdio>
#include <iostream>
#include <set>

#include "config/env.h"

namespace kelvane::gpu {

bool ge_switch(const char* name) {
    return env(name) != nullptr;
}

std::string hex_lower(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

std::string hex_upper8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

void ge_warn_once(const std::string& key, const std::string& text) {
    static std::set<std::string> seen;
    if (seen.insert(key).second) {
        std::cerr << text << std::endl;
    }
}

}  // namespace kelvane::gpu
