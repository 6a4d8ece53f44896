// Host clocks.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// Monotonic time in nanoseconds since an arbitrary start.
int64_t monotonic_ns();

// The host's UTC wall clock in microseconds since 1970-01-01 00:00:00.
int64_t system_time_us();

// A moment of the host's local time zone, broken down.
struct LocalTime {
    int year = 0;
    int month = 0;  // 1 to 12
    int day = 0;    // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Seconds since the Unix epoch in the host's local time zone; nothing when
// the host cannot convert them.
std::optional<LocalTime> local_time(int64_t unix_seconds);

// A cheaper reading of a monotonic clock that moves only in steps: each
// reading lags true time by less than coarse_monotonic_step_ns(). Its start
// is its own; only differences of two readings mean anything.
int64_t coarse_monotonic_ns();
int64_t coarse_monotonic_step_ns();

}  // namespace platform
