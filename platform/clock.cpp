#include "platform/clock.h"

#include <time.h>

#include <chrono>

namespace platform {

int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The clock of the last timer tick: read from memory the kernel shares with
// the process, without touching the time-stamp counter.
int64_t coarse_monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int64_t coarse_monotonic_step_ns() {
    static const int64_t step = [] {
        timespec resolution{};
        if (clock_getres(CLOCK_MONOTONIC_COARSE, &resolution) != 0) {
            return int64_t{1'000'000'000};
        }
        return static_cast<int64_t>(resolution.tv_sec) * 1'000'000'000 + resolution.tv_nsec;
    }();
    return step;
}

}  // namespace platform
