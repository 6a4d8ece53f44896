#include "platform/line_writer.h"

#include <mutex>
#include <set>

namespace platform {

void write_line(std::ostream& stream, std::string_view text) {
    // Each thread keeps its buffer, so a line costs no allocation once the
    // thread has printed a longer one.
    thread_local std::string line;
    line.assign(text);
    line += '\n';
    stream << line << std::flush;
}

namespace {

struct FirstTimes {
    std::mutex mutex;
    std::set<std::string, std::less<>> seen;
};

FirstTimes& first_times() {
    static FirstTimes keys;
    return keys;
}

}  // namespace

bool first_time(std::string_view key) {
    FirstTimes& keys = first_times();
    std::lock_guard lock(keys.mutex);
    if (keys.seen.find(key) != keys.seen.end()) {
        return false;
    }
    keys.seen.emplace(key);
    return true;
}

void forget_first_times_for_tests() {
    FirstTimes& keys = first_times();
    std::lock_guard lock(keys.mutex);
    keys.seen.clear();
}

std::string excerpt(std::string_view text, size_t limit) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    // A cut inside a UTF-8 sequence would leave half a character.
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size() - cut) + " more bytes)";
}

}  // namespace platform
