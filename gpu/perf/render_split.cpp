/*
 * Keeps one running nanosecond total per bucket in a function-local array that starts at zero;
 * add_split adds to it and split_total reads it back, both turning the enum into an index and
 * passing over one beyond the array.
 */
#include "gpu/perf/render_split.h"

#include <array>

#include "config/env.h"
#include "platform/clock.h"

namespace kelvane::perf {

namespace {

std::array<uint64_t, kSplitBuckets>& totals() {
    static std::array<uint64_t, kSplitBuckets> buckets{};
    return buckets;
}

}  // namespace

bool split_enabled() {
    static const bool enabled = env("TRACE_RENDER") != nullptr;
    return enabled;
}

uint64_t split_ticks() {
    return static_cast<uint64_t>(platform::monotonic_ns());
}

void add_split(Split split, uint64_t nanoseconds) {
    const auto index = static_cast<uint32_t>(split);
    if (index < kSplitBuckets) {
        totals()[index] += nanoseconds;
    }
}

uint64_t split_total(Split split) {
    const auto index = static_cast<uint32_t>(split);
    return index < kSplitBuckets ? totals()[index] : 0;
}

}  // namespace kelvane::perf
