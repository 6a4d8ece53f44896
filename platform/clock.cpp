#include "platform/clock.h"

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

}  // namespace platform
