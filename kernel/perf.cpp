/*
 * Keeps one shared record of the pacing sleeps, in which each sleep adds to a lifetime total, a
 * count, a maximum and a sum that its reader resets.
 */
#include "kernel/perf.h"

#include <algorithm>

namespace kelvane::perf {

namespace {

PacingStall& stall() {
    static PacingStall instance;
    return instance;
}

}  // namespace

void add_pacing_time(int64_t nanoseconds) {
    PacingStall& s = stall();
    s.total_ns += nanoseconds;
    s.count += 1;
    s.second_ns += nanoseconds;
    s.max_ns = std::max(s.max_ns, nanoseconds);
}

const PacingStall& pacing_stall() { return stall(); }

int64_t take_pacing_second() {
    const int64_t sum = stall().second_ns;
    stall().second_ns = 0;
    return sum;
}

}  // namespace kelvane::perf
