// The virtual clock's records: VTimers, which count guest time while active
// and may call a guest handler when their schedule is reached.
#pragma once

#include <cstdint>
#include <string>

namespace kelvane {

struct VTimer {
    std::string name;
    bool active = false;
    // clock_us at the last start.
    uint64_t started_at = 0;
    // Timer time accumulated before that start.
    uint64_t base = 0;
    // Timer time at which the handler fires; all ones = none.
    uint64_t schedule = ~uint64_t{0};
    uint32_t handler = 0;
    uint32_t common = 0;
};

// The default vblank period of the PSP's display, in microseconds.
inline constexpr uint64_t kDefaultVblankPeriodUs = 16683;

// a + b, or all ones when the sum does not fit: a point in time too far off
// to be represented is never reached, rather than wrapping to one long past.
constexpr uint64_t saturating_add(uint64_t a, uint64_t b) {
    return b > ~uint64_t{0} - a ? ~uint64_t{0} : a + b;
}

}  // namespace kelvane
