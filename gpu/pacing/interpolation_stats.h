// One second of figures about in-between pictures: how well guest frames
// matched, how presents were made and what they cost. The renderer adds to
// it as it goes; once a second the three report lines are made from it, the
// rate governor is fed from it and a new second starts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "gpu/pacing/rate_governor.h"

namespace kelvane::perf {
struct Summary;
}

namespace kelvane::gpu::pacing {

struct InterpolationStats {
    int64_t second_start_ns = 0;
    uint32_t finished_frames = 0;
    uint64_t newer_draws = 0;
    uint64_t matched_draws = 0;
    uint32_t continued_frames = 0;
    float max_camera_degrees = 0;
    float max_camera_units = 0;
    // Keyed by the cut texts, which are string literals of the matcher and
    // the frame records.
    std::map<std::string_view, uint32_t> cuts;
    uint32_t presents = 0;
    uint32_t blended = 0;
    uint32_t skipped = 0;
    uint32_t display_busy = 0;
    uint32_t over_budget = 0;
    uint32_t newest_plain = 0;
    uint32_t older_plain = 0;
    uint32_t cut_plain = 0;
    uint32_t evicted_plain = 0;
    uint64_t replayed_draws = 0;
    uint64_t held_offsets = 0;
    uint64_t camera_only_draws = 0;
    uint32_t rejected_pairs = 0;
    uint32_t rejected_shared_pairs = 0;
    float max_kept_up_to = 0;
    int64_t blended_ns = 0;
    int64_t plain_ns = 0;
    int64_t late_max_ns = 0;
    int64_t replay_ns = 0;
    double gpu_ms = 0;
    uint32_t gpu_samples = 0;
    double blended_ms = 0;
    double plain_ms = 0;
    int64_t last_perf_second = 0;

    // The per-present costs of the second, kept for seconds without such
    // presents.
    void close_costs();
    // Every field zeroed and the cuts emptied except the carried costs and
    // the last performance second.
    void start_second(int64_t now_ns);
};

// "none", or "camera moved 2, few draws match 14": the map's order.
std::string cuts_text(const InterpolationStats& stats);

// The clock's figures the first line reports, in milliseconds.
struct ClockFigures {
    double rate = 0;
    double requested = 0;
    double delay_ms = 0;
    double delay_sample_ms = 0;
};
// The three "[interp] " lines of the second, each ending in a newline.
std::string interpolation_lines(const InterpolationStats& stats, const ClockFigures& clock);

// The governor's input from the second and the performance second.
Second governor_second(const InterpolationStats& stats, const perf::Summary& summary);

// "[interp] frame rate 120 -> 90: <reason> (...)\n".
std::string frame_rate_change_line(double from, double to, const char* reason, const Second& second);

}  // namespace kelvane::gpu::pacing
