// Two watchers of the game's loading. The load trace (on when VESK_TRACE_LOAD
// is set) prints a line every quarter second of real time about where the
// real time went; fast loading lets guest time run ahead of real time while
// the game reads its disc in silence.
//
// Everything here runs on the emulation thread and takes no lock. Host time
// is the kernel's host clock, so a test that replaces it drives both.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvane::load_trace {

// Whether VESK_TRACE_LOAD is set; read once. Every other function below does
// nothing while this is false.
bool enabled();

// The kernel names what runs whenever the live context changes hands: a
// thread's name, "idle" when no thread runs, "interrupt" while an interrupt
// handler runs. The real time since the last switch goes to the old name.
void run_as(std::string_view name);

// The file-read path's reports: the bytes of one read of a disc file, or of a
// memory-stick file.
void note_disc_read(uint64_t bytes);
void note_memory_stick_read(uint64_t bytes);

// The display flip, once per shown frame.
void note_flip();
// The audio output, once per block, with the block's peak.
void note_audio_peak(int peak);

// The kernel's reports: each pacing sleep, and every emulated vblank with
// the guest clock in microseconds (which prints the line when due).
void note_pacing_sleep(double milliseconds);
void tick(uint64_t guest_clock_us);

}  // namespace kelvane::load_trace

namespace kelvane::fast_loading {

// Why no fast phase runs.
enum class Reason : uint8_t {
    none = 0,
    off = 1,
    reads_stopped = 2,
    sound = 3,
    button_held = 4,
    movie = 5,
    adhoc = 6,
    menu = 7,
    game_profile = 8,
};

// The words of a reason; "?" for a value outside the enumeration.
const char* reason_name(Reason reason);

// What forbids a fast phase at this vblank, gathered afresh each time.
struct Guards {
    bool enabled = false;
    bool button_held = false;
    bool movie = false;
    bool adhoc = false;
    bool menu = false;
    bool profile_blocks = false;
};

// The decision itself, on the guest clock in microseconds.
struct Detector {
    bool seen_disc_read = false;
    uint64_t last_disc_read_us = 0;
    bool seen_audio = false;
    uint64_t last_audio_us = 0;
    bool active = false;
    Reason reason = Reason::reads_stopped;

    void disc_read(uint64_t now);
    // An audible block ends a phase at once. True asks the caller to drop
    // the block: a silent block while a phase runs.
    bool audio(uint64_t now, int peak);
    void update(uint64_t now, const Guards& guards);
};

// The process-wide detector, for reading its state.
const Detector& detector();

// A read of a disc file, at the kernel's guest clock.
void note_disc_read();
// The audio output, once per block; true when the block must not be mixed.
// A block that ends a phase prints the phase's line.
bool note_audio(int peak);
// The pad reading: whether any button is held.
void note_buttons(bool held);
// Whether a movie plays. The movie library, above the kernel, hands in its
// answer when it registers; until then no movie plays.
using MovieActiveFunction = bool (*)();
void set_movie_query(MovieActiveFunction query);
// Whether the in-game menu is open over the running game. The menu, above
// the kernel, hands in its answer when it is installed; until then it is
// never open.
using MenuOpenFunction = bool (*)();
void set_menu_query(MenuOpenFunction query);

// The decision, once per emulated vblank after load_trace::tick; the end of
// a phase prints how much real time it saved.
void update();
// Whether a fast phase is running: the pacing then lets guest time run
// sixteen times faster than real time.
bool active();

// For tests only: true starts a fast phase that the decision leaves alone;
// false ends it and hands control back to the decision.
void set_active_for_tests(bool active);

}  // namespace kelvane::fast_loading
