// Render-split timing: where the host time of the draw path goes, bucket by
// bucket, while VESK_TRACE_RENDER is set. Only the accumulation lives here;
// the per-window report is the performance counters' (perf.h).
#pragma once

#include <cstdint>

namespace kelvane::perf {

enum class Split : uint8_t {
    lists = 0,      // whole display-list runs
    decode = 1,     // decoding a draw's vertices
    draw = 2,       // a draw's host time
    texture = 3,    // texture lookups, decode waits and target copies
    record = 4,     // recording commands
    summary = 5,    // summarising a draw for interpolation
    interp = 6,     // finishing a frame for interpolation
    replay = 7,     // replaying recorded draws
    present = 8,    // submitting and presenting
    writeback = 9,  // writing a frame back into guest memory
};

inline constexpr uint32_t kSplitBuckets = 10;

// Whether VESK_TRACE_RENDER is set; read once.
bool split_enabled();
// Nanoseconds from the monotonic performance counter.
uint64_t split_ticks();
void add_split(Split split, uint64_t nanoseconds);
// The time added to a bucket since the process started.
uint64_t split_total(Split split);

// Adds the time from construction to destruction to one bucket when enabled.
struct SplitScope {
    Split split;
    bool enabled;
    uint64_t start;

    explicit SplitScope(Split s) : split(s), enabled(split_enabled()), start(enabled ? split_ticks() : 0) {}
    ~SplitScope() {
        if (enabled) {
            add_split(split, split_ticks() - start);
        }
    }
    SplitScope(const SplitScope&) = delete;
    SplitScope& operator=(const SplitScope&) = delete;
};

}  // namespace kelvane::perf
