/*
 * Writes a keyed message to standard error, leaving the repeat check to the platform layer.
 */
#include "kernel/log.h"

#include <cstdio>

#include "platform/line_writer.h"

namespace kelvane {

void log_once(const std::string& key, const std::string& text) {
    if (platform::first_time(key)) {
        platform::write_line(std::cerr, text);
    }
}

}  // namespace kelvane
