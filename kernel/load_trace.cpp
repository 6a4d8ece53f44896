#include "kernel/load_trace.h"

#include <string>

#include "kernel/kernel.h"

namespace kelvane::load_trace {

namespace {

// Assigning a thread name of the usual length reuses the buffer, so naming
// the phase on every switch allocates nothing.
std::string& phase() {
    static std::string name = [] {
        std::string initial;
        initial.reserve(64);
        initial = "idle";
        return initial;
    }();
    return name;
}

// What the file-read path reported since the last report.
struct ReadCounts {
    uint64_t disc_bytes = 0;
    uint64_t disc_reads = 0;
    uint64_t memory_stick_bytes = 0;
};

ReadCounts& read_counts() {
    static ReadCounts counts;
    return counts;
}

}  // namespace

void run_as(std::string_view name) { phase().assign(name); }

void note_disc_read(uint64_t bytes) {
    ReadCounts& counts = read_counts();
    counts.disc_bytes += bytes;
    counts.disc_reads += 1;
}

void note_memory_stick_read(uint64_t bytes) { read_counts().memory_stick_bytes += bytes; }

void note_pacing_sleep(double) {}

void tick(uint64_t) {}

}  // namespace kelvane::load_trace

namespace kelvane::fast_loading {

namespace {

// What the detector knows so far.
struct Detector {
    bool seen_disc_read = false;
    uint64_t last_disc_read_us = 0;
    bool active = false;
};

Detector& detector() {
    static Detector instance;
    return instance;
}

}  // namespace

void note_disc_read() {
    Detector& state = detector();
    state.seen_disc_read = true;
    state.last_disc_read_us = kernel().clock_us;
}

void update() {}

bool active() { return detector().active; }

void set_active_for_tests(bool active) { detector().active = active; }

}  // namespace kelvane::fast_loading
