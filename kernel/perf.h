// The kernel's part of the performance counters: the real time the pacing
// spends asleep, which the performance reports show as the pacing stall.
#pragma once

#include <cstdint>

namespace kelvane::perf {

struct PacingStall {
    int64_t total_ns = 0;
    uint64_t count = 0;
    // Summed since the last take_pacing_second().
    int64_t second_ns = 0;
    int64_t max_ns = 0;
};

// One pacing sleep of the given length.
void add_pacing_time(int64_t nanoseconds);
const PacingStall& pacing_stall();
// The per-second sum so far, which starts again from 0.
int64_t take_pacing_second();

}  // namespace kelvane::perf
