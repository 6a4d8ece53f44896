// The performance counters: where the time of each guest frame goes (render,
// waits by kind, pacing, the overlay, GPU time), what a frame did (lists,
// draws, passes, buffer space) and the reports made of them once a second of
// real time has passed. The GE interpreter, the display flip and the renderer
// record into one process-wide set on the emulation thread; the display flip
// closes every guest frame with `end_frame`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "gpu/perf/alternates.h"
#include "gpu/perf/render_split.h"

namespace kelvane::perf {

// What a wait was for; the reports name them with stall_name().
enum class Stall : uint8_t {
    fence = 0,
    acquire = 1,
    submit = 2,
    present = 3,
    upload = 4,
    evict = 5,
    readback = 6,
    idle = 7,
    pacing = 8,
    copy = 9,
    store = 10,
    pipeline = 11,
    decode = 12,
};
inline constexpr uint32_t kStallKinds = 13;
// "fence" ... "decode"; "?" for a value beyond the kinds.
const char* stall_name(Stall kind);

// Which reports `video.performance` asks for.
struct Options {
    bool log = false;      // the per-second line
    bool overlay = false;  // the performance panel over the game
};
// 0 off, 1 overlay, 2 overlay+log, 3 log; anything else neither.
Options options_for(uint32_t performance);
// From the current settings.
Options options();

// One wait kind's record.
struct StallRecord {
    uint32_t count = 0;
    int64_t total_ns = 0;
    int64_t longest_ns = 0;
};
using StallRecords = std::array<StallRecord, kStallKinds>;

// The last finished second, condensed.
struct Summary {
    bool valid = false;
    uint64_t seconds = 0;
    double fps = 0;
    double game = 0;
    double speed = 0;
    double lists_per_second = 0;
    double draws_per_frame = 0;
    double recorded_per_frame = 0;
    double passes_per_frame = 0;
    double cleared_per_frame = 0;
    double copies_per_frame = 0;
    double frame_avg = 0;
    double frame_max = 0;
    double guest = 0;
    double render = 0;
    double wait = 0;
    double pacing = 0;
    double overlay_time = 0;
    double interpolation_rate = 0;
    double requested_rate = 0;
    bool gpu_available = false;
    double gpu_avg = 0;
    double gpu_max = 0;
    std::string display_name = "none";
    uint32_t display_width = 0;
    uint32_t display_height = 0;
    float display_refresh = 0;
    double vertex_space = 0;
    double index_space = 0;
};

inline constexpr uint32_t kHistoryLength = 192;
using FrameHistory = std::array<float, kHistoryLength>;

// The environment switches the reports follow, read once for the process.
struct ReportSwitches {
    bool trace_stalls = false;     // VESK_TRACE_STALLS
    double slow_frame_ms = 40;     // VESK_TRACE_STALLS_MS when above 0
    uint32_t alternate_mask = 0;   // VESK_PERF_ALTERNATE
    bool split = false;            // VESK_TRACE_RENDER
};
ReportSwitches report_switches_from(const char* trace_stalls, const char* stalls_ms, const char* alternate,
                                    bool split);
const ReportSwitches& report_switches();

// The counters and their reports. The process has one (`counters()`); tests
// make their own with a clock and a line sink of theirs.
class Counters {
public:
    using Clock = int64_t (*)();
    using OptionsSource = Options (*)();
    using LineSink = std::function<void(const std::string& line)>;
    using PhaseSink = void (*)(bool alternates_off);

    // `phase`, when given, hears every flip of the alternate paths.
    Counters(const ReportSwitches& switches, Clock now, OptionsSource options, LineSink out,
             PhaseSink phase = nullptr);

    void add_render_time(std::chrono::nanoseconds d) { frame_.render_ns += d.count(); }
    void add_wait_time(std::chrono::nanoseconds d, Stall kind);
    void note_stall(Stall kind, std::chrono::nanoseconds d);
    void add_pacing_time(std::chrono::nanoseconds d);
    void add_overlay_time(std::chrono::nanoseconds d) { frame_.overlay_ns += d.count(); }
    void add_gpu_time(double milliseconds) {
        frame_.gpu_ms += milliseconds;
        frame_.gpu_samples += 1;
    }
    void set_gpu_time_unavailable() { gpu_unavailable_ = true; }
    void count_display_list() { frame_.lists += 1; }
    void count_draw() { frame_.draws += 1; }
    void count_recorded_draws(uint32_t n) { frame_.recorded += n; }
    void count_render_pass() { second_.passes += 1; }
    void count_cleared_pass() { second_.cleared += 1; }
    void count_target_copy() { second_.copies += 1; }
    void note_frame_space(uint64_t vertex_bytes, uint64_t index_bytes);
    void set_display_info(const std::string& name, uint32_t width, uint32_t height, float refresh_hz);
    void set_frame_rate_info(double rate, double requested);
    void count_present();

    void end_frame(uint64_t guest_clock_us, bool presented);
    void restart_measurement();

    // True while the named paths are switched off and `path` is one of them.
    bool alternate_off(NewPath path) const {
        return alternate_flag_ && (switches_.alternate_mask >> static_cast<uint32_t>(path) & 1) != 0;
    }
    const Summary& last_second() const { return summary_; }
    const FrameHistory& frame_history() const { return history_; }
    uint64_t history_cursor() const { return cursor_; }
    uint64_t frame_number() const { return frame_number_; }

private:
    struct Frame {
        int64_t render_ns = 0;
        int64_t wait_ns = 0;
        int64_t pacing_ns = 0;
        int64_t overlay_ns = 0;
        uint32_t lists = 0;
        uint32_t draws = 0;
        uint32_t recorded = 0;
        StallRecords stalls{};
        double gpu_ms = 0;
        uint32_t gpu_samples = 0;
    };
    struct Second {
        int64_t start_ns = 0;
        uint64_t guest_start_us = 0;
        bool guest_taken = false;
        uint64_t frames = 0;
        double frame_ms_sum = 0;
        uint64_t presents = 0;
        double interval_sum = 0;
        double interval_max = 0;
        int64_t render_ns = 0;
        int64_t wait_ns = 0;
        int64_t pacing_ns = 0;
        int64_t overlay_ns = 0;
        uint32_t lists = 0;
        uint64_t draws = 0;
        uint64_t recorded = 0;
        uint64_t passes = 0;
        uint64_t cleared = 0;
        uint64_t copies = 0;
        uint64_t vertex_space = 0;
        uint64_t index_space = 0;
        StallRecords stalls{};
        double gpu_sum = 0;
        double gpu_max = 0;
        uint64_t gpu_frames = 0;
    };

    void slow_frame_line(double frame_ms);
    void condense(uint64_t guest_clock_us, int64_t now);
    void second_line();
    void split_line(int64_t now);
    void stall_line();
    void clear_second(int64_t now, uint64_t guest_clock_us);

    ReportSwitches switches_;
    Clock now_;
    OptionsSource options_;
    LineSink out_;
    PhaseSink phase_;
    Frame frame_;
    Second second_;
    Summary summary_;
    FrameHistory history_{};
    uint64_t cursor_ = 0;
    uint64_t frame_number_ = 0;
    int64_t previous_present_ns_ = 0;
    int64_t previous_frame_end_ns_ = 0;
    bool gpu_unavailable_ = false;
    bool alternate_flag_ = false;
    std::string display_name_ = "none";
    uint32_t display_width_ = 0;
    uint32_t display_height_ = 0;
    float display_refresh_ = 0;
    double interpolation_rate_ = 0;
    double requested_rate_ = 0;
    // Render-split calibration and the bucket totals at the last report.
    double ticks_per_ms_ = 0;
    bool calibrated_ = false;
    uint64_t calibration_ticks_ = 0;
    int64_t calibration_ns_ = 0;
    std::array<uint64_t, kSplitBuckets> split_seen_{};
};

// The process-wide counters, made on first use.
Counters& counters();
// The switches read again and the counters started afresh, for a test that
// changes the variables after another test of the process has measured.
void reset_perf_for_tests();

void add_render_time(std::chrono::nanoseconds d);
void add_wait_time(std::chrono::nanoseconds d, Stall kind);
void note_stall(Stall kind, std::chrono::nanoseconds d);
void add_pacing_time(std::chrono::nanoseconds d);
void add_overlay_time(std::chrono::nanoseconds d);
void add_gpu_time(double milliseconds);
void set_gpu_time_unavailable();
void count_display_list();
void count_draw();
void count_recorded_draws(uint32_t n);
void count_render_pass();
void count_cleared_pass();
void count_target_copy();
void note_frame_space(uint64_t vertex_bytes, uint64_t index_bytes);
void set_display_info(const std::string& present_mode, uint32_t width, uint32_t height, float refresh_hz);
void set_frame_rate_info(double rate, double requested);
void count_present();
void end_frame(uint64_t guest_time_us, bool presented);
void restart_measurement();
const Summary& last_second();
const FrameHistory& frame_history();
uint64_t history_cursor();

// Times a wait with the steady clock and records it under `kind` when the
// scope ends.
class WaitScope {
public:
    explicit WaitScope(Stall kind) : kind_(kind), start_(std::chrono::steady_clock::now()) {}
    ~WaitScope() { add_wait_time(std::chrono::steady_clock::now() - start_, kind_); }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

private:
    Stall kind_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace kelvane::perf
