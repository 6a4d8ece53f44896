// The process-wide ad hoc log: the last lines of every ad hoc component,
// timestamped, kept whether printed or not (Client::log writes to it).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::adhoc {

inline constexpr size_t kLogCapacity = 6000;

// How VESK_TRACE_ADHOC reads: on when set, not empty and not exactly "0".
bool tracing_requested(const char* value);

// The kept lines, oldest first.
std::vector<std::string> log_lines();

// Text that came from a peer or the server, with its control bytes, DEL
// and backslashes written as \xNN, so that it cannot forge or garble the
// lines it is written into.
std::string printable(std::string_view remote_text);

}  // namespace kelvane::adhoc
