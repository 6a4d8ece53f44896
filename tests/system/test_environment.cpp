// The kernel reads its busy-clock switch once per process: these tests
// measure no host time, so the busy clock must not move the virtual clock.
#include <cstdlib>

namespace {

const bool configured = [] {
    setenv("VESK_NO_BUSY_CLOCK", "1", 1);
    return true;
}();

}  // namespace
