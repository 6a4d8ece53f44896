// The load trace's view of which guest code is running: the kernel names the
// phase whenever the live context changes hands.
#pragma once

#include <string_view>

namespace kelvane::load_trace {

// A thread's name, "idle" when no thread runs, "interrupt" while an
// interrupt handler runs.
void run_as(std::string_view name);

}  // namespace kelvane::load_trace
