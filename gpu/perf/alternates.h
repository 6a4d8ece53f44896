// The alternate code paths that VESK_PERF_ALTERNATE names: the performance
// counters switch them off in every other report window, so one run gives
// figures with and without them. Kept apart from the counters so that the
// GE's decoders can ask without the settings the reports read.
#pragma once

#include <cstdint>

namespace kelvane::perf {

// The value is the path's bit.
enum class NewPath : uint8_t {
    direct = 0,
    lookup = 1,
    reuse = 2,
    merge = 3,
    store = 4,
    decode = 5,
    alpha = 6,
    uploads = 7,
    clearload = 8,
    gpudecode = 9,
    texturedecode = 10,
};
inline constexpr uint32_t kNewPaths = 11;
const char* new_path_name(NewPath path);
// The bits of the paths a VESK_PERF_ALTERNATE value names: names between
// commas, matched exactly (no trimming); 0 for null.
uint32_t alternate_mask(const char* value);
// The process's mask, from VESK_PERF_ALTERNATE read once.
uint32_t alternate_paths();
// Reads the variable again and switches the paths back on, for a test that
// sets it after another test of the process has read it.
void reread_alternate_paths_for_tests();

// True while the named paths are off and `path` is one of them; always
// false without the variable. Cheap enough to ask per draw.
bool alternate_off(NewPath path);
// The process-wide counters' phase: the named paths off or not.
void set_alternates_off(bool off);

}  // namespace kelvane::perf
