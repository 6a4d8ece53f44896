#include "platform/clock.h"

#include <time.h>

#include <chrono>
#include <ctime>

namespace platform {

int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t system_time_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<LocalTime> local_time(int64_t unix_seconds) {
    const std::time_t seconds = static_cast<std::time_t>(unix_seconds);
    std::tm broken{};
    // The reentrant form: the shared buffer of localtime may be in use by
    // another host thread.
    if (localtime_r(&seconds, &broken) == nullptr) {
        return std::nullopt;
    }
    return LocalTime{broken.tm_year + 1900, broken.tm_mon + 1, broken.tm_mday,
                     broken.tm_hour,        broken.tm_min,     broken.tm_sec};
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
