/*
 * Keeps the recent ad hoc log lines in one locked store, prints a line when tracing is on or the
 * caller insists, and tames text that could flood or garble the log. The trace switch is read from
 * the environment once, ahead of its first use or change, and from then on the atomic flag
 * decides. The rate limiter shares none of this: its counts live in each object and the caller
 * supplies the time.
 */
#include "adhoc/log.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>

#include "adhoc/client.h"
#include "config/env.h"
#include "platform/clock.h"

namespace kelvane::adhoc {

namespace {

struct LogStore {
    std::mutex mutex;
    std::deque<std::string> lines;
};

LogStore& adhoc_log_store() {
    static LogStore* store = new LogStore;  // never destroyed: workers may log at exit
    return *store;
}

std::atomic<bool> tracing_flag{false};
std::once_flag tracing_read;

void read_tracing_switch() {
    std::call_once(tracing_read, [] {
        const char* value = env("TRACE_ADHOC");
        tracing_flag.store(tracing_requested(value));
    });
}

// Called with the store's lock held. The local time of a second is looked
// up once: a flood of lines would otherwise pay for it line by line.
std::string time_of_day() {
    static int64_t cached_second = -1;
    static char cached[16] = "00:00:00";
    const int64_t now_us = platform::system_time_us();
    const int64_t seconds = now_us / 1000000;
    // The whole seconds drop out of the remainder: 5250999 microseconds are 5250 milliseconds,
    // which leaves 250.
    const int milliseconds = static_cast<int>((now_us / 1000) % 1000);
    if (seconds != cached_second) {
        cached_second = seconds;
        const auto local = platform::local_time(seconds);
        // The remainders keep the fields short enough for the buffer. When no local time can be
        // had the text is 00:00:00, and it stands until the second changes.
        std::snprintf(cached, sizeof cached, "%02d:%02d:%02d", local ? local->hour % 100 : 0,
                      local ? local->minute % 100 : 0, local ? local->second % 100 : 0);
    }
    char text[24];
    std::snprintf(text, sizeof text, "%s.%03d", cached, milliseconds);
    return text;
}

}  // namespace

bool tracing_requested(const char* value) {
    return value != nullptr && value[0] != '\0' && std::string_view(value) != "0";
}

bool Client::tracing() {
    read_tracing_switch();
    return tracing_flag.load();
}

void Client::set_tracing(bool on) {
    // The environment is read before the flag is stored; otherwise a later first read would
    // overwrite the choice made here.
    read_tracing_switch();
    tracing_flag.store(on);
    log(on ? "[adhoc] tracing on" : "[adhoc] tracing off", true);
}

void Client::log(const std::string& text, bool always) {
    read_tracing_switch();
    LogStore& store = adhoc_log_store();
    // Held over both printing and keeping, so that stderr and the store have the lines in the same
    // order, and time_of_day has its static cache to itself.
    std::lock_guard<std::mutex> lock(store.mutex);
    if (always || tracing_flag.load()) {
        const std::string line = text + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    store.lines.push_back(time_of_day() + " " + text);
    while (store.lines.size() > kLogCapacity) {
        store.lines.pop_front();
    }
}

std::vector<std::string> log_lines() {
    LogStore& store = adhoc_log_store();
    std::lock_guard<std::mutex> lock(store.mutex);
    return {store.lines.begin(), store.lines.end()};
}

void NoticeLimiter::roll(int64_t now) {
    if (second_.roll(now)) {
        said_ = 0;
    }
}

bool NoticeLimiter::admit(int64_t now) {
    if (held_ == 0) {
        roll(now);
    }
    if (said_ < per_second_ && held_ == 0) {
        ++said_;
        return true;
    }
    ++held_;
    return false;
}

uint64_t NoticeLimiter::take_held(int64_t now) {
    if (held_ == 0 || !second_.over(now)) {
        return 0;
    }
    const uint64_t held = held_;
    held_ = 0;
    // Starts the new second along with the report, so that admit passes lines again at once.
    roll(now);
    return held;
}

std::string printable(std::string_view remote_text) {
    std::string out;
    out.reserve(remote_text.size());
    for (const char c : remote_text) {
        // Made unsigned before comparing, because a plain char may be negative: bytes from 0x80 up
        // would then count as below 0x20 and UTF-8 text would be escaped. A line feed becomes
        // \x0a.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '\\') {
            // Four characters and the terminating zero.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace kelvane::adhoc
