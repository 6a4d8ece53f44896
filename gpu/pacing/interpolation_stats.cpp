/*
 * Turns one second's counters into log text and into the governor's input. At the end of a second,
 * close_costs derives the average cost of a blended and a plain present, the report and governor
 * functions read the counters, and start_second then clears them. The averages outlive that reset,
 * so a second without one kind of present still has a cost to estimate with. Report lines are
 * built by appending formatted text to a string.
 */
#include "gpu/pacing/interpolation_stats.h"

#include <algorithm>
#include <cstdio>

#include "gpu/perf/perf.h"

namespace kelvane::gpu::pacing {

namespace {

// A zero count gives 0 instead of a division by zero, so a second without such events prints as 0.
double per(double total, uint32_t count) {
    return count > 0 ? total / count : 0.0;
}

// The counters are unsigned, so the test keeps the difference from wrapping to a huge number
// should blended exceed presents.
uint32_t plain_count(const InterpolationStats& s) {
    return s.presents > s.blended ? s.presents - s.blended : 0;
}

void append(std::string& out, const char* format, auto... values) {
    char line[768];
    const int n = std::snprintf(line, sizeof(line), format, values...);
    // snprintf returns the length the whole text would have had, or a negative value on error.
    // Errors append nothing, and longer text is cut to the 767 characters that fit before the
    // terminator; a cut line also loses its newline.
    if (n > 0) {
        out.append(line, std::min<size_t>(static_cast<size_t>(n), sizeof(line) - 1));
    }
}

}  // namespace

// Call before start_second, which zeroes the nanosecond totals read here. A kind with no presents
// keeps its earlier average: 30 blended presents taking 60,000,000 ns give 2 ms, and a following
// second with none still reports 2 ms.
void InterpolationStats::close_costs() {
    if (blended > 0) {
        blended_ms = static_cast<double>(blended_ns) / 1e6 / blended;
    }
    if (const uint32_t plain = plain_count(*this); plain > 0) {
        plain_ms = static_cast<double>(plain_ns) / 1e6 / plain;
    }
}

// Builds a fresh record and copies over the few fields that must survive, so a newly added counter
// is reset without being mentioned here.
void InterpolationStats::start_second(int64_t now_ns) {
    InterpolationStats next;
    next.second_start_ns = now_ns;
    next.blended_ms = blended_ms;
    next.plain_ms = plain_ms;
    next.last_perf_second = last_perf_second;
    // The map's nodes are given back; the other fields are plain.
    cuts.clear();
    next.cuts.swap(cuts);
    *this = std::move(next);
}

std::string cuts_text(const InterpolationStats& stats) {
    if (stats.cuts.empty()) {
        return "none";
    }
    std::string text;
    for (const auto& [cut, count] : stats.cuts) {
        // The separator goes before later entries, so the text never ends in a comma.
        if (!text.empty()) {
            text += ", ";
        }
        text.append(cut);
        text += ' ';
        text += std::to_string(count);
    }
    return text;
}

std::string interpolation_lines(const InterpolationStats& s, const ClockFigures& clock) {
    // Raised to 1 as a divisor for the per-frame figure; the printed frame count remains the real
    // one, even when it is 0.
    const uint32_t frames = std::max<uint32_t>(s.finished_frames, 1);
    const uint32_t plain = plain_count(s);
    const double matched_percent =
        s.newer_draws > 0 ? 100.0 * static_cast<double>(s.matched_draws) / static_cast<double>(s.newer_draws) : 0.0;
    const std::string cuts = cuts_text(s);
    std::string out;
    append(out,
           "[interp] %.0f of %.0f fps, %u frames: matched %.1f%% of %.0f draws per frame; camera up to %.2f deg "
           "%.2f units, %u continued; cuts %s; presents %u, %u blended (%.2f ms each, %.2f recording %.0f draw "
           "calls, gpu %.2f ms), %u plain (%.2f ms each), %u skipped, late up to %.1f ms; delay %.1f ms (code "
           "%.1f ms)\n",
           clock.rate, clock.requested, s.finished_frames, matched_percent,
           static_cast<double>(s.newer_draws) / frames, static_cast<double>(s.max_camera_degrees),
           static_cast<double>(s.max_camera_units), s.continued_frames, cuts.c_str(), s.presents, s.blended,
           per(static_cast<double>(s.blended_ns) / 1e6, s.blended), per(static_cast<double>(s.replay_ns) / 1e6, s.blended),
           per(static_cast<double>(s.replayed_draws), s.blended), per(s.gpu_ms, s.gpu_samples), plain,
           per(static_cast<double>(s.plain_ns) / 1e6, plain), s.skipped, static_cast<double>(s.late_max_ns) / 1e6,
           clock.delay_ms, clock.delay_sample_ms);
    // Summed in 64 bits so that four 32-bit counters cannot wrap. Plain presents beyond the named
    // reasons become "other": 20 plain with 17 named leaves 3, and named counts above the total
    // leave 0.
    const uint64_t named = uint64_t{s.newest_plain} + s.older_plain + s.cut_plain + s.evicted_plain;
    const uint32_t other = plain > named ? static_cast<uint32_t>(plain - named) : 0;
    append(out,
           "[interp] plain: %u at the newest frame, %u at the older, %u not blended (cut), %u textures dropped, %u "
           "other; not made: %u display busy, %u over budget\n",
           s.newest_plain, s.older_plain, s.cut_plain, s.evicted_plain, other, s.display_busy, s.over_budget);
    append(out,
           "[interp] guards: %u pairs moved too far on their own (%u with the same mesh drawn more than once), own "
           "motion kept up to %.1f units; %.0f draw calls a blend followed the camera only; %.0f texture offsets a "
           "blend held (flipbook steps)\n",
           s.rejected_pairs, s.rejected_shared_pairs, static_cast<double>(s.max_kept_up_to),
           per(static_cast<double>(s.camera_only_draws), s.blended), per(static_cast<double>(s.held_offsets), s.blended));
    return out;
}

// Expects close_costs to have run for this second; otherwise the two average costs are still those
// of an earlier one.
Second governor_second(const InterpolationStats& s, const perf::Summary& summary) {
    const uint32_t frames = std::max<uint32_t>(s.finished_frames, 1);
    Second second;
    second.speed = summary.speed;
    second.spare_ms = summary.pacing;
    second.blended_ms = s.blended_ms;
    second.plain_ms = s.plain_ms;
    // Time per guest frame, not per present: 120 ms spent on presents over 60 finished frames
    // gives 2 ms, comparable with the spare time per frame.
    second.present_ms = static_cast<double>(s.blended_ns + s.plain_ns) / 1e6 / frames;
    second.presents = s.presents;
    second.dropped = s.over_budget + s.skipped;
    second.display_busy = s.display_busy;
    return second;
}

std::string frame_rate_change_line(double from, double to, const char* reason, const Second& second) {
    std::string out;
    // Speed is a fraction, 1 being full speed, so it is scaled to a percentage here.
    append(out, "[interp] frame rate %.0f -> %.0f: %s (speed %.0f%%, spare %.1f ms a frame, %.2f ms a blended present)\n",
           from, to, reason, 100.0 * second.speed, second.spare_ms, second.blended_ms);
    return out;
}

}  // namespace kelvane::gpu::pacing
