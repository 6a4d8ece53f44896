#include "kernel/load_trace.h"

#include <string>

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

}  // namespace

void run_as(std::string_view name) { phase().assign(name); }

}  // namespace kelvane::load_trace
