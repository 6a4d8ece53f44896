// Messages printed once per process, by key.
#pragma once

#include <string>

namespace kelvane {

// The first time the key is seen, from whichever thread, writes the text and
// a newline to the standard error stream as one line; later calls with that
// key print nothing.
void log_once(const std::string& key, const std::string& text);

}  // namespace kelvane
