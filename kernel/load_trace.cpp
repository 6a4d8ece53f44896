/*
 * Charges real time to named phases while a game loads, and decides when guest time may run ahead.
 * The two halves share the kernel's host clock but keep separate state. In the trace half, run_as
 * books time to phases and the note functions add to counters, until tick prints them all as one
 * line and empties them. In the fast loading half, disc reads and audible blocks leave their guest
 * times in a Detector, and update weighs these against freshly gathered guards to start or end a
 * phase. An audible block can also end one directly, through note_audio.
 */
#include "kernel/load_trace.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/env.h"
#include "config/game_profile.h"
#include "config/store.h"
#include "kernel/kernel.h"

namespace kelvane::load_trace {

namespace {

constexpr int64_t kReportIntervalNs = 250'000'000;
constexpr size_t kListedPhases = 5;
constexpr double kListedPhaseMinMs = 1.0;

int64_t host_now_ns() { return kernel().host_time.now_ns(); }

// Holds the totals of one report interval next to the marks that outlive it. Built on first use;
// each caller of state() checks enabled() first, so a run without the trace never builds one.
struct TraceState {
    int64_t created_ns = 0;
    int64_t last_report_ns = 0;
    int64_t last_switch_ns = 0;
    uint64_t guest_at_last_report_us = 0;
    bool started = false;
    std::string current_phase;
    // Transparent lookup: charging a known phase builds no string.
    std::map<std::string, double, std::less<>> phase_ms;
    uint64_t disc_bytes = 0;
    uint64_t disc_reads = 0;
    uint64_t memory_stick_bytes = 0;
    uint64_t flips = 0;
    double pacing_sleep_ms = 0.0;
    int audio_peak = 0;
    uint64_t audio_blocks = 0;

    TraceState() {
        created_ns = host_now_ns();
        last_report_ns = created_ns;
        last_switch_ns = created_ns;
        // Thread names of the usual length then reuse the buffer.
        current_phase.reserve(64);
        current_phase = "idle";
    }
};

TraceState& state() {
    static TraceState instance;
    return instance;
}

// Adds the real time since the last switch to the outgoing phase, then makes name the running one.
// The charge must come before the assign, which overwrites the name it is booked under. A switch
// 2,500,000 ns after the last adds 2.5 ms.
void charge_and_switch(TraceState& trace, std::string_view name, int64_t now) {
    const double ms = static_cast<double>(now - trace.last_switch_ns) / 1e6;
    auto found = trace.phase_ms.find(trace.current_phase);
    if (found == trace.phase_ms.end()) {
        found = trace.phase_ms.emplace(trace.current_phase, 0.0).first;
    }
    found->second += ms;
    trace.current_phase.assign(name);
    trace.last_switch_ns = now;
}

// Lists the longest phases first, as in " idle=120 interrupt=30". The views point into the map's
// keys, so the map must not change meanwhile; equal times keep the map's name order. Because of
// the sort, the first phase under 1 ms ends the list.
std::string phase_list(const TraceState& trace) {
    std::vector<std::pair<std::string_view, double>> phases(trace.phase_ms.begin(), trace.phase_ms.end());
    std::stable_sort(phases.begin(), phases.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string joined;
    for (size_t i = 0; i < phases.size() && i < kListedPhases; ++i) {
        if (phases[i].second < kListedPhaseMinMs) {
            break;
        }
        // A long name is cut to fit. The string copy is needed because %s wants a closing zero,
        // which a view does not promise.
        char text[96];
        const std::string name(phases[i].first);
        std::snprintf(text, sizeof text, " %s=%.0f", name.c_str(), phases[i].second);
        joined += text;
    }
    return joined;
}

}  // namespace

bool enabled() {
    static const bool on = env("TRACE_LOAD") != nullptr;
    return on;
}

void run_as(std::string_view name) {
    if (!enabled()) {
        return;
    }
    TraceState& trace = state();
    charge_and_switch(trace, name, host_now_ns());
}

void note_disc_read(uint64_t bytes) {
    if (!enabled()) {
        return;
    }
    TraceState& trace = state();
    trace.disc_bytes += bytes;
    trace.disc_reads += 1;
}

void note_memory_stick_read(uint64_t bytes) {
    if (enabled()) {
        state().memory_stick_bytes += bytes;
    }
}

void note_flip() {
    if (enabled()) {
        state().flips += 1;
    }
}

void note_audio_peak(int peak) {
    if (!enabled()) {
        return;
    }
    TraceState& trace = state();
    trace.audio_peak = std::max(trace.audio_peak, peak);
    trace.audio_blocks += 1;
}

void note_pacing_sleep(double milliseconds) {
    if (enabled()) {
        state().pacing_sleep_ms += milliseconds;
    }
}

// Prints the line once 250 ms of real time have passed, then starts a new interval. Order matters:
// the running phase is charged first, the line reads the old marks and totals, and only then are
// they reset.
void tick(uint64_t guest_clock_us) {
    if (!enabled()) {
        return;
    }
    TraceState& trace = state();
    // The first tick sets the guest mark, so guest time from before it is not shown as progress.
    if (!trace.started) {
        trace.started = true;
        trace.guest_at_last_report_us = guest_clock_us;
    }
    const int64_t now = host_now_ns();
    if (now - trace.last_report_ns < kReportIntervalNs) {
        return;
    }
    // Switching the running phase to itself books its time up to now, so a phase that spans
    // several lines shows its share in each.
    const std::string current = trace.current_phase;
    charge_and_switch(trace, current, now);

    // A clock that went back (a kernel made afresh) shows as no game time.
    const uint64_t guest_us = guest_clock_us >= trace.guest_at_last_report_us
                                  ? guest_clock_us - trace.guest_at_last_report_us
                                  : 0;
    std::printf(
        "[loadtrace] t=%.2fs real=%.0fms emu=%.0fms flips=%zu disc=%zuKiB/%zu ms0=%zuKiB pace=%.0fms "
        "audio=%d/%zu |%s\n",
        static_cast<double>(now - trace.created_ns) / 1e9,
        static_cast<double>(now - trace.last_report_ns) / 1e6, static_cast<double>(guest_us) / 1000.0,
        static_cast<size_t>(trace.flips), static_cast<size_t>(trace.disc_bytes / 1024),
        static_cast<size_t>(trace.disc_reads), static_cast<size_t>(trace.memory_stick_bytes / 1024),
        trace.pacing_sleep_ms, trace.audio_peak, static_cast<size_t>(trace.audio_blocks),
        phase_list(trace).c_str());
    std::fflush(stdout);

    // created_ns and current_phase stay as they are, for t= and for the next charge.
    trace.last_report_ns = now;
    trace.guest_at_last_report_us = guest_clock_us;
    trace.phase_ms.clear();
    trace.disc_bytes = 0;
    trace.disc_reads = 0;
    trace.memory_stick_bytes = 0;
    trace.flips = 0;
    trace.pacing_sleep_ms = 0.0;
    trace.audio_peak = 0;
    trace.audio_blocks = 0;
}

}  // namespace kelvane::load_trace

namespace kelvane::fast_loading {

namespace {

constexpr uint64_t kReadWindowUs = 500'000;
constexpr uint64_t kSilenceWindowUs = 250'000;

Detector& the_detector() {
    static Detector instance;
    return instance;
}

// Beside the detector: what the pad last said, the running phase's start,
// and what all phases saved so far.
struct PhaseBook {
    bool buttons_held = false;
    int64_t real_start_ns = 0;
    uint64_t guest_start_us = 0;
    double total_saved_ms = 0.0;
    // A phase started by a test, which the decision leaves alone.
    bool forced = false;
};

PhaseBook& book() {
    static PhaseBook instance;
    return instance;
}

MenuOpenFunction& menu_query() {
    static MenuOpenFunction query = nullptr;
    return query;
}

MovieActiveFunction& movie_query() {
    static MovieActiveFunction query = nullptr;
    return query;
}

bool render_off() {
    static const bool off = env("NO_RENDER") != nullptr;
    return off;
}

// Collects the conditions that can hold a phase back. A query not yet set, or a profile without
// the function, counts as no objection.
Guards current_guards() {
    Guards guards;
    // Without rendering nothing else matters, and the settings stay unloaded.
    if (render_off()) {
        return guards;
    }
    const settings::Settings& settings = settings::current();
    guards.enabled = settings.fast_loading && !settings.unthrottled;
    guards.button_held = book().buttons_held;
    // Ad hoc play counts as soon as its setting is on. A movie plays while
    // sceMpeg holds an instance.
    guards.movie = movie_query() != nullptr && movie_query()();
    guards.adhoc = settings.adhoc;
    guards.menu = menu_query() != nullptr && menu_query()();
    const FastLoadingAllowedFunction allowed = game().fast_loading_allowed;
    guards.profile_blocks = allowed != nullptr && !allowed();
    return guards;
}

void start_phase() {
    PhaseBook& phase = book();
    phase.real_start_ns = kernel().host_time.now_ns();
    phase.guest_start_us = kernel().clock_us;
}

// Prints how far guest time outran real time since start_phase: 1600 ms of game time in 100 ms
// real saves 1500 ms. A clock that went back counts as zero time passed, and the saving is never
// negative, so the total never shrinks.
void report_phase(Reason reason) {
    PhaseBook& phase = book();
    const int64_t real_ns = kernel().host_time.now_ns() - phase.real_start_ns;
    const uint64_t now_us = kernel().clock_us;
    const double real_ms = static_cast<double>(std::max<int64_t>(real_ns, 0)) / 1e6;
    const double game_ms =
        now_us >= phase.guest_start_us ? static_cast<double>(now_us - phase.guest_start_us) / 1000.0 : 0.0;
    const double saved_ms = game_ms > real_ms ? game_ms - real_ms : 0.0;
    phase.total_saved_ms += saved_ms;
    std::printf("[load] fast %.0f ms of game time in %.0f ms real, %.0f ms saved (%s; %.1f s saved so far)\n",
                game_ms, real_ms, saved_ms, reason_name(reason), phase.total_saved_ms / 1000.0);
    std::fflush(stdout);
}

}  // namespace

const char* reason_name(Reason reason) {
    switch (reason) {
        case Reason::none: return "none";
        case Reason::off: return "off";
        case Reason::reads_stopped: return "reads stopped";
        case Reason::sound: return "sound";
        case Reason::button_held: return "button held";
        case Reason::movie: return "movie";
        case Reason::adhoc: return "ad hoc";
        case Reason::menu: return "menu";
        case Reason::game_profile: return "the game's profile";
    }
    return "?";
}

void Detector::disc_read(uint64_t now) {
    seen_disc_read = true;
    last_disc_read_us = now;
}

// A block with a peak below 1 is silent and is dropped exactly when a phase is active. An audible
// one restarts the silence window and is never dropped.
bool Detector::audio(uint64_t now, int peak) {
    if (peak < 1) {
        return active;
    }
    seen_audio = true;
    last_audio_us = now;
    if (active) {
        active = false;
        reason = Reason::sound;
    }
    return false;
}

// The first guard that applies sets the reason, so their order ranks them. After the guards, a
// phase needs a disc read at most 500,000 us old and no sound for 250,000 us. At 1,100,000 with a
// read at 1,000,000, sound at 800,000 lets it run, while sound at 900,000 stops it.
void Detector::update(uint64_t now, const Guards& guards) {
    const auto set = [this](bool on, Reason why) {
        active = on;
        reason = why;
    };
    if (!guards.enabled) {
        set(false, Reason::off);
    } else if (guards.adhoc) {
        set(false, Reason::adhoc);
    } else if (guards.movie) {
        set(false, Reason::movie);
    } else if (guards.menu) {
        set(false, Reason::menu);
    } else if (guards.profile_blocks) {
        set(false, Reason::game_profile);
    } else if (guards.button_held) {
        set(false, Reason::button_held);
    } else if (seen_disc_read && now - last_disc_read_us <= kReadWindowUs) {
        if (seen_audio && now - last_audio_us < kSilenceWindowUs) {
            set(false, Reason::sound);
        } else {
            set(true, Reason::none);
        }
    } else {
        set(false, Reason::reads_stopped);
    }
}

const Detector& detector() { return the_detector(); }

void note_disc_read() { the_detector().disc_read(kernel().clock_us); }

// The end of a phase is reported here because the next update would find active already false and
// notice no change.
bool note_audio(int peak) {
    Detector& state = the_detector();
    const bool was_active = state.active;
    const bool drop = state.audio(kernel().clock_us, peak);
    if (was_active && !state.active) {
        // A forced phase never went through start_phase, so it has no start times to report.
        // Clearing the flag lets update decide again.
        const bool forced = std::exchange(book().forced, false);
        if (!forced) {
            report_phase(Reason::sound);
        }
    }
    return drop;
}

void note_buttons(bool held) { book().buttons_held = held; }

void set_movie_query(MovieActiveFunction query) { movie_query() = query; }
void set_menu_query(MenuOpenFunction query) { menu_query() = query; }

// Compares active before and after the decision, so start_phase and report_phase run only on a
// change, not at every vblank.
void update() {
    if (book().forced) {
        return;
    }
    Detector& state = the_detector();
    const bool was_active = state.active;
    state.update(kernel().clock_us, current_guards());
    if (!was_active && state.active) {
        start_phase();
    } else if (was_active && !state.active) {
        report_phase(state.reason);
    }
}

bool active() { return the_detector().active; }

void set_active_for_tests(bool active) {
    the_detector().active = active;
    book().forced = active;
}

}  // namespace kelvane::fast_loading
