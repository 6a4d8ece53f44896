// The process-wide ad hoc log: the last lines of every ad hoc component,
// timestamped, kept whether printed or not (Client::log writes to it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::adhoc {

inline constexpr size_t kLogCapacity = 6000;

// How VESK_TRACE_ADHOC reads: on when set, not empty and not exactly "0".
bool tracing_requested(const char* value);

// The kept lines, oldest first.
std::vector<std::string> log_lines();

// The second a rate is counted in: it starts at the first moment counted
// and a new one starts at the first moment a second or more later. Time is
// the caller's steady nanoseconds.
struct SecondWindow {
    bool counting = false;
    int64_t start = 0;

    bool over(int64_t now) const { return !counting || now - start >= 1'000'000'000; }
    // True when a new second starts at `now`.
    bool roll(int64_t now) {
        if (!over(now)) {
            return false;
        }
        counting = true;
        start = now;
        return true;
    }
};

// Lines of a kind that outside input can make without end: the first few of
// each second are said, the rest counted and said as one count line once
// their second is over. Time is the caller's steady nanoseconds.
class NoticeLimiter {
public:
    static constexpr uint32_t kPerSecond = 5;
    NoticeLimiter() = default;
    explicit NoticeLimiter(uint32_t per_second) : per_second_(per_second) {}
    // Whether a line may be said now; counts it when not.
    bool admit(int64_t now);
    // How many lines were held back in a second that is over, once; 0 when
    // none were or the second is still on.
    uint64_t take_held(int64_t now);

private:
    void roll(int64_t now);
    uint32_t per_second_ = kPerSecond;
    SecondWindow second_;
    uint32_t said_ = 0;
    uint64_t held_ = 0;
};

// Text that came from a peer or the server, with its control bytes, DEL
// and backslashes written as \xNN, so that it cannot forge or garble the
// lines it is written into.
std::string printable(std::string_view remote_text);

}  // namespace kelvane::adhoc
