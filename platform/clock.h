// Host clocks.
#pragma once

#include <cstdint>

namespace platform {

// Monotonic time in nanoseconds since an arbitrary start.
int64_t monotonic_ns();

}  // namespace platform
