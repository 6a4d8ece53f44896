// Switches the kernel reads once per process: the tests measure no host
// time, so neither the busy clock nor pacing may move or hold the clock.
#include <cstdlib>

namespace {

const bool configured = [] {
    setenv("VESK_NO_BUSY_CLOCK", "1", 1);
    setenv("VESK_NO_RENDER", "1", 1);
    return true;
}();

}  // namespace
