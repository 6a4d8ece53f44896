// What the dispatch loop (Runtime::run) and its developer diagnostics share:
// the count-pc table that the loop counts into and the diagnostics fill and
// report, the switches read at each run, the plain loop's reports, and the
// two other loops. The diagnostics implement it (core/diagnostics.cpp); the
// loop sees only this, never the diagnostics' own header.
#pragma once

#include <cstdint>

namespace ambrel {

class Runtime;

inline constexpr uint32_t kMaxCountedPcs = 8;

// Process-wide; filled by the first call of Runtime::run, never cleared.
struct CountedPcTable {
    uint64_t count = 0;
    uint32_t addresses[kMaxCountedPcs] = {};
    uint64_t hits[kMaxCountedPcs] = {};
};

namespace detail {
extern CountedPcTable g_counted_pcs;
}

inline const CountedPcTable& counted_pcs() { return detail::g_counted_pcs; }

// Called by every dispatched pass and on entry of both chained calls. With
// the list empty this is one load and one compare.
inline void count_dispatched_pc(uint32_t pc) {
    CountedPcTable& table = detail::g_counted_pcs;
    for (uint64_t i = 0; i < table.count; ++i) {
        if (table.addresses[i] == pc) {
            ++table.hits[i];
            return;
        }
    }
}

// "[count-pc] pc=... hits=..." for each entry, in list order.
void report_counted_pcs();

enum class DispatchLoopKind : uint8_t { Plain, ProfileWindow, Diagnostic };

// The switches that the profile window and the diagnostic loop use, read at
// the start of every call of Runtime::run.
struct DispatchSwitches {
    DispatchLoopKind loop = DispatchLoopKind::Plain;
    bool profile = false;
    uint64_t profile_start = 0;
    uint64_t profile_count = 0;
    bool trace_on_error = false;
    bool strict_pc_progress = false;
    bool trace_pc_valid = false;
    uint32_t trace_pc = 0;
    bool heap = false;
    bool request_alloc = false;
    bool world_stream = false;
    uint32_t world_stream_manager = 0;
    bool world_stream_stop_at_callback = false;
    bool file_object = false;
    bool file_object_stop_on_null = false;
};

// Fills the count-pc table on the first call in the process, then reads the
// other switches and chooses the loop.
DispatchSwitches read_dispatch_switches();

// The plain loop's reports. The progress interval is read when the plain
// loop starts, the dispatch-count switch when it ends.
uint64_t read_progress_interval();
void print_progress_line(uint64_t passes, uint32_t pc);
void report_dispatch_count_if_enabled(uint64_t passes, uint64_t chained_calls, uint32_t pc);

// The other two loops. Each ends with the interpreter's statistics and the
// stop reasons of its kind; an Error raised by a dispatched function leaves
// as the plain loop's wrapped Error.
void run_profile_window(Runtime& runtime, const DispatchSwitches& switches,
                        uint64_t max_dispatches);
void run_diagnostic_loop(Runtime& runtime, const DispatchSwitches& switches,
                         uint64_t max_dispatches);

}  // namespace ambrel
