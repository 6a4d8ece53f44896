/*
 * Gathers timings and counts for the running guest frame, folds them into the running second when
 * end_frame closes the frame, and condenses that second into a Summary once at least one second of
 * real time has passed. The log lines are then built from the Summary or the raw second and handed
 * to the line sink, and the second is cleared for the next. The free functions at the end forward
 * to a single process-wide Counters object. Nothing here locks, so its callers must stay on one
 * thread.
 */
#include "gpu/perf/perf.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/env.h"
#include "config/store.h"
#include "platform/clock.h"
#include "platform/line_writer.h"

namespace kelvane::perf {

namespace {

// In the order of Stall, whose value is the index; a new kind needs its name at the same place.
constexpr const char* kStallNames[kStallKinds] = {"fence", "acquire", "submit",  "present", "upload",
                                                  "evict", "readback", "idle",   "pacing",  "copy",
                                                  "store", "pipeline", "decode"};

constexpr double kNsPerMs = 1e6;
// A report line never grows past this; a part that would not fit is left off.
constexpr size_t kLineLimit = 511;

void count_into(StallRecord& record, int64_t ns) {
    record.count += 1;
    record.total_ns += ns;
    record.longest_ns = std::max(record.longest_ns, ns);
}

template <typename... Args>
std::string format(size_t limit, const char* pattern, Args... args) {
    char text[kLineLimit + 1];
    // Cuts the text at limit characters, or at kLineLimit if that is less. On a cut, n is the
    // length that was wanted, so the string is built from the terminated buffer and not from n; an
    // encoding error gives an empty string.
    const int n = std::snprintf(text, std::min(limit + 1, sizeof text), pattern, args...);
    return n > 0 ? std::string(text) : std::string();
}

void append_part(std::string& line, const std::string& part) {
    // A part goes in whole or not at all, so no figure is printed half. An empty line takes no
    // parts, since they make no sense without their beginning.
    if (!line.empty() && line.size() + part.size() <= kLineLimit) {
        line += part;
    }
}

void print_line(const std::string& line) {
    platform::write_line(std::cout, line);
}

}  // namespace

const char* stall_name(Stall kind) {
    const auto index = static_cast<uint32_t>(kind);
    return index < kStallKinds ? kStallNames[index] : "?";
}

Options options_for(uint32_t performance) {
    switch (performance) {
    case 1: return {false, true};
    case 2: return {true, true};
    case 3: return {true, false};
    default: return {};
    }
}

Options options() {
    return options_for(settings::current().performance);
}

ReportSwitches report_switches_from(const char* trace_stalls, const char* stalls_ms, const char* alternate,
                                    bool split) {
    ReportSwitches switches;
    // Being set is enough; even an empty value switches the trace on.
    switches.trace_stalls = trace_stalls != nullptr;
    if (stalls_ms != nullptr) {
        const double ms = std::strtod(stalls_ms, nullptr);
        // strtod gives 0 for text that is no number, so "abc" keeps the default of 40 while "25"
        // sets 25 ms.
        if (ms > 0) {
            switches.slow_frame_ms = ms;
        }
    }
    switches.alternate_mask = alternate_mask(alternate);
    switches.split = split;
    return switches;
}

namespace {

ReportSwitches read_report_switches() {
    ReportSwitches read = report_switches_from(env("TRACE_STALLS"), env("TRACE_STALLS_MS"), nullptr, split_enabled());
    // Taken from alternate_paths() and not parsed again here, so that the counters and the free
    // alternate_off work from the same mask.
    read.alternate_mask = alternate_paths();
    return read;
}

ReportSwitches& report_switches_read() {
    static ReportSwitches switches = read_report_switches();
    return switches;
}

}  // namespace

const ReportSwitches& report_switches() {
    return report_switches_read();
}

Counters::Counters(const ReportSwitches& switches, Clock now, OptionsSource options, LineSink out, PhaseSink phase)
    : switches_(switches), now_(now), options_(options), out_(std::move(out)), phase_(phase) {
    // One reading serves all three marks, so the first frame, the first present interval and the
    // first second are measured from the same moment.
    const int64_t start = now_();
    second_.start_ns = start;
    previous_present_ns_ = start;
    previous_frame_end_ns_ = start;
}

// Counts the wait twice on purpose: in wait_ns, which the reports take off the render time, and
// under its kind. A caller of note_stall alone records the kind but leaves the render and wait
// figures as they are.
void Counters::add_wait_time(std::chrono::nanoseconds d, Stall kind) {
    frame_.wait_ns += d.count();
    note_stall(kind, d);
}

void Counters::note_stall(Stall kind, std::chrono::nanoseconds d) {
    const auto index = static_cast<uint32_t>(kind);
    // Guards the array against a value beyond the kinds, which is dropped here.
    if (index < kStallKinds) {
        count_into(frame_.stalls[index], d.count());
    }
}

// Kept apart from wait_ns because the reports subtract wait_ns from the render time; pacing put
// there would make rendering look shorter. It joins the wait figure at the end.
void Counters::add_pacing_time(std::chrono::nanoseconds d) {
    frame_.pacing_ns += d.count();
    note_stall(Stall::pacing, d);
}

void Counters::note_frame_space(uint64_t vertex_bytes, uint64_t index_bytes) {
    // Keeps the peak of the second, not a sum, and writes straight into second_, so it does not
    // wait for end_frame.
    second_.vertex_space = std::max(second_.vertex_space, vertex_bytes);
    second_.index_space = std::max(second_.index_space, index_bytes);
}

// Held outside second_, so the values outlast the clearing of each second; the Summary picks them
// up at the next close.
void Counters::set_display_info(const std::string& name, uint32_t width, uint32_t height, float refresh_hz) {
    display_name_ = name;
    display_width_ = width;
    display_height_ = height;
    display_refresh_ = refresh_hz;
}

void Counters::set_frame_rate_info(double rate, double requested) {
    interpolation_rate_ = rate;
    requested_rate_ = requested;
}

// Measures from the previous present, whichever call made it. Presents may be counted outside
// end_frame too, so a second can hold more presents than guest frames: fps follows the presents,
// game the frames.
void Counters::count_present() {
    const int64_t now = now_();
    const double interval = double(now - previous_present_ns_) / kNsPerMs;
    previous_present_ns_ = now;
    history_[cursor_] = static_cast<float>(interval);
    // After slot 191 the cursor returns to 0, leaving it on the oldest entry, the next to be
    // overwritten.
    cursor_ = (cursor_ + 1) % kHistoryLength;
    second_.presents += 1;
    second_.interval_sum += interval;
    second_.interval_max = std::max(second_.interval_max, interval);
}

// Closes the guest frame in a fixed order: fold frame_ into second_, print the slow-frame line
// while frame_ is still filled, then empty it. If the second is over, the Summary is made before
// the lines that read it, and second_ is cleared last because the split and stall lines still need
// it.
void Counters::end_frame(uint64_t guest_clock_us, bool presented) {
    if (presented) {
        count_present();
    }
    const int64_t now = now_();
    const double frame_ms = double(now - previous_frame_end_ns_) / kNsPerMs;
    previous_frame_end_ns_ = now;
    // The first frame after a start or restart supplies the guest clock's starting value, so guest
    // time is counted from the end of that frame.
    if (!second_.guest_taken) {
        second_.guest_start_us = guest_clock_us;
        second_.guest_taken = true;
    }
    second_.frames += 1;
    second_.frame_ms_sum += frame_ms;
    second_.render_ns += frame_.render_ns;
    second_.wait_ns += frame_.wait_ns;
    second_.pacing_ns += frame_.pacing_ns;
    second_.overlay_ns += frame_.overlay_ns;
    second_.lists += frame_.lists;
    second_.draws += frame_.draws;
    second_.recorded += frame_.recorded;
    for (uint32_t k = 0; k < kStallKinds; ++k) {
        StallRecord& into = second_.stalls[k];
        into.count += frame_.stalls[k].count;
        into.total_ns += frame_.stalls[k].total_ns;
        into.longest_ns = std::max(into.longest_ns, frame_.stalls[k].longest_ns);
    }
    // Frames without a GPU sample are left out, so they do not pull the GPU average towards 0.
    if (frame_.gpu_samples > 0) {
        second_.gpu_sum += frame_.gpu_ms;
        second_.gpu_max = std::max(second_.gpu_max, frame_.gpu_ms);
        second_.gpu_frames += 1;
    }
    frame_number_ += 1;
    if (switches_.trace_stalls && frame_ms > switches_.slow_frame_ms) {
        slow_frame_line(frame_ms);
    }
    frame_ = Frame{};
    // 1000 * 1e6 ns is one second. The check runs at frame ends only, so a window is usually a
    // little longer, such as 1.012 s; condense divides by the real length.
    if (now - second_.start_ns < 1000 * int64_t(kNsPerMs)) {
        return;
    }
    condense(guest_clock_us, now);
    // Asked at each close, so the log choice is looked up once per window and not stored here.
    if (options_().log) {
        second_line();
    }
    if (switches_.split) {
        split_line(now);
    }
    if (switches_.trace_stalls) {
        stall_line();
    }
    if (switches_.alternate_mask != 0) {
        // Flipped after the lines are out, so the alt mark in a line describes the window just
        // measured; the new state holds for the next one.
        alternate_flag_ = !alternate_flag_;
        if (phase_ != nullptr) {
            phase_(alternate_flag_);
        }
    }
    clear_second(now, guest_clock_us);
    // clear_second leaves this false. The new window already starts at this frame's guest clock,
    // and without the flag the next frame would move that start and lose one frame of guest time.
    second_.guest_taken = true;
}

void Counters::slow_frame_line(double frame_ms) {
    // For a 50 ms frame with 20 ms render, 8 ms wait and 5 ms pacing this gives wait 13, render 20
    // - 8 = 12 and guest 50 - 12 - 13 = 25. Waits outside the render time could push a difference
    // below 0, hence the floor.
    const double wait = double(frame_.wait_ns + frame_.pacing_ns) / kNsPerMs;
    const double render = std::max(0.0, double(frame_.render_ns - frame_.wait_ns) / kNsPerMs);
    const double guest = std::max(0.0, frame_ms - render - wait);
    std::string line = format(191, "[slow-frame] %llu %.1f ms | guest %.1f render %.1f wait %.1f ms | gpu(prev) ",
                              static_cast<unsigned long long>(frame_number_), frame_ms, guest, render, wait);
    line += frame_.gpu_samples > 0 ? format(kLineLimit, "%.1f ms", frame_.gpu_ms) : std::string("n/a");
    line += " |";
    bool any = false;
    for (uint32_t k = 0; k < kStallKinds; ++k) {
        const StallRecord& s = frame_.stalls[k];
        if (s.count != 0) {
            line += format(kLineLimit, " %s %.2f x%u", kStallNames[k], double(s.total_ns) / kNsPerMs, s.count);
            any = true;
        }
    }
    if (!any) {
        line += " none";
    }
    out_(line);
}

// Both s and g are in milliseconds, real and guest. With 30 frames and 30 presents in s = 1000 and
// g = 500, speed is 0.5, fps 30 and game 30 * 1000 / 500 = 60: the rate the game itself believes
// in. Dividing by f is sound because end_frame has counted at least one frame before calling.
void Counters::condense(uint64_t guest_clock_us, int64_t now) {
    const double s = double(now - second_.start_ns) / kNsPerMs;
    const double f = double(second_.frames);
    // Each clock becomes a double before the subtraction, so a guest clock that went back gives a
    // negative number and not a huge unsigned one; game is then 0.
    const double g = (double(guest_clock_us) - double(second_.guest_start_us)) / 1000.0;
    Summary& m = summary_;
    m.valid = true;
    m.seconds += 1;
    m.speed = g / s;
    m.lists_per_second = second_.lists * 1000.0 / s;
    m.fps = double(second_.presents) * 1000.0 / s;
    m.game = g > 0 ? f * 1000.0 / g : 0;
    m.draws_per_frame = double(second_.draws) / f;
    m.recorded_per_frame = double(second_.recorded) / f;
    m.passes_per_frame = double(second_.passes) / f;
    m.cleared_per_frame = double(second_.cleared) / f;
    m.copies_per_frame = double(second_.copies) / f;
    m.frame_avg = second_.presents != 0 ? second_.interval_sum / double(second_.presents) : 0;
    m.frame_max = second_.interval_max;
    const double render_avg = double(second_.render_ns) / kNsPerMs / f;
    const double wait_avg = double(second_.wait_ns) / kNsPerMs / f;
    const double pacing_avg = double(second_.pacing_ns) / kNsPerMs / f;
    m.render = std::max(0.0, render_avg - wait_avg);
    m.wait = wait_avg + pacing_avg;
    m.pacing = pacing_avg;
    m.overlay_time = double(second_.overlay_ns) / kNsPerMs / f;
    // Guest time is not measured but is what remains of the average frame: 16.7 ms with render 4
    // and wait 7 leaves 5.7.
    m.guest = std::max(0.0, second_.frame_ms_sum / f - m.render - m.wait);
    m.gpu_available = !gpu_unavailable_ && second_.gpu_frames > 0;
    m.gpu_avg = second_.gpu_frames != 0 ? second_.gpu_sum / double(second_.gpu_frames) : 0;
    m.gpu_max = second_.gpu_max;
    m.vertex_space = double(second_.vertex_space) / double(1 << 20);
    m.index_space = double(second_.index_space) / double(1 << 20);
    m.display_name = display_name_;
    m.display_width = display_width_;
    m.display_height = display_height_;
    m.display_refresh = display_refresh_;
    m.interpolation_rate = interpolation_rate_;
    m.requested_rate = requested_rate_;
}

void Counters::second_line() {
    const Summary& m = summary_;
    std::string line = format(kLineLimit,
                              "[perf] fps %.1f game %.1f speed %.0f%% | frame avg %.1f max %.1f ms | guest %.1f "
                              "render %.1f wait %.1f ms | lists %.0f/s draws %.0f/%.0f | %s %ux%u",
                              m.fps, m.game, m.speed * 100, m.frame_avg, m.frame_max, m.guest, m.render, m.wait,
                              m.lists_per_second, m.draws_per_frame, m.recorded_per_frame, m.display_name.c_str(),
                              m.display_width, m.display_height);
    if (m.display_refresh > 0) {
        append_part(line, format(kLineLimit, " %.0fHz", double(m.display_refresh)));
    }
    append_part(line, m.gpu_available ? format(kLineLimit, " | gpu %.1f max %.1f ms", m.gpu_avg, m.gpu_max)
                                      : std::string(" | gpu n/a"));
    if (m.interpolation_rate > 0) {
        // Both rates are named only when the one in use lies more than 0.5 below the request, as
        // in "60 of 120"; 59.94 against 60 prints one number.
        append_part(line, m.requested_rate - m.interpolation_rate > 0.5
                              ? format(kLineLimit, " | interpolation %.0f of %.0f", m.interpolation_rate,
                                       m.requested_rate)
                              : format(kLineLimit, " | interpolation %.0f", m.interpolation_rate));
    }
    if (m.vertex_space > 0) {
        append_part(line, format(kLineLimit, " | space vertex %.1f index %.1f MiB", m.vertex_space, m.index_space));
    }
    if (m.passes_per_frame > 0) {
        append_part(line, format(kLineLimit, " | passes %.1f (%.1f cleared) copies %.1f", m.passes_per_frame,
                                 m.cleared_per_frame, m.copies_per_frame));
    }
    if (m.overlay_time > 0) {
        append_part(line, format(kLineLimit, " | overlay %.2f ms", m.overlay_time));
    }
    if (switches_.alternate_mask != 0) {
        append_part(line, alternate_flag_ ? " | alt off" : " | alt on");
    }
    out_(line);
}

void Counters::split_line(int64_t now) {
    // Split ticks are nanoseconds of the same monotonic clock.
    const auto ticks = static_cast<uint64_t>(now);
    // The bucket totals are treated as running sums, so each report needs the difference from the
    // totals seen at the last one.
    std::array<uint64_t, kSplitBuckets> totals{};
    for (uint32_t i = 0; i < kSplitBuckets; ++i) {
        totals[i] = split_total(static_cast<Split>(i));
    }
    // The first call has nothing to compare with: it stores the starting point and prints no line,
    // so split lines begin with the second window.
    if (!calibrated_) {
        calibrated_ = true;
        calibration_ticks_ = ticks;
        calibration_ns_ = now;
        split_seen_ = totals;
        return;
    }
    if (ticks_per_ms_ == 0) {
        const double elapsed = double(now - calibration_ns_) / kNsPerMs;
        if (elapsed > 0) {
            // Worked out once and then kept. As ticks and now are the same reading, the result is
            // 1e6 ticks per millisecond.
            ticks_per_ms_ = double(ticks - calibration_ticks_) / elapsed;
        }
    }
    if (!(ticks_per_ms_ > 0) || second_.frames == 0) {
        return;
    }
    std::array<double, kSplitBuckets> ms{};
    for (uint32_t i = 0; i < kSplitBuckets; ++i) {
        ms[i] = double(totals[i] - split_seen_[i]) / ticks_per_ms_ / double(second_.frames);
    }
    split_seen_ = totals;
    // Some buckets contain others, so the inner ones are taken off to show what is left: lists 8
    // with decode 1 and draw 5 leaves parse 2. The same goes for host within draw and for replay
    // within present.
    const double parse = std::max(0.0, ms[0] - ms[1] - ms[2]);
    const double host = std::max(0.0, ms[2] - ms[3] - ms[4] - ms[5]);
    const double present = std::max(0.0, ms[8] - ms[7]);
    out_(format(kLineLimit,
                "[render-split] ms per game frame: lists %.2f = parse %.2f + decode %.2f + draw %.2f (host %.2f, "
                "texture %.2f, record %.2f, summary %.2f) | interp %.2f replay %.2f present %.2f writeback %.2f",
                ms[0], parse, ms[1], ms[2], host, ms[3], ms[4], ms[5], ms[6], ms[7], present, ms[9]));
}

void Counters::stall_line() {
    const double f = double(second_.frames);
    std::string line = format(kLineLimit, "[stalls] ms per frame over %llu frames:",
                              static_cast<unsigned long long>(second_.frames));
    bool any = false;
    for (uint32_t k = 0; k < kStallKinds; ++k) {
        const StallRecord& s = second_.stalls[k];
        if (s.count != 0) {
            // The first figure is spread over all frames, not over the waits: 30 ms of fence waits
            // in 60 frames prints 0.50, while max is the longest single wait.
            line += format(kLineLimit, " %s %.2f max %.2f x%u", kStallNames[k], double(s.total_ns) / kNsPerMs / f,
                           double(s.longest_ns) / kNsPerMs, s.count);
            any = true;
        }
    }
    if (!any) {
        line += " none";
    }
    out_(line);
}

// Leaves guest_taken false; the caller decides whether the given guest clock counts as the start.
void Counters::clear_second(int64_t now, uint64_t guest_clock_us) {
    second_ = Second{};
    second_.start_ns = now;
    second_.guest_start_us = guest_clock_us;
}

// Moves both marks to now, so that time spent before the restart is not taken for one long frame
// or interval. The guest clock is unknown here: the 0 is replaced at the next end_frame. The last
// Summary, the history and the frame number stay.
void Counters::restart_measurement() {
    const int64_t now = now_();
    previous_frame_end_ns_ = now;
    previous_present_ns_ = now;
    frame_ = Frame{};
    clear_second(now, 0);
}

namespace {

Counters process_counters() {
    // Passing set_alternates_off as the phase sink is what makes a flip inside Counters reach the
    // paths that ask the free alternate_off.
    return Counters(report_switches(), &platform::monotonic_ns, &options, &print_line, &set_alternates_off);
}

}  // namespace

Counters& counters() {
    static Counters instance = process_counters();
    return instance;
}

void reset_perf_for_tests() {
    // The order matters: the switches copy the mask read here, and the new counters copy the
    // switches.
    reread_alternate_paths_for_tests();
    report_switches_read() = read_report_switches();
    counters() = process_counters();
}

void add_render_time(std::chrono::nanoseconds d) { counters().add_render_time(d); }
void add_wait_time(std::chrono::nanoseconds d, Stall kind) { counters().add_wait_time(d, kind); }
void note_stall(Stall kind, std::chrono::nanoseconds d) { counters().note_stall(kind, d); }
void add_pacing_time(std::chrono::nanoseconds d) { counters().add_pacing_time(d); }
void add_overlay_time(std::chrono::nanoseconds d) { counters().add_overlay_time(d); }
void add_gpu_time(double milliseconds) { counters().add_gpu_time(milliseconds); }
void set_gpu_time_unavailable() { counters().set_gpu_time_unavailable(); }
void count_display_list() { counters().count_display_list(); }
void count_draw() { counters().count_draw(); }
void count_recorded_draws(uint32_t n) { counters().count_recorded_draws(n); }
// Passes, cleared passes and copies go straight into the open second, so they are missing from a
// slow-frame line.
void count_render_pass() { counters().count_render_pass(); }
void count_cleared_pass() { counters().count_cleared_pass(); }
void count_target_copy() { counters().count_target_copy(); }
void note_frame_space(uint64_t vertex_bytes, uint64_t index_bytes) {
    counters().note_frame_space(vertex_bytes, index_bytes);
}
void set_display_info(const std::string& present_mode, uint32_t width, uint32_t height, float refresh_hz) {
    counters().set_display_info(present_mode, width, height, refresh_hz);
}
void set_frame_rate_info(double rate, double requested) { counters().set_frame_rate_info(rate, requested); }
void count_present() { counters().count_present(); }
void end_frame(uint64_t guest_time_us, bool presented) { counters().end_frame(guest_time_us, presented); }
void restart_measurement() { counters().restart_measurement(); }
// This and the history are references to live data, overwritten in place by later frames; copy
// what must be kept.
const Summary& last_second() { return counters().last_second(); }
const FrameHistory& frame_history() { return counters().frame_history(); }
uint64_t history_cursor() { return counters().history_cursor(); }

}  // namespace kelvane::perf
