/*
 * Tests switches by presence alone, formats numbers through small stack buffers, and lets a
 * warning through once per key, with "ge:" put before the key to keep it apart from other users.
 */
#include "gpu/ge/ge_trace.h"

#include <cstdio>

#include "config/env.h"
#include "platform/line_writer.h"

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
    if (platform::first_time("ge:" + key)) {
        platform::write_line(std::cerr, text);
    }
}

}  // namespace kelvane::gpu
