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

bool first_time(std::string_view key) {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> seen;
    std::lock_guard lock(mutex);
    if (seen.find(key) != seen.end()) {
        return false;
    }
    seen.emplace(key);
    return true;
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
