// The load trace's view of which guest code is running: the kernel names the
// phase whenever the live context changes hands.
#pragma once

#include <cstdint>
#include <string_view>

namespace kelvane::load_trace {

// A thread's name, "idle" when no thread runs, "interrupt" while an
// interrupt handler runs.
void run_as(std::string_view name);

// The file-read path's reports: the bytes of one read of a disc file, or of a
// memory-stick file.
void note_disc_read(uint64_t bytes);
void note_memory_stick_read(uint64_t bytes);

// The kernel's reports: each pacing sleep, and every emulated vblank with
// the guest clock in microseconds.
void note_pacing_sleep(double milliseconds);
void tick(uint64_t guest_clock_us);

}  // namespace kelvane::load_trace

namespace kelvane::fast_loading {

// A read of a disc file, at the kernel's guest clock.
void note_disc_read();

// The decision, once per emulated vblank after load_trace::tick.
void update();
// Whether a fast phase is running: the pacing then lets guest time run
// sixteen times faster than real time.
bool active();

// For tests only: starts or ends a fast phase without the decision.
void set_active_for_tests(bool active);

}  // namespace kelvane::fast_loading
