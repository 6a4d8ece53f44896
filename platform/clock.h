// Host clocks.
#pragma once

#include <cstdint>

namespace platform {

// Monotonic time in nanoseconds since an arbitrary start.
int64_t monotonic_ns();

// A cheaper reading of a monotonic clock that moves only in steps: each
// reading lags true time by less than coarse_monotonic_step_ns(). Its start
// is its own; only differences of two readings mean anything.
int64_t coarse_monotonic_ns();
int64_t coarse_monotonic_step_ns();

}  // namespace platform
