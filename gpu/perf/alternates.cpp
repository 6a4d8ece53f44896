/*
 * Turns a comma-separated list of names into a bit mask and tells, for one path, whether it is
 * switched off at the moment. The mask is taken from the environment once and kept; a separate
 * flag, set through set_alternates_off, decides whether it applies. alternate_off is true just
 * when both agree.
 */
#include "gpu/perf/alternates.h"

#include <string>

#include "config/env.h"

namespace kelvane::perf {

namespace {

// In NewPath's order, since a name's position is its bit.
constexpr const char* kPathNames[kNewPaths] = {"direct", "lookup",    "reuse",     "merge",
                                               "store",  "decode",    "alpha",     "uploads",
                                               "clearload", "gpudecode", "texturedecode"};

// Written only by the emulation thread's counters, between frames.
bool paths_off = false;

}  // namespace

const char* new_path_name(NewPath path) {
    const auto index = static_cast<uint32_t>(path);
    return index < kNewPaths ? kPathNames[index] : "?";
}

uint32_t alternate_mask(const char* value) {
    if (value == nullptr) {
        return 0;
    }
    // Commas around both list and name keep decode from matching inside gpudecode; "lookup,merge"
    // sets bits 1 and 3, giving 10.
    const std::string listed = "," + std::string(value) + ",";
    uint32_t mask = 0;
    for (uint32_t bit = 0; bit < kNewPaths; ++bit) {
        if (listed.find("," + std::string(kPathNames[bit]) + ",") != std::string::npos) {
            mask |= 1u << bit;
        }
    }
    return mask;
}

namespace {

uint32_t& paths_read() {
    static uint32_t mask = alternate_mask(env("PERF_ALTERNATE"));
    return mask;
}

}  // namespace

uint32_t alternate_paths() {
    return paths_read();
}

void reread_alternate_paths_for_tests() {
    paths_read() = alternate_mask(env("PERF_ALTERNATE"));
    paths_off = false;
}

bool alternate_off(NewPath path) {
    return paths_off && (alternate_paths() >> static_cast<uint32_t>(path) & 1) != 0;
}

void set_alternates_off(bool off) {
    paths_off = off;
}

}  // namespace kelvane::perf
